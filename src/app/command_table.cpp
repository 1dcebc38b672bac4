#include "app/command_table.hpp"

#include "aircraft/aircraft_broadcast.hpp"
#include "aircraft/aircraft_registry.hpp"
#include "aircraft/aircraft_signals.hpp"
#include "aircraft/commands.hpp"
#include "app/migration.hpp"
#include "cameras/commands.hpp"
#include "core/domain_signals.hpp"
#include "core/state_commands.hpp"
#include "core/window_commands.hpp"
#include "lookups/commands.hpp"
#include "net/gateway_client.hpp"
#include "online/commands.hpp"
#include "online/connectivity.hpp"
#include "online/gateway.hpp"
#include "playback/commands.hpp"
#include "recording/commands.hpp"
#include "recording/recorder_signals.hpp"
#include "satellites/commands.hpp"
#include "ships/commands.hpp"
#include "ships/norway_stream.hpp"
#include "ships/ships_broadcast.hpp"
#include "ships/ships_signals.hpp"
#include "transit/commands.hpp"
#include "transit/transit_signals.hpp"
#include "weather/commands.hpp"

namespace vx::app {
using namespace core;
namespace bj = boost::json;

namespace {

// The notice is kept by start-up's migration, which only this folder knows.
void register_migration_commands(CommandRegistry& reg) {
    reg.sync<>("migration_notice", 1, {}, [](CommandContext&) -> Result<bj::value> {
        auto notice = migration_notice();
        return notice ? bj::value_from(*notice) : bj::value(nullptr);
    });
}

}  // namespace

CommandRegistry build_command_table() {
    install_domain_hooks();
    CommandRegistry reg;
    register_state_commands(reg);
    register_migration_commands(reg);
    register_window_commands(reg);
    aircraft::register_aircraft_commands(reg);
    ships::register_ships_commands(reg);
    satellites::register_satellites_commands(reg);
    weather::register_weather_commands(reg);
    online::register_online_commands(reg);
    cameras::register_cameras_commands(reg, cameras::CameraGateway{
        [] { return online::gateway_session_token(); },
        [](std::chrono::nanoseconds t) { return net::build_gateway_client(t); },
        [] { return online::gateway_base_url(); },
        [](std::chrono::milliseconds d) { return cameras::timer_sleep(d); },
    });
    transit::register_transit_commands(reg);
    lookups::register_lookups_commands(reg);
    recording::register_recording_commands(reg);
    playback::register_playback_commands(reg);
    return reg;
}

void install_domain_hooks() {
    DomainHooks& h = domain_hooks();
    h.clear_aircraft_state = aircraft::clear_aircraft_state;
    h.clear_ships_state = ships::clear_ships_state;
    h.clear_ground_state = transit::clear_ground_state;
    h.restore_aircraft_last_seen = aircraft::restore_last_seen_task;
    h.restore_ships_last_known = ships::restore_last_known_task;
    h.invalidate_opensky_token = aircraft::invalidate_opensky_token;
    h.record_current_satellites = recording::record_current_satellites;
    h.wake_aircraft_poll = aircraft::wake_adsb_tick;
    h.wake_ship_feeds = ships::wake_ship_feeds;
    h.wake_ground_poll = transit::wake_ground_poll;
    h.cache_aircraft_type = [](std::string_view id, std::string_view code) { aircraft::cache_type_from_lookup(id, code); };
    h.gateway_session_token = online::gateway_session_token;
    h.connectivity_offline = online::connectivity_is_offline;
    h.cut_aircraft_frame_for_page = [](std::string_view frame, std::int64_t now_ms) {
        // While a recording plays the page pushes its view box as it does live, so a recorded
        // frame over the budget is cut, and ordered, as the live frame was for the same view.
        // The chip in the preferences may still be the live one (a push made before the
        // recording's layers were read): cut as for a layer that is on, a superset of what a
        // layer that is off keeps.
        auto prefs = aircraft::aircraft_broadcast().prefs();
        if (prefs) prefs->layer_on = true;
        return aircraft::cut_recorded_aircraft_frame(frame, now_ms, prefs);
    };
    h.cut_ships_frame_for_page = [](std::string_view frame, std::int64_t) {
        const ships::ShipBroadcastPrefs& p = ships::ship_broadcast_prefs();
        return ships::cut_recorded_ships_frame(frame, p.budget.load(), p.filter_active.load(), p.selected_mmsi.load());
    };
}

}  // namespace vx::app
