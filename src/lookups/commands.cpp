/*
 * Registers three commands: two coroutine look-ups for an aircraft's photo and route, and one that
 * stores a bounding box in the shared state. The look-ups share one environment and are handed
 * caches; a look-up with no result answers JSON null as a success, not an error.
 */
#include "lookups/commands.hpp"

#include <cmath>

#include "core/domain_signals.hpp"
#include "lookups/photo_lookup.hpp"
#include "lookups/route_lookup.hpp"

namespace vx::lookups {

using namespace core;

namespace {

// Built at the first look-up and kept until exit, so references to it stay valid while a coroutine
// is suspended.
const LookupEnv& lookup_env() {
    static const LookupEnv env = LookupEnv::from_table();
    return env;
}

}  // namespace

void register_lookups_commands(CommandRegistry& reg) {
    reg.async<Text, Opt<Text>>(
        "get_aircraft_photo", 10, {"icao24", "acType"},
        [](CommandContext&, std::string icao24,
           std::optional<std::string> ac_type) -> asio::awaitable<Result<boost::json::value>> {
            // icao24 is copied, not moved, because the hook below needs it after the wait.
            auto lookup = lookup_aircraft_photo(icao24, std::move(ac_type), lookup_env(), photo_cache());
            std::optional<AircraftPhoto> photo = co_await std::move(lookup);
            if (!photo) co_return boost::json::value(nullptr);
            if (photo->icao_type_code) {
                // A cached photo carries its type code too, so the hook also runs on cache hits.
                if (auto& hook = domain_hooks().cache_aircraft_type) hook(icao24, *photo->icao_type_code);
            }
            co_return boost::json::value_from(*photo);
        });
    reg.async<Text>("get_aircraft_route", 10, {"callsign"},
                    [](CommandContext&, std::string callsign) -> asio::awaitable<Result<boost::json::value>> {
                        auto lookup = lookup_aircraft_route(std::move(callsign), lookup_env(), route_cache());
                        std::optional<AircraftRoute> route = co_await std::move(lookup);
                        if (!route) co_return boost::json::value(nullptr);
                        co_return boost::json::value_from(*route);
                    });
    reg.sync<Number, Number, Number, Number>(
        "set_premium_bbox", 10, {"west", "south", "east", "north"},
        [](CommandContext& c, double west, double south, double east, double north) -> Result<void> {
            // A NaN or infinite edge leaves the stored box as it was, yet the command still
            // reports success.
            if (!std::isfinite(west) || !std::isfinite(south) || !std::isfinite(east) || !std::isfinite(north))
                return ok();
            c.state.premium_bbox.set(PremiumBox{west, south, east, north});
            return ok();
        });
}

}  // namespace vx::lookups
