// The commands of playback, registered into the command table.
#pragma once
#include "core/commands.hpp"

namespace vx::playback {

void register_playback_commands(core::CommandRegistry& reg);

}  // namespace vx::playback
