#include "ships/ships_signals.hpp"

#include "base/log.hpp"

namespace vx::ships {

std::atomic<bool> ships_enabled{false};
std::atomic<std::uint64_t> ships_reconnect_epoch{0};
std::atomic<std::int64_t> ships_last_seen_window_ms{21'600'000};
std::atomic<bool> ship_store_started{false};
ShipsFeedCounters ships_feed_counters;

void clear_ships_state() {
    // The ship table arrives with the ships domain; until then there is nothing to drop.
    log::info("ships", "state cleared ({} entries dropped)", 0);
}

boost::asio::awaitable<void> restore_last_known_task(std::filesystem::path) { co_return; }

}  // namespace vx::ships
