// Which ships go to the page in each `ships-update`, from the preferences the page pushes with
// set_ship_broadcast_prefs: a budget, the filter mode, the selected vessel and the visible box.
// Also the event payload, the recorder's frame value, the tracking snapshot, the distress
// candidates, the counts of the status record and the prune of the table.
#pragma once
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ships/ship.hpp"
#include "ships/ship_table.hpp"
#include "ships/ships_handoff.hpp"
#include "base/view_box.hpp"

namespace vx::ships {

inline constexpr std::uint64_t kBudgetFloor = 2'000;
inline constexpr std::uint64_t kBudgetCeiling = 250'000;
inline constexpr std::size_t kFilterModeCap = 250'000;
inline constexpr std::size_t kViewBoxHeadCap = 5'000;
inline constexpr std::int64_t kTrackedRewriteS = 60;
inline constexpr std::int64_t kRetentionFloorMs = 21'600'000;
inline constexpr std::int64_t kRetentionCeilingMs = 94'694'400'000;
inline constexpr std::string_view kShipsUpdateEvent = "ships-update";

struct ShipBroadcastPrefs {
    std::atomic<std::uint64_t> budget{kBudgetFloor};
    std::atomic<bool> filter_active{false};
    std::atomic<std::int64_t> selected_mmsi{0};
    std::optional<ViewBox> view_box() const;
    void set_view_box(std::optional<ViewBox> box);

private:
    mutable std::shared_mutex box_mutex_;
    std::optional<ViewBox> box_;
};
ShipBroadcastPrefs& ship_broadcast_prefs();

// The command's body; returns the applied budget.
std::uint64_t set_ship_broadcast_prefs(ShipBroadcastPrefs& prefs, std::uint64_t budget, bool filter_active,
                                       std::optional<std::int64_t> selected, std::optional<ViewBox> box);

// The rows of one `ships-update`, pointing into the table (see ShipRows).
ShipRows ships_batch_rows(const ShipMap& map, std::uint64_t budget, std::int64_t now_ms, std::int64_t window_ms,
                          bool filter_active, const std::vector<std::string>& tracked_ids,
                          std::optional<std::int64_t> selected, const std::optional<ViewBox>& box);
// The same rows as copies.
std::vector<Ship> build_ships_batch(const ShipMap& map, std::uint64_t budget, std::int64_t now_ms,
                                    std::int64_t window_ms, bool filter_active,
                                    const std::vector<std::string>& tracked_ids, std::optional<std::int64_t> selected,
                                    const std::optional<ViewBox>& box);

// Session id -> (lastSeen written, tick in seconds).
using TrackedShipWrites = std::map<std::string, std::pair<std::int64_t, std::int64_t>>;
std::optional<boost::json::value> tracked_ships_snapshot(const ShipMap& map, const std::vector<TrackedPair>& pairs,
                                                         std::int64_t now_s, TrackedShipWrites& writes);

// 3 (ship distress) or 4 (none).
std::uint8_t classify_ship_distress(std::int64_t mmsi, std::optional<std::int64_t> nav_status, bool fresh);
std::vector<ShipEmergencyCandidate> ship_distress_candidates(const ShipMap& map, std::int64_t now_ms);

struct ShipCounts {
    std::uint64_t count = 0;
    std::uint64_t live_count = 0;
};
ShipCounts count_ships(const ShipMap& map, std::int64_t now_ms, std::int64_t window_ms);

struct ShipsFrame {
    std::int64_t time = 0;  // Unix s
    std::vector<Ship> ships;
    bool viewport = false;
};
// A frame whose rows are the table's own (the emitter's, written while it holds the table's lock).
struct ShipsFrameView {
    std::int64_t time = 0;  // Unix s
    std::span<const Ship* const> ships;
    bool viewport = false;
};
// The event payload as compact text: {"time":..,"ships":[records],"viewport":..}.
std::string ships_frame_json(const ShipsFrame& frame);
void append_ships_frame_json(std::string& out, const ShipsFrameView& frame);
// The recorder's value (value form of each ship); null when it cannot be built.
boost::json::value ships_record_frame_json(const ShipsFrame& frame);
boost::json::value ships_record_frame_json(const ShipsFrameView& frame);

// Drops rows past the retention (the window clamped to 6 h .. 1096 days) that no tracking session
// follows, then evicts the oldest rows over the ceiling (tracked rows last). Returns (removed in
// all, evicted over the ceiling). The caller holds the table's write lock.
std::pair<std::size_t, std::size_t> prune_ships(ShipMap& map, std::int64_t now_ms, std::int64_t window_ms,
                                                const std::unordered_set<std::int64_t>& tracked,
                                                std::size_t ceiling = 300'000);

}  // namespace vx::ships

namespace vx::ships {

// The page's store takes this many ships on top of its budget from a frame marked `viewport`.
inline constexpr std::uint64_t kViewportExtra = 6'000;

// A recorded ships frame ({"time":…,"ships":[records],"viewport":…}) cut to what the page keeps
// of it under the pushed preferences: the `budget` most recently seen ships (with
// kViewportExtra more for a `viewport` frame), every ship reporting distress and the selected
// one, the kept records as written and in frame order, the frame's other members untouched.
// Nothing when the page keeps every record (a filter active) or the text is not a frame of that
// outline: it is sent whole then.
std::optional<std::string> cut_recorded_ships_frame(std::string_view frame, std::uint64_t budget, bool filter_active,
                                                    std::int64_t selected_mmsi);

}  // namespace vx::ships
