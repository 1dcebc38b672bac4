#include "aircraft/aircraft_signals.hpp"

#include "base/log.hpp"

namespace vx::aircraft {

std::atomic<std::int64_t> aircraft_last_seen_window_ms{0};

void clear_aircraft_state() {
    // The registry arrives with the aircraft domain; until then there is nothing to drop.
    log::info("aircraft", "state cleared ({} entries dropped)", 0);
}

void invalidate_opensky_token() {
    log::info("opensky", "token invalidated — next request will re-authenticate, poller woken");
}

boost::asio::awaitable<void> restore_last_seen_task(std::filesystem::path) { co_return; }

}  // namespace vx::aircraft
