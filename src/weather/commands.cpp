#include "weather/commands.hpp"

#include "weather/grid_request.hpp"

namespace vx::weather {

using namespace core;

void register_weather_commands(CommandRegistry& reg) {
    reg.unavailable<Number, Number>("get_weather", 6, RunMode::async, {"lat", "lon"});
    reg.unavailable<Record<GridRequest>>("get_weather_grid", 6, RunMode::async, {"req"});
    reg.unavailable<>("get_earthquakes", 6, RunMode::async, {});
    reg.unavailable<>("get_nhc_storms", 6, RunMode::async, {});
    reg.unavailable<>("get_gdacs_events", 6, RunMode::async, {});
    reg.unavailable<>("get_aurora_forecast", 6, RunMode::async, {});
    reg.unavailable<>("get_radiosondes", 6, RunMode::async, {});
    reg.unavailable<Text, Opt<Text>, Opt<UInt32>>("get_firms_fires", 6, RunMode::async,
                                                  {"mapKey", "source", "dayRange"});
}

}  // namespace vx::weather
