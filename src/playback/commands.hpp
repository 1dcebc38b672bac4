// The commands of playback, registered into the command table.
#pragma once
#include "app/commands.hpp"

namespace vx::playback {

void register_playback_commands(app::CommandRegistry& reg);

}  // namespace vx::playback
