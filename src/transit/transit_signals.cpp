#include "transit/transit_signals.hpp"

#include "base/log.hpp"

namespace vx::transit {

void clear_ground_state() {
    // The vehicle map arrives with the transit domain; until then there is nothing to drop.
    log::info("ground", "state cleared ({} entries dropped)", 0);
}

}  // namespace vx::transit
