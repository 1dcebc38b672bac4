// Which aircraft go to the page in each `aircraft-update`, from the preferences the page pushes
// with set_aircraft_broadcast_prefs: the page's store keeps only part of a frame (its budget of
// fresh aircraft, fresh ones first in frame order, then the others; every fresh emergency, every
// tracked aircraft and the selected one), so the rest is not written at all. Until the page has
// pushed its preferences, and while a filter is active (the page counts every match), every
// aircraft goes out. The recorder, tracking and the status counts see the whole frame regardless.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aircraft/aircraft_registry.hpp"
#include "base/view_box.hpp"

namespace vx::aircraft {

// The page's store keeps at least this many aircraft, whatever its setting.
inline constexpr std::uint64_t kBroadcastBudgetFloor = 2'000;
inline constexpr std::uint64_t kBroadcastBudgetCeiling = 250'000;
// How far the page's clock may be from the emitter's when it reads a frame (the frame's way to the
// page, a busy page): an aircraft this close to the live threshold may count as fresh or not on
// the page, so it is sent either way.
inline constexpr std::int64_t kFreshnessMarginMs = 10'000;

struct AircraftBroadcastPrefs {
    std::uint64_t budget = kBroadcastBudgetFloor;  // the page's store cap
    bool layer_on = true;                          // the Aircraft chip
    bool filter_active = false;
    std::vector<std::string> tracked_ids;          // the page's tracked aircraft
    std::optional<std::string> selected_id;
    // The visible map: the aircraft inside it are written first, so a zoomed-in map keeps them.
    std::optional<ViewBox> view_box;
};

// The preferences last pushed; none until the page has pushed any.
class AircraftBroadcast {
public:
    std::optional<AircraftBroadcastPrefs> prefs() const;
    void set(std::optional<AircraftBroadcastPrefs> prefs);

private:
    mutable std::mutex mutex_;
    std::optional<AircraftBroadcastPrefs> prefs_;
};
AircraftBroadcast& aircraft_broadcast();

// The command's body: the budget clamped to the floor and ceiling, a malformed box dropped (the
// plain frame order then). Returns the applied budget.
std::uint64_t set_aircraft_broadcast_prefs(AircraftBroadcast& broadcast, AircraftBroadcastPrefs prefs);

// What the selection reads of one aircraft of the frame.
struct BroadcastItem {
    std::string_view id;
    std::optional<double> time_pos;  // Unix s; none (or not above 0): counts as just seen
    bool reports_emergency = false;  // its squawk or emergency field says so, whatever its age
    double lat = 0;
    double lon = 0;
};

// The indices of the frame's aircraft that the page is sent, in the order to write them: the frame
// order, or with a view box the aircraft inside it first (each part in frame order). Without
// preferences or with a filter active, every one. Otherwise, as the page keeps them:
//  - with the chip on, in that order, every fresh aircraft (and every one within the margin of the
//    live threshold) up to the budget-th surely fresh one; when fewer than the budget are surely
//    fresh, the first (budget - surely fresh) of the rest as well; and the selected one;
//  - always every emergency not surely stale, every tracked one (the page's and those of the
//    running tracking sessions, `sessions`), and one with the newest position (the page measures
//    the feed's lag on it).
std::vector<std::uint32_t> aircraft_broadcast_order(std::span<const BroadcastItem> frame, std::int64_t now_ms,
                                                    const std::optional<AircraftBroadcastPrefs>& prefs,
                                                    const TrackedSet& sessions);

}  // namespace vx::aircraft

namespace vx::aircraft {

// A recorded aircraft frame ({"time":…,"states":[records as the frame text writes them],…})
// cut to what the page keeps of it under the pushed preferences at `now_ms` (the recording's
// time while it plays), by the same selection as the live frame: the kept records as written, the
// frame's other members untouched. Nothing when the page keeps every record (no preferences, a
// filter active) or the text is not a frame of that outline: it is sent whole then.
std::optional<std::string> cut_recorded_aircraft_frame(std::string_view frame, std::int64_t now_ms,
                                                       const std::optional<AircraftBroadcastPrefs>& prefs);

}  // namespace vx::aircraft
