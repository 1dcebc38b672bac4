#include "recording/recorder_signals.hpp"

namespace vx::recording {

std::vector<std::string> tracked_ids(std::string_view) { return {}; }

void record_current_satellites(core::AppState& state) {
    auto held = state.satellites_snapshot.get();
    if (held) record_satellites_frame(std::move(*held));
}

// No recorder runs yet, so no session is active and the frame is dropped.
void record_satellites_frame(satellites::SatellitesSnapshot) {}

}  // namespace vx::recording
