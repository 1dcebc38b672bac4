// What the rest of the backend shares with the recorder: the per-domain recorder flags, the ids
// that active per-object tracking follows, and the hand-over of the satellite catalogue.
#pragma once
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "satellites/satellites_snapshot.hpp"

namespace vx::recording {

// Each holds what the last set_domain_enabled for its domain gave; the frame senders drop a
// domain's frames while its flag is false, and a new session records the domains that are set.
struct RecorderDomainFlags {
    std::atomic<bool> aircraft{false};
    std::atomic<bool> ships{false};
    std::atomic<bool> satellites{false};
    std::atomic<bool> ground{false};
};
extern RecorderDomainFlags recorder_domain_flags;

// The object ids that active per-object tracking sessions follow in a domain ("aircraft",
// "ships", "ground", "satellites"); the domains keep these when they clear their state.
std::vector<std::string> tracked_ids(std::string_view domain);

// Hands the held satellite catalogue, if any, to the recorder as one frame.
void record_current_satellites(app::AppState& state);

// Sends a catalogue to the recorder when a session is active and the satellites flag is set;
// otherwise (or with a full channel) drops it. Never blocks.
void record_satellites_frame(satellites::SatellitesSnapshot snapshot);

}  // namespace vx::recording
