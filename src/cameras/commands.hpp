// The commands of the cameras domain, registered into the command table.
#pragma once
#include "app/commands.hpp"

namespace vx::cameras {

void register_cameras_commands(app::CommandRegistry& reg);

}  // namespace vx::cameras
