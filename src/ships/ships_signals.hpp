// What the rest of the backend shares with the ships domain: its switch, the stream's reconnect
// counter, the last-seen window, the stream's live counters and the clearing of the ship table.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>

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

// Empties the ship table except the ships that active per-object tracking follows, and logs it.
void clear_ships_state();

// Reloads recently seen ships from ships-lastknown.json in the data root into the ship store.
boost::asio::awaitable<void> restore_last_known_task(std::filesystem::path data_root);

}  // namespace vx::ships
