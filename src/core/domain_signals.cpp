/*
 * Defines the process-wide switches, windows, counters and hook table shared by the core and the
 * domains, with their values at start-up.
 */
#include "core/domain_signals.hpp"

namespace vx::aircraft {
std::atomic<std::int64_t> aircraft_last_seen_window_ms{0};
}

namespace vx::ships {
std::atomic<bool> ships_enabled{false};
std::atomic<std::uint64_t> ships_reconnect_epoch{0};
std::atomic<std::int64_t> ships_last_seen_window_ms{21'600'000};
std::atomic<bool> ship_store_started{false};
ShipsFeedCounters ships_feed_counters;
}  // namespace vx::ships

namespace vx::satellites {
std::atomic<bool> space_track_credentials_changed{false};
}

namespace vx::recording {
RecorderDomainFlags recorder_domain_flags;
}

namespace vx::core {

DomainHooks& domain_hooks() {
    // Built on the first call, so callers do not depend on the initialisation order of other
    // files.
    static DomainHooks hooks;
    return hooks;
}

}  // namespace vx::core
