// The commands of the ships domain, registered into the command table.
#pragma once
#include "core/commands.hpp"

namespace vx::ships {

void register_ships_commands(core::CommandRegistry& reg);

}  // namespace vx::ships
