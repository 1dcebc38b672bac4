// The commands of the recording domain, registered into the command table.
#pragma once
#include "app/commands.hpp"

namespace vx::recording {

void register_recording_commands(app::CommandRegistry& reg);

}  // namespace vx::recording
