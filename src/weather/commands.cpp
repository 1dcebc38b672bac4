#include "weather/commands.hpp"

#include "weather/grid_request.hpp"
#include "weather/weather_grid.hpp"

namespace vx::weather {

// The grid reply written straight into its text (a million numbers need no JSON value tree).
struct GridText {
    std::string text;
};

}  // namespace vx::weather

template <>
std::string vx::core::result_text<vx::weather::GridText>(const vx::weather::GridText& v) {
    return v.text;
}

namespace vx::weather {

using namespace core;

void register_weather_commands(CommandRegistry& reg) {
    reg.unavailable<Number, Number>("get_weather", 6, RunMode::async, {"lat", "lon"});
    reg.async<Record<GridRequest>>(
        "get_weather_grid", 6, {"req"}, [](CommandContext& c, GridRequest req) -> asio::awaitable<Result<GridText>> {
            GridEnv env;
            env.runtime = &c.runtime;
            // Named first: g++ 12 mishandles a coroutine temporary inside co_await.
            auto build = build_weather_grid(std::move(req), env);
            Result<WeatherGrid> grid = co_await std::move(build);
            if (!grid) co_return err(grid.error());
            co_return GridText{weather_grid_json(*grid)};
        });
    reg.unavailable<>("get_earthquakes", 6, RunMode::async, {});
    reg.unavailable<>("get_nhc_storms", 6, RunMode::async, {});
    reg.unavailable<>("get_gdacs_events", 6, RunMode::async, {});
    reg.unavailable<>("get_aurora_forecast", 6, RunMode::async, {});
    reg.unavailable<>("get_radiosondes", 6, RunMode::async, {});
    reg.unavailable<Text, Opt<Text>, Opt<UInt32>>("get_firms_fires", 6, RunMode::async,
                                                  {"mapKey", "source", "dayRange"});
}

}  // namespace vx::weather
