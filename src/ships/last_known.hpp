// ships-lastknown.json in the data root: the last known row of every ship seen recently, so that
// quiet ships still show after a restart within the ships last-seen window. Every save merges the
// held rows into what is on disk (the newer row per MMSI wins, equal times go to memory), trims
// to 1096 days and 500,000 rows, and replaces the store by rename. Rows from disk pass the sanity
// gate on every load. An unparsable store is moved aside and the save that would replace it is
// skipped; the store is never deleted or truncated before its replacement is in place.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "ships/ship.hpp"

namespace vx::ships {

inline constexpr std::string_view kLastKnownFileName = "ships-lastknown.json";
inline constexpr std::int64_t kLastKnownSaveRetentionMs = 94'694'400'000;
inline constexpr std::int64_t kLastKnownFutureToleranceMs = 60'000;
inline constexpr std::size_t kLastKnownRowCeiling = 500'000;
inline constexpr std::int64_t kRestoreRetentionFloorMs = 21'600'000;

std::atomic<bool>& skip_next_lastknown_save();

// The file's text: {"savedAt":ms,"ships":[records]}.
std::string last_known_file_text(const ShipMap& rows, std::int64_t saved_at_ms);

// Parses a store text into rows in file order; the error names what is wrong.
Result<std::vector<Ship>> parse_last_known_text(std::string_view text);

// Rows of the store that pass the age, future and gate checks; empty for a missing, unreadable or
// unparsable file (an unparsable one is moved aside and the skip flag set).
ShipMap load_last_known(const std::filesystem::path& path, std::int64_t now_ms, std::int64_t retention_ms,
                        const Clock& clock = system_clock());
// The same, keeping only the rows `keep(mmsi, lastSeen)` accepts (the others are never held).
using StoredRowFilter = std::function<bool(std::int64_t mmsi, std::int64_t last_seen)>;
ShipMap load_last_known(const std::filesystem::path& path, std::int64_t now_ms, std::int64_t retention_ms,
                        const StoredRowFilter& keep, const Clock& clock = system_clock());

// Runs its argument over the held rows while they cannot change (the ship table's read lock).
using HeldShipsReader = std::function<void(const std::function<void(const ShipMap&)>&)>;

// Merges the held rows into the store; rows written, 0 when the save was skipped. Neither the
// merged rows nor the file's text are held whole: the held rows are read once, for the whole save
// (the merge with the file and the write), only the stored rows that are newer than the held ones
// are kept beside them, and the text goes to the file in chunks.
Result<std::size_t> save_last_known(const std::filesystem::path& data_root, const HeldShipsReader& held,
                                    std::int64_t now_ms, const Clock& clock = system_clock(),
                                    std::size_t row_ceiling = kLastKnownRowCeiling);
Result<std::size_t> save_last_known(const std::filesystem::path& data_root, const ShipMap& held,
                                    std::int64_t now_ms, const Clock& clock = system_clock(),
                                    std::size_t row_ceiling = kLastKnownRowCeiling);

// Moves a freshly written temporary file over the target, trying the rename twice. The target is
// never deleted: when both renames fail it stays as it was and the first error is returned.
Result<void> replace_file(const std::filesystem::path& tmp, const std::filesystem::path& target);

// True when (row count, newest lastSeen) differs from the previous call's.
bool last_known_changed(const ShipMap& held);

// The restore's load: the window clamped to 6 h .. 1096 days as retention; `keep` as above.
ShipMap load_last_known_job(const std::filesystem::path& data_root, const StoredRowFilter& keep = {},
                            const Clock& clock = system_clock());

}  // namespace vx::ships
