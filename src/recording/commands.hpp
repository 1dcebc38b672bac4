// The commands of the recording domain, registered into the command table.
#pragma once
#include "core/commands.hpp"

namespace vx::recording {

void register_recording_commands(core::CommandRegistry& reg);

}  // namespace vx::recording
