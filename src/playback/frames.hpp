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

// Each frame as JSON text ("null" when none): a recorded line's frame is handed on as it was
// written, never parsed into values, cut to what the page keeps of it (see cut_for_page).
struct PlaybackFrame {
    std::int64_t ts = 0;
    std::string aircraft = "null", ships = "null", satellites = "null", ground = "null";
    std::optional<std::uint64_t> sat_key;
    bool damaged = false;  // written only when true
};
// {"ts":…,"aircraft":…,"ships":…,"satellites":…,"ground":…,"satKey"?,"damaged"?}
std::string frame_to_text(const PlaybackFrame& f);

std::vector<std::int64_t> playback_frame_times(const std::optional<std::vector<std::string>>& kinds);
PlaybackFrame playback_frame_at(std::int64_t ts, std::optional<std::uint64_t> sat_key, std::optional<bool> want_sat);
std::vector<bj::value> playback_camera_track();

// The frame in force at ts in a list sorted by t: the last one at or before it.
std::optional<bj::value> frame_at_domain(const std::vector<TimedFrame>& list, std::int64_t ts);
// The text of a recorded line's frame of the domain whose list it was filed in, at time t, as
// event_to_snapshot would make it, without building it: the line's `data` as written (a per-object
// bucket's object wrapped in its domain's frame). Nothing when the line does not hold such a frame.
std::optional<std::string> line_frame_text(std::string_view line, std::string_view bucket, std::string_view domain,
                                           std::int64_t t);
// A frame's text as the page is sent it: an aircraft or ships frame cut to what the page keeps
// (the domain's own cut, at the recording's time), every frame checked to be JSON. Nothing when it
// is not.
std::optional<std::string> cut_for_page(std::string_view domain, std::string frame, std::int64_t ts);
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
