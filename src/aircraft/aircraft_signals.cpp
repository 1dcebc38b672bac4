/*
 * Clears untracked aircraft and forces a new OpenSky sign-in through a shared flag and a wake-up.
 */
#include "aircraft/aircraft_signals.hpp"

#include "aircraft/aircraft_registry.hpp"
#include "aircraft/opensky.hpp"
#include "base/log.hpp"

namespace vx::aircraft {

void clear_aircraft_state() { clear_untracked_aircraft(); }

void invalidate_opensky_token() {
    // Set before the wake, so that the woken poller finds it.
    opensky_reauth_flag().store(true, std::memory_order_release);
    opensky_wake().raise();
    log::info("opensky", "token invalidated — next request will re-authenticate, poller woken");
}

}  // namespace vx::aircraft
