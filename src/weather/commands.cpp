/*
 * Fills the command registry with the weather and hazard commands. The network handlers are
 * coroutines that await one fetcher or builder, pass its error on unchanged, and otherwise move
 * the finished text into a result wrapper. The two secret commands run synchronously on the
 * state's data root instead. The grid has a wrapper type of its own, whose text conversion is
 * specialised here.
 */
#include "weather/commands.hpp"

#include "weather/fires.hpp"
#include "weather/grid_request.hpp"
#include "weather/hazard_feeds.hpp"
#include "weather/point_forecast.hpp"
#include "weather/weather_grid.hpp"
#include "weather/weather_secrets.hpp"

namespace vx::weather {

// The grid reply written straight into its text (a million numbers need no JSON value tree).
struct GridText {
    std::string text;
};

}  // namespace vx::weather

// Stands outside vx::weather because a specialisation must be declared in a namespace enclosing
// vx::core, and above the registration because it must be seen before anything instantiates it.
template <>
std::string vx::core::result_text<vx::weather::GridText>(const vx::weather::GridText& v) {
    return v.text;
}

namespace vx::weather {

using namespace core;

void register_weather_commands(CommandRegistry& reg) {
    reg.async<Number, Number>("get_weather", 6, {"lat", "lon"},
                              [](CommandContext&, double lat, double lon) -> asio::awaitable<Result<JsonText>> {
                                  auto body = get_point_weather(lat, lon, PointEnv{});
                                  Result<std::string> r = co_await std::move(body);
                                  if (!r) co_return err(r.error());
                                  co_return JsonText{std::move(*r)};
                              });
    reg.async<Record<GridRequest>>(
        "get_weather_grid", 6, {"req"}, [](CommandContext& c, GridRequest req) -> asio::awaitable<Result<GridText>> {
            GridEnv env;
            // A pointer into the caller's context: that runtime has to stay alive until the
            // awaited build ends.
            env.runtime = &c.runtime;
            // Named first: g++ 12 mishandles a coroutine temporary inside co_await.
            auto build = build_weather_grid(std::move(req), env);
            Result<WeatherGrid> grid = co_await std::move(build);
            if (!grid) co_return err(grid.error());
            co_return GridText{weather_grid_json(*grid)};
        });
    // The feeds without arguments: whatever the call carries is ignored.
    using Feed = asio::awaitable<Result<std::string>> (*)(FeedEnv);
    // Feeds with one shared signature, so a further one needs just another row here.
    const std::pair<std::string_view, Feed> feeds[] = {
        {"get_earthquakes", &get_earthquakes},         {"get_nhc_storms", &get_nhc_storms},
        {"get_gdacs_events", &get_gdacs_events},       {"get_aurora_forecast", &get_aurora_forecast},
        {"get_radiosondes", &get_radiosondes},
    };
    for (const auto& entry : feeds) {
        // A plain copy: clang 14 cannot capture a structured binding.
        const Feed feed = entry.second;
        // The coroutine reads feed from the closure object, not from its own frame, so the closure
        // must outlive the running call.
        reg.async<>(entry.first, 6, {}, [feed](CommandContext&) -> asio::awaitable<Result<JsonText>> {
            auto body = feed(FeedEnv{});
            Result<std::string> r = co_await std::move(body);
            if (!r) co_return err(r.error());
            co_return JsonText{std::move(*r)};
        });
    }
    reg.async<Text, Opt<Text>, Opt<UInt32>>(
        "get_firms_fires", 6, {"mapKey", "source", "dayRange"},
        [](CommandContext&, std::string key, std::optional<std::string> source,
           std::optional<std::uint32_t> days) -> asio::awaitable<Result<JsonText>> {
            // The arguments go on unchecked, as get_firms_fires applies the rules: a blank key is
            // an error, a missing source takes the default, and days are clamped to 1 to 10, so
            // none or 0 gives 1 and 30 gives 10.
            auto body = get_firms_fires(std::move(key), std::move(source), days, FiresEnv{});
            Result<std::string> r = co_await std::move(body);
            if (!r) co_return err(r.error());
            co_return JsonText{std::move(*r)};
        });
    reg.sync<Text>("get_weather_secret", 6, {"name"}, [](CommandContext& c, std::string name) -> Result<std::string> {
        return read_weather_secret(c.state.data_root.get(), name);
    });
    reg.sync<Text, Text>("set_weather_secret", 6, {"name", "value"},
                         [](CommandContext& c, std::string name, std::string value) -> Result<void> {
                             return write_weather_secret(c.state.data_root.get(), name, value);
                         });
}

}  // namespace vx::weather
