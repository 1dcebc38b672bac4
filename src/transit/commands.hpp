// The commands of the transit domain, registered into the command table.
#pragma once
#include "app/commands.hpp"

namespace vx::transit {

void register_transit_commands(app::CommandRegistry& reg);

}  // namespace vx::transit
