// Frame queries on the loaded timeline, and unloading it. A windowed recording decodes the few
// segments around the asked time into a small cache of line text (at most three kept between
// queries) and parses only the lines it answers with; it reads the next segment ahead while there
// is room. Every query gives up with an empty answer as soon as the generation moves. See
// docs/playback.md.
#pragma once
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "playback/timeline.hpp"

namespace vx::playback {

struct PlaybackFrame {
    std::int64_t ts = 0;
    bj::value aircraft, ships, satellites, ground;  // null when none
    std::optional<std::uint64_t> sat_key;
    bool damaged = false;  // written only when true
};
bj::value frame_to_json(const PlaybackFrame& f);

std::vector<std::int64_t> playback_frame_times(const std::optional<std::vector<std::string>>& kinds);
PlaybackFrame playback_frame_at(std::int64_t ts, std::optional<std::uint64_t> sat_key, std::optional<bool> want_sat);
std::vector<bj::value> playback_camera_track();

// The frame in force at ts in a list sorted by t: the last one at or before it.
std::optional<bj::value> frame_at_domain(const std::vector<TimedFrame>& list, std::int64_t ts);
// The data segments a time needs, one per domain at most, in the order aircraft, ships, ground.
std::vector<std::uint32_t> playback_window(const WindowedState& w, std::int64_t ts);
// Makes sure the segment is cached and inflated, evicting the least recently used one outside the
// window.
void decode_segment(WindowedState& w, std::uint32_t segment, const std::vector<std::uint32_t>& window);

// Frees the timeline now when its lock is free, otherwise on a thread of its own once the lock
// comes free, and then only when nothing was opened or unloaded in between.
void unload_recording();
// unload_recording in its two steps, for tests that interleave them with loads.
std::uint64_t begin_unload();
void finish_unload(std::uint64_t generation);
void deferred_unload(std::uint64_t generation);
// Background unloads started and not yet finished.
std::atomic<int>& deferred_unloads_running();

}  // namespace vx::playback
