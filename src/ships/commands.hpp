// The commands of the ships domain, registered into the command table.
#pragma once
#include "app/commands.hpp"

namespace vx::ships {

void register_ships_commands(app::CommandRegistry& reg);

}  // namespace vx::ships
