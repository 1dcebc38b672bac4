// The commands of the online services, registered into the command table.
#pragma once
#include "app/commands.hpp"

namespace vx::online {

void register_online_commands(app::CommandRegistry& reg);

}  // namespace vx::online
