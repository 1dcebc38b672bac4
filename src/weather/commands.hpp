// The commands of weather and hazards, registered into the command table.
#pragma once
#include "app/commands.hpp"

namespace vx::weather {

void register_weather_commands(app::CommandRegistry& reg);

}  // namespace vx::weather
