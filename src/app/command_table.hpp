// The composition of the domains: the whole command table, and the hooks through which the core
// reaches the domains' actions.
#pragma once
#include "core/commands.hpp"

namespace vx::app {

// The whole command table, assembled from every domain's registration.
core::CommandRegistry build_command_table();

// Fills core::domain_hooks() with the domains' actions. Idempotent; called before the setup hook.
void install_domain_hooks();

}  // namespace vx::app
