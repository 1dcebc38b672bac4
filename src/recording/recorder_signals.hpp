// What the rest of the backend shares with the recorder: the per-domain recorder flags, the ids
// that active per-object tracking follows, and the hand-over of the satellite catalogue.
#pragma once
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/domain_signals.hpp"
#include "core/satellites_snapshot.hpp"

namespace vx::recording {

// The object ids that active per-object tracking sessions follow in a domain ("aircraft",
// "ships", "ground", "satellites"); the domains keep these when they clear their state.
std::vector<std::string> tracked_ids(std::string_view domain);

// Hands the held satellite catalogue, if any, to the recorder as one frame.
void record_current_satellites(core::AppState& state);

// Sends a catalogue to the recorder when a session is active and the satellites flag is set;
// otherwise (or with a full channel) drops it. Never blocks.
void record_satellites_frame(const satellites::SatellitesSnapshot& snapshot);

}  // namespace vx::recording
