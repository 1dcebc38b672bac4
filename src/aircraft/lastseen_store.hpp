// The last-seen store `aircraft-lastseen.json` in the data root: the last known position of every
// aircraft seen recently, so that aircraft out of coverage can still be shown after a restart.
// The file is shared history: every save merges memory into what is on disk, keeps the newer row
// per aircraft and trims by age and count. An unreadable file is moved aside and the save that
// would replace it is skipped, so history is never overwritten by a bad read.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "aircraft/aircraft_registry.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"

namespace vx::aircraft {

inline constexpr std::string_view kLastSeenFileName = "aircraft-lastseen.json";
inline constexpr std::int64_t kLastSeenSaveRetentionMs = 94'694'400'000;
inline constexpr std::int64_t kLastSeenFutureToleranceMs = 60'000;
inline constexpr std::size_t kLastSeenRowCeiling = 500'000;

struct LastSeenRow {
    std::string id;
    double lat = 0;
    double lon = 0;
    std::optional<double> alt;
    std::optional<double> vel;
    std::optional<double> hdg;
    std::optional<std::string> callsign;
    std::optional<std::string> ac_type;
    std::optional<std::string> category;
    std::int64_t last_seen = 0;  // Unix ms
    bool on_ground = false;

    bool operator==(const LastSeenRow&) const = default;
};

using LastSeenMap = std::unordered_map<std::string, LastSeenRow>;

// Set when a load finds the store unparsable; the next save clears it and writes nothing.
std::atomic<bool>& skip_next_lastseen_save();

std::filesystem::path last_seen_path(const std::filesystem::path& data_root);

// One row per persistable registry entry (usable time of position, id, finite lat/lon).
std::vector<LastSeenRow> snapshot_last_seen_rows(const AircraftRegistry& registry);

// The file's text for these rows: compact, keys in declared order.
std::string last_seen_file_text(const LastSeenMap& rows, std::int64_t saved_at_ms);

// Rows of the store within the retention and not dated in the future; empty for a missing,
// unreadable or unparsable file (an unparsable one is moved aside and the skip flag set).
LastSeenMap load_last_seen_file(const std::filesystem::path& path, std::int64_t now_ms,
                                std::int64_t retention_ms, const Clock& clock = system_clock());

// Merges the held rows into the store; the number of rows written, 0 when the save was skipped.
Result<std::size_t> save_last_seen_file(const std::filesystem::path& data_root,
                                        const std::vector<LastSeenRow>& held, std::int64_t now_ms,
                                        const Clock& clock = system_clock(),
                                        std::size_t row_ceiling = kLastSeenRowCeiling);

// Puts the store's rows into the registry, newest first, only ids not held yet, up to the
// registry's ceiling; returns how many were inserted.
std::size_t restore_last_seen_rows(AircraftRegistry& registry, const std::filesystem::path& path,
                                   std::int64_t now_ms, std::int64_t retention_ms);

// The blocking jobs, with their log lines.
void persist_last_seen_job(const std::filesystem::path& data_root, std::vector<LastSeenRow> held,
                           std::size_t held_count, const Clock& clock = system_clock());
void restore_last_seen_job(AircraftRegistry& registry, const std::filesystem::path& data_root);

}  // namespace vx::aircraft
