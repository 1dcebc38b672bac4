// The commands of the aircraft lookups and premium providers, registered into the command table.
#pragma once
#include "core/commands.hpp"

namespace vx::lookups {

void register_lookups_commands(core::CommandRegistry& reg);

}  // namespace vx::lookups
