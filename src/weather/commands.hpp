// The commands of weather and hazards, registered into the command table.
#pragma once
#include "core/commands.hpp"

namespace vx::weather {

void register_weather_commands(core::CommandRegistry& reg);

}  // namespace vx::weather
