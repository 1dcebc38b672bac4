// The commands of the shared state: the status report, the domain switches and last-seen
// windows, the migration notice and the API-key store.
#pragma once
#include "app/commands.hpp"

namespace vx::app {

void register_state_commands(CommandRegistry& reg);

}  // namespace vx::app
