// Bringing the sessions catalogue back in line with the recordings folder: sessions left running
// by an unclean exit get an end, rows whose recording is gone are dropped, stray containers are
// adopted, and finished sessions still stored as raw buckets are packaged.
#pragma once
#include <cstdint>
#include <filesystem>

namespace vx::recording {

struct ReconcileCounts {
    std::uint64_t dropped = 0;
    std::uint64_t adopted = 0;
};

struct LegacyCounts {
    std::uint64_t converted = 0;
    std::uint64_t left = 0;
};

// Runs whenever the recorder opens a folder (start-up and every switch).
void close_dangling_sessions(const std::filesystem::path& folder);
ReconcileCounts reconcile_sessions(const std::filesystem::path& folder);
LegacyCounts convert_legacy_recordings(const std::filesystem::path& folder);
// On the blocking pool: at start-up (reconcile, then legacy conversion) and after a folder switch.
void reconcile_and_convert_job(const std::filesystem::path& folder);
void reconcile_job(const std::filesystem::path& folder);

// Drops catalogue rows whose recording is gone from disk; the recorder's minute tick and the
// listing run it.
void prune_sessions_catalogue(const std::filesystem::path& folder);

}  // namespace vx::recording
