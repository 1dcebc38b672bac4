// The commands of the cameras domain, registered into the command table.
#pragma once
#include "cameras/gateway_access.hpp"
#include "core/commands.hpp"

namespace vx::cameras {

// `gateway`: the session, clients and base URL the camera commands use (the composition root
// hands in the process-wide gateway session).
void register_cameras_commands(core::CommandRegistry& reg, CameraGateway gateway);

}  // namespace vx::cameras
