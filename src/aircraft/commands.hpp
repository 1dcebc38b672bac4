// The commands of the aircraft domain, registered into the command table.
#pragma once
#include "core/commands.hpp"

namespace vx::aircraft {

void register_aircraft_commands(core::CommandRegistry& reg);

}  // namespace vx::aircraft
