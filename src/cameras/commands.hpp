// The commands of the cameras domain, registered into the command table.
#pragma once
#include "core/commands.hpp"

namespace vx::cameras {

void register_cameras_commands(core::CommandRegistry& reg);

}  // namespace vx::cameras
