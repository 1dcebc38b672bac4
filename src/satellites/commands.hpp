// The commands of the satellites domain, registered into the command table.
#pragma once
#include "app/commands.hpp"

namespace vx::satellites {

void register_satellites_commands(app::CommandRegistry& reg);

}  // namespace vx::satellites
