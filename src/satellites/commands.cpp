#include "satellites/commands.hpp"

#include "satellites/satcat_lookup.hpp"
#include "satellites/satellites_store.hpp"

namespace vx::satellites {

using namespace core;

void register_satellites_commands(CommandRegistry& reg) {
    reg.sync<>("get_satellites_snapshot", 5, {}, [](CommandContext& c) -> Result<bj::value> {
        // The copy is serialised after the read lock is released.
        std::optional<SatellitesSnapshot> held = held_catalogue(c.state);
        if (!held) return bj::value(nullptr);
        return bj::value_from(*held);
    });
    reg.async<Text>("get_satellite_info", 5, {"norad"},
                    [](CommandContext&, std::string norad) -> asio::awaitable<Result<bj::value>> {
                        // Named first: g++ 12 mishandles a coroutine temporary inside co_await here.
                        SatcatEnv env;
                        auto lookup = get_satellite_info(std::move(norad), env);
                        std::optional<SatcatInfo> info = co_await std::move(lookup);
                        co_return info ? bj::value_from(*info) : bj::value(nullptr);
                    });
}

}  // namespace vx::satellites
