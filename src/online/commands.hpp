// The commands of the online services, registered into the command table.
#pragma once
#include "core/commands.hpp"

namespace vx::online {

void register_online_commands(core::CommandRegistry& reg);

}  // namespace vx::online
