/*
 * Keeps the current handoff object behind a mutex that guards only the pointer. Callers get their
 * own shared_ptr, so a replaced object lives until its last user lets go.
 */
#include "satellites/satellites_handoff.hpp"

#include <mutex>

namespace vx::satellites {

namespace {
std::mutex g_mutex;
std::shared_ptr<SatellitesHandoff> g_handoff = std::make_shared<SatellitesHandoff>();
}  // namespace

void SatellitesHandoff::record_satellites_frame(const SatellitesSnapshot&) {}

std::vector<std::string> SatellitesHandoff::tracked_ids_for_domain(std::string_view) { return {}; }

std::shared_ptr<SatellitesHandoff> satellites_handoff() {
    std::lock_guard lock(g_mutex);
    return g_handoff;
}

void set_satellites_handoff(std::shared_ptr<SatellitesHandoff> handoff) {
    std::lock_guard lock(g_mutex);
    // Null brings back the do-nothing default, so the getter never returns null.
    g_handoff = handoff ? std::move(handoff) : std::make_shared<SatellitesHandoff>();
}

}  // namespace vx::satellites
