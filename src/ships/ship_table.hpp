// The ship table and its one door, the sanity gate. Every ship source writes the table only
// through gate_and_insert_ship (directly, or through apply_nordic_position / apply_ais_message)
// while it holds the table's write lock; the gate refuses positions that cannot be true and merges
// what it accepts with the stored row. Beside it lives the static-data cache.
//
// Lock order: the table's lock is never taken while the static cache's lock is held; a writer
// copies the static entry under the cache's read lock, releases it, then write-locks the table.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "ships/ship.hpp"

namespace vx::ships {

inline constexpr std::int64_t kShipLiveMs = 1'800'000;
inline constexpr std::int64_t kSartActiveMs = 600'000;
inline constexpr std::size_t kShipTableCeiling = 300'000;
// The rows the table reserves: its ceiling and what may come in over it between two prunes.
// Reserved room costs address space only until rows fill it.
inline constexpr std::size_t kShipTableRows = kShipTableCeiling + 20'000;

struct ShipTable {
    mutable std::shared_mutex mutex;
    ShipMap map;
};
struct ShipStaticCache {
    mutable std::shared_mutex mutex;
    StaticMap map;
};
using ShipTablePtr = std::shared_ptr<ShipTable>;
using ShipStaticCachePtr = std::shared_ptr<ShipStaticCache>;

// Set-once cells through which commands and the domain switch reach the tables; a second
// registration keeps the first.
void register_ship_tables(ShipTablePtr table, ShipStaticCachePtr statics);
ShipTablePtr ship_table_handle();
ShipStaticCachePtr static_cache_handle();

// Refusal kinds of the gate's lifetime counters.
enum class GateDrop : int { position_sentinel = 0, speed_implausible = 1, jump = 2 };

struct GateCounters {
    std::atomic<std::uint64_t> position_sentinel{0};
    std::atomic<std::uint64_t> speed_implausible{0};
    std::atomic<std::uint64_t> jump{0};
    std::atomic<std::int64_t> last_line_ms{0};
};
GateCounters& gate_counters();

// Counts one refusal and writes the lifetime line at most once a minute.
void count_gate_drop(GateDrop kind, const Clock& clock = system_clock());

// The pair unchanged when it is a plausible position: finite, on the globe, not the AIS
// "not available" 91 / 181 and not the point (0, 0).
std::optional<std::pair<double, double>> valid_ship_position(double lat, double lon);

// The class speed limit in knots for a (merged) record.
double class_speed_limit(const Ship& s);

// Great-circle distance in nautical miles.
double distance_nm(double lat1, double lon1, double lat2, double lon2);

// The gate. The caller holds the table's write lock. True when the record was stored.
bool gate_and_insert_ship(ShipMap& map, Ship record, const Clock& clock = system_clock());

// A position from a national feed (Finnish REST, Norwegian NMEA).
struct NordicPosition {
    std::optional<double> sog;
    std::optional<double> cog;
    std::optional<double> hdg;
    std::optional<std::int64_t> nav_status;
    std::optional<double> rate_of_turn;
    std::int64_t mmsi = 0;
    double lat = 0;
    double lon = 0;
};

// Joins the vessel's static entry and passes the row (with `source`) through the gate. Takes the
// locks itself.
void apply_nordic_position(ShipTable& table, ShipStaticCache& statics, const NordicPosition& p,
                           std::string_view source, const Clock& clock = system_clock());

struct NordicStatic {
    std::optional<std::string> name;
    std::optional<std::string> callsign;
    std::optional<std::int64_t> type;
    std::optional<std::string> destination;
    std::optional<std::int64_t> imo;
    std::optional<double> draft_m;
    std::optional<std::int64_t> length_m;
    std::optional<std::int64_t> beam_m;
};

// Merges present values into the vessel's static entry and stamps it; the table is not touched.
void apply_nordic_static(ShipStaticCache& statics, std::int64_t mmsi, const NordicStatic& values,
                         const Clock& clock = system_clock());

// The entry's type and length through the registered cache (both absent without one).
std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> static_type_and_length(std::int64_t mmsi);

// A tracked object id read as an MMSI: trimmed, optional sign, digits only, no overflow.
std::optional<std::int64_t> parse_tracked_mmsi(std::string_view id);

// A list of rows of the table, valid while the caller holds the table's lock.
using ShipRows = std::vector<const Ship*>;

// Rows seen within the live period or the window, newest first, at most cap.
ShipRows recent_ship_rows(const ShipMap& map, std::size_t cap, std::int64_t now_ms, std::int64_t window_ms);
// Rows with navStatus 14 younger than 10 minutes, newest first.
ShipRows active_sart_rows(const ShipMap& map, std::int64_t now_ms);
// The batch while the ships domain is off: active SARTs, then the tracked ships, each once.
ShipRows tracked_only_rows(const ShipMap& map, std::int64_t now_ms, const std::vector<std::string>& tracked_ids);

// The same as copies of the rows.
std::vector<Ship> collect_recent_ships(const ShipMap& map, std::size_t cap, std::int64_t now_ms,
                                       std::int64_t window_ms);
std::vector<Ship> collect_active_sart_ships(const ShipMap& map, std::int64_t now_ms);
std::vector<Ship> build_tracked_only_batch(const ShipMap& map, std::int64_t now_ms,
                                           const std::vector<std::string>& tracked_ids);
std::vector<Ship> copy_rows(std::span<const Ship* const> rows);

}  // namespace vx::ships
