#include "satellites/satellites_handoff.hpp"

#include <mutex>

#include "recording/recorder_signals.hpp"

namespace vx::satellites {

namespace {
std::mutex g_mutex;
std::shared_ptr<SatellitesHandoff> g_handoff = std::make_shared<SatellitesHandoff>();
}  // namespace

void SatellitesHandoff::record_satellites_frame(const SatellitesSnapshot& snapshot) {
    recording::record_satellites_frame(snapshot);
}

std::vector<std::string> SatellitesHandoff::tracked_ids_for_domain(std::string_view domain) {
    return recording::tracked_ids(domain);
}

std::shared_ptr<SatellitesHandoff> satellites_handoff() {
    std::lock_guard lock(g_mutex);
    return g_handoff;
}

void set_satellites_handoff(std::shared_ptr<SatellitesHandoff> handoff) {
    std::lock_guard lock(g_mutex);
    g_handoff = handoff ? std::move(handoff) : std::make_shared<SatellitesHandoff>();
}

}  // namespace vx::satellites
