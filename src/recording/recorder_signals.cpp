#include "recording/recorder_signals.hpp"

namespace vx::recording {

RecorderDomainFlags recorder_domain_flags;

std::vector<std::string> tracked_ids(std::string_view) { return {}; }

void record_current_satellites(app::AppState& state) {
    auto held = state.satellites_snapshot.get();
    if (held) record_satellites_frame(std::move(*held));
}

// No recorder runs yet, so no session is active and the frame is dropped.
void record_satellites_frame(satellites::SatellitesSnapshot) {}

}  // namespace vx::recording
