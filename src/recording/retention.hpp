// Keeping the recordings folder bounded and observable: the status snapshot the recorder task
// recomputes every 5 s, and the retention prune of raw bucket files it runs every 60 s.
#pragma once
#include <cstdint>
#include <filesystem>

#include "base/clock.hpp"
#include "core/recording_status.hpp"

namespace vx::recording {

struct RecorderWriter;

// Walks work/ (outside the tracking folder) and sessions/; every file-system error is skipped.
RecordingStatus scan_recording_status(const RecorderWriter& writer, std::int64_t retention_minutes);

// Deletes the bucket files of session folders quiet for longer than the retention, but only
// when the catalogue was readable, and never those of a session without a readable container.
void prune_expired_buckets(const RecorderWriter& writer, std::int64_t retention_minutes,
                           const Clock& clock = system_clock());

// The last-write time in whole Unix seconds, 0 before the epoch.
std::int64_t unix_seconds(std::filesystem::file_time_type t);

}  // namespace vx::recording
