// The recordings folder: moving it (now and at every later start), showing its finished
// recordings in the file manager, and listing the recording files that are not catalogued
// sessions (raw buckets, per-object tracking files and containers).
#pragma once
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/app_state.hpp"

namespace vx::recording {

struct RecordingFileEntry {
    std::string path;
    std::string file_kind;  // main_bucket, tracked_aircraft, tracked_ships, tracked_satellites, tracked_ground
    std::optional<std::string> object_label;
    std::int64_t start_ts = 0;
    std::uint64_t size_bytes = 0;
    std::int64_t modified_ts = 0;
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const RecordingFileEntry& e);

struct TrackedFileKind {
    std::string kind;  // "unknown" when the name is not a per-object file's
    std::optional<std::string> label;
    std::int64_t start = 0;
};
TrackedFileKind tracked_kind_of_file(std::string_view name);

// "Recording task not initialised", or "control channel: {}" when the message cannot be queued.
Result<void> send_switch_base_dir(const std::filesystem::path& dir);
Result<void> set_recording_folder(core::AppState& state, const std::string& path);
Result<void> open_sessions_folder(core::AppState& state);
std::vector<RecordingFileEntry> list_recordings(core::AppState& state);
// Newest first by last-write time; equal times keep the collection order.
std::vector<RecordingFileEntry> list_recording_files(const std::filesystem::path& base);
void collect_recording_files(const std::filesystem::path& dir, bool tracking, std::vector<RecordingFileEntry>& out);

}  // namespace vx::recording
