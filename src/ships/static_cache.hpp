// The static-data cache on disk: ais-static-cache.json in the data root (the user's cache) and the
// compact seed (MMSI -> one category letter) that ships in the program's seed-data folder. The
// persist job writes both ships files once per cycle, reading the cache and the ship table under
// their read locks (no copy of either is taken).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "ships/last_known.hpp"
#include "ships/ship.hpp"

namespace vx::ships {

inline constexpr std::string_view kStaticCacheFileName = "ais-static-cache.json";
inline constexpr std::size_t kStaticCacheCap = 300'000;
// The rows the cache's table reserves: its cap and what may come in over it between evictions.
inline constexpr std::size_t kStaticCacheRows = kStaticCacheCap + 20'000;
// Stamps below this are Unix seconds (files written before stamps were milliseconds).
inline constexpr std::int64_t kSecondsStampLimit = 100'000'000'000;

// Removes the entries with the oldest last_seen (then the smaller MMSI) above the cap; returns how
// many. The caller holds the cache's write lock.
std::size_t evict_oldest_statics(StaticMap& map, std::size_t cap = kStaticCacheCap);

std::string static_cache_text(const StaticMap& map);
// The user's cache format; a seconds stamp is read as milliseconds.
Result<StaticMap> parse_static_cache_text(std::string_view text);
// The same from the file, a piece at a time (the text is never held whole).
Result<StaticMap> load_static_cache(const std::filesystem::path& path, std::size_t piece = std::size_t{1} << 20);
// Writes the user's cache through a temporary file and a rename.
Result<void> save_static_cache(const std::filesystem::path& data_root, const StaticMap& map);

// The seed's letter for a type code, none for types the seed does not carry.
std::optional<char> seed_letter(std::int64_t type);
// The seed's entries, each a ShipStatic with only `type` set; unusable entries are skipped.
StaticMap parse_seed_text(std::string_view text);
std::string seed_text(const std::map<std::string, std::string>& letters);

// Runs its argument over the static cache while it cannot change (the cache's read lock).
using StaticsReader = std::function<void(const std::function<void(const StaticMap&)>&)>;
Result<void> save_static_cache(const std::filesystem::path& data_root, const StaticsReader& statics,
                               std::size_t* entries = nullptr);

// One persist cycle's file work, with its log lines.
void persist_ships_job(const std::filesystem::path& data_root, const StaticsReader& statics,
                       const HeldShipsReader& ships, std::size_t evicted, bool changed,
                       const Clock& clock = system_clock());
void persist_ships_job(const std::filesystem::path& data_root, const StaticMap& statics, const ShipMap& ships,
                       std::size_t evicted, bool changed, const Clock& clock = system_clock());

// Developer builds only (configured with a seed folder): merges the user's cache into the seed of
// the source tree. Returns the success text or the error text.
Result<std::string> promote_cache_to_seed(const std::filesystem::path& data_root,
                                          const std::filesystem::path& seed_file);

}  // namespace vx::ships
