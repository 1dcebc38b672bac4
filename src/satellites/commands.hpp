// The commands of the satellites domain, registered into the command table.
#pragma once
#include "core/commands.hpp"

namespace vx::satellites {

void register_satellites_commands(core::CommandRegistry& reg);

}  // namespace vx::satellites
