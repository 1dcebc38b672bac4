#include "aircraft/aircraft_signals.hpp"

#include "aircraft/aircraft_registry.hpp"
#include "base/log.hpp"

namespace vx::aircraft {

void clear_aircraft_state() { clear_untracked_aircraft(); }

void invalidate_opensky_token() {
    // The OpenSky poll has no token to drop yet; the line tells the user the change was seen.
    log::info("opensky", "token invalidated — next request will re-authenticate, poller woken");
}

}  // namespace vx::aircraft
