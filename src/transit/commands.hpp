// The commands of the transit domain, registered into the command table.
#pragma once
#include "core/commands.hpp"

namespace vx::transit {

void register_transit_commands(core::CommandRegistry& reg);

}  // namespace vx::transit
