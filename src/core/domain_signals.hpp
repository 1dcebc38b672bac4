// What the core shares with the domains without depending on them. The switches, windows and
// counters that both sides read live here; the domains' actions that the core sets off (clearing a
// domain's objects, restoring them from disk, a changed sign-in, what one domain asks of another)
// are hooks that the composition root fills before the setup hook runs. An empty hook does nothing.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vx::core {
struct AppState;
}

namespace vx::aircraft {
// How long silent aircraft stay, in ms (0 = live only); read on every prune, frame and restore.
extern std::atomic<std::int64_t> aircraft_last_seen_window_ms;
}  // namespace vx::aircraft

namespace vx::ships {
// Written only by set_domain_enabled; the stream waits while it is false.
extern std::atomic<bool> ships_enabled;
// Raised by one for every reconnect request; the running stream ends when it changed since it
// connected, and the connect loop connects again with a freshly resolved key.
extern std::atomic<std::uint64_t> ships_reconnect_epoch;
// How long silent ships stay, in ms (0 = live only); 6 h at start.
extern std::atomic<std::int64_t> ships_last_seen_window_ms;
// Set by the ships start-up once the ship store exists; restores are spawned only after that.
extern std::atomic<bool> ship_store_started;

// Kept up to date by the stream code without locks; the status report loads them as they are.
struct ShipsFeedCounters {
    std::atomic<std::int64_t> last_message_at_ms{0};
    std::atomic<std::uint64_t> messages_received{0};
    std::atomic<std::uint64_t> received_before_connection{0};  // set when a connection opens
    std::atomic<std::int64_t> connected_at_ms{0};
    std::atomic<std::uint64_t> dropped_messages{0};            // intake queue full
};
extern ShipsFeedCounters ships_feed_counters;
}  // namespace vx::ships

namespace vx::satellites {
// Set (atomic exchange) when the active Space-Track user or password changed; the catalogue task
// takes it while it waits between refreshes and refreshes early with the new credentials.
extern std::atomic<bool> space_track_credentials_changed;
}  // namespace vx::satellites

namespace vx::recording {
// Each holds what the last set_domain_enabled for its domain gave; the frame senders drop a
// domain's frames while its flag is false, and a new session records the domains that are set.
struct RecorderDomainFlags {
    std::atomic<bool> aircraft{false};
    std::atomic<bool> ships{false};
    std::atomic<bool> satellites{false};
    std::atomic<bool> ground{false};
};
extern RecorderDomainFlags recorder_domain_flags;
}  // namespace vx::recording

namespace vx::core {

struct DomainHooks {
    // Each drops its domain's objects except those per-object tracking follows, and logs it.
    std::function<void()> clear_aircraft_state;
    std::function<void()> clear_ships_state;
    std::function<void()> clear_ground_state;
    // Reload recently seen aircraft / ships from their files in the data root.
    std::function<boost::asio::awaitable<void>(std::filesystem::path)> restore_aircraft_last_seen;
    std::function<boost::asio::awaitable<void>(std::filesystem::path)> restore_ships_last_known;
    // The active OpenSky client id or secret changed: sign in again on the next request.
    std::function<void()> invalidate_opensky_token;
    // The satellites domain was switched on: hand the held catalogue to the recorder.
    std::function<void(AppState&)> record_current_satellites;
    // The aircraft domain was switched on: the ADS-B poll ends its idle wait and fetches now.
    std::function<void()> wake_aircraft_poll;
    // The ships domain was switched on: the Nordic feeds end their idle waits and connect now.
    std::function<void()> wake_ship_feeds;
    // The transit domain was switched on: the ground poll ends its 30 s wait and fetches now.
    std::function<void()> wake_ground_poll;
    // The registry look-up learned an aircraft's ICAO type code: the aircraft registry keeps it
    // for the id and fills it into a live aircraft that has none.
    std::function<void(std::string_view id, std::string_view type_code)> cache_aircraft_type;
    // The gateway session's token (none while signed out), and whether the connectivity monitor
    // holds the machine offline; the ship snapshot import asks both before each request.
    std::function<std::optional<std::string>()> gateway_session_token;
    std::function<bool()> connectivity_offline;

    // A recorded frame's text (as its domain's emitter wrote it) cut to what the page keeps of it
    // under the preferences it pushed, as the live emitter cuts its frames; `now_ms` is the
    // recording's time, the page's clock while it plays. Nothing: the page is sent it whole.
    using FrameCut = std::function<std::optional<std::string>(std::string_view frame, std::int64_t now_ms)>;
    FrameCut cut_aircraft_frame_for_page;
    FrameCut cut_ships_frame_for_page;
    FrameCut cut_ground_frame_for_page;
};

// The process-wide hooks. Filled once at start-up, before any command or task runs; read after.
DomainHooks& domain_hooks();

}  // namespace vx::core
