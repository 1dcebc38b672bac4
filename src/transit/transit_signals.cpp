/*
 * Prunes the shared vehicle map down to the ids a tracking list names, and wakes the ground poll
 * early. clear_ground_state fetches that list before the map's lock is taken, so the fetch never
 * runs under it.
 */
#include "transit/transit_signals.hpp"

#include <unordered_set>

#include "base/log.hpp"
#include "core/transit_handoff.hpp"
#include "transit/ground_poll.hpp"

namespace vx::transit {

void clear_ground_vehicles(GroundVehicles& map, const std::vector<std::string>& tracked_list) {
    const std::unordered_set<std::string> tracked(tracked_list.begin(), tracked_list.end());
    std::unique_lock lock(map.mutex);
    const std::size_t before = map.vehicles.size();
    // With no tracked ids every entry would go, so the map is cleared without testing each key.
    if (tracked.empty()) {
        map.vehicles.clear();
        log::info("ground", "state cleared ({} entries dropped)", before);
        return;
    }
    boost::unordered::erase_if(map.vehicles, [&](const auto& kv) { return !tracked.contains(kv.first); });
    const std::size_t kept = map.vehicles.size();
    log::info("ground", "state cleared ({} entries dropped, {} kept for an active recording)", before - kept, kept);
}

void clear_ground_state() {
    clear_ground_vehicles(*ground_vehicles(), core::transit_handoff()->tracked_ids_for_domain("ground"));
}

void wake_ground_poll() { ground_poll_wake().notify(); }

}  // namespace vx::transit
