/*
 * Picks the ships that go out in each update, writes them as a live payload or a recorder value,
 * and trims the table they come from. The stored preferences feed the row selection, whose result
 * is a list of pointers into the caller's map, so a frame has to be written before the table's
 * lock is released. The functions that take a map lock nothing themselves and get the current time
 * as an argument. A recorded frame takes a second path, which works on its text alone and again
 * keeps the newest ships, with distress and the selected ship on top.
 */
#include "ships/ships_broadcast.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <cmath>
#include <mutex>
#include <numeric>
#include <shared_mutex>

#include "base/json.hpp"
#include "base/json_outline.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "ships/newest_first.hpp"
#include "ships/ship_table.hpp"

namespace vx::ships {
namespace bj = boost::json;

// Returns a copy made under the shared lock, so the caller can test a whole table of rows against
// the box without holding box_mutex_.
std::optional<ViewBox> ShipBroadcastPrefs::view_box() const {
    std::shared_lock lock(box_mutex_);
    return box_;
}
void ShipBroadcastPrefs::set_view_box(std::optional<ViewBox> box) {
    std::unique_lock lock(box_mutex_);
    box_ = box;
}

ShipBroadcastPrefs& ship_broadcast_prefs() {
    static ShipBroadcastPrefs p;
    return p;
}

std::uint64_t set_ship_broadcast_prefs(ShipBroadcastPrefs& prefs, std::uint64_t budget, bool filter_active,
                                       std::optional<std::int64_t> selected, std::optional<ViewBox> box) {
    // A budget of 500 becomes 2,000 and one of 1,000,000 becomes 250,000; the clamped value is
    // returned so that the caller learns what is in force.
    const std::uint64_t applied = std::min(std::max(budget, kBudgetFloor), kBudgetCeiling);
    prefs.budget.store(applied);
    prefs.filter_active.store(filter_active);
    // 0 stands for no selection, because the atomic holds a plain integer; absent, zero and
    // negative ids all end there.
    prefs.selected_mmsi.store(selected && *selected > 0 ? *selected : 0);
    // Starts empty, so an absent or malformed box clears the previous one instead of leaving an
    // outdated view in force.
    std::optional<ViewBox> stored;
    if (box) {
        if (view_box_valid(*box)) {
            stored = box;
        } else {
            log::info("ships", "viewport box rejected as malformed, falling back to the global head only: {}",
                      view_box_text(*box));
        }
    }
    prefs.set_view_box(stored);
    return applied;
}

namespace {
// The window can widen the live period but not narrow it: with a window of 10 minutes a row 20
// minutes old still passes, and with one of 2 hours a row 90 minutes old passes too. A last_seen
// ahead of now_ms gives a negative age and passes.
bool eligible(const Ship& s, std::int64_t now_ms, std::int64_t window_ms) {
    const std::int64_t age = now_ms - s.last_seen;
    return age < kShipLiveMs || window_ms >= age;
}
}  // namespace

// Builds the batch in four layers: the newest rows in the box, the newest rows overall, active
// SARTs, then the tracked and selected ships. The budget bounds only the second layer, so the
// result can be larger than the budget.
ShipRows ships_batch_rows(const ShipMap& map, std::uint64_t budget, std::int64_t now_ms, std::int64_t window_ms,
                          bool filter_active, const std::vector<std::string>& tracked_ids,
                          std::optional<std::int64_t> selected, const std::optional<ViewBox>& box) {
    // Filter mode takes the eligible rows up to its own cap; the budget, the box, the tracked ids
    // and the selection play no part in it.
    if (filter_active) return recent_ship_rows(map, kFilterModeCap, now_ms, window_ms);
    // The tracked and selected ships, in the order they are added; usually none or a few.
    std::vector<std::int64_t> wanted;
    // Ids that do not parse as an MMSI are skipped. Duplicates may enter here, as when the
    // selected ship is also tracked; the last loop of this function drops them.
    for (const auto& id : tracked_ids) {
        if (auto mmsi = parse_tracked_mmsi(id)) wanted.push_back(*mmsi);
    }
    if (selected && *selected > 0) wanted.push_back(*selected);
    // A scan of a few is cheaper than hashing each of 300,000 rows; many go through a set.
    const std::unordered_set<std::int64_t> wanted_set =
        wanted.size() > 16 ? std::unordered_set<std::int64_t>(wanted.begin(), wanted.end()) : std::unordered_set<std::int64_t>{};
    // The threshold must match the one that fills the set: with 16 or fewer ids the set is empty
    // and would match nothing.
    auto is_wanted = [&](std::int64_t mmsi) {
        return wanted.size() > 16 ? wanted_set.contains(mmsi) : std::find(wanted.begin(), wanted.end(), mmsi) != wanted.end();
    };

    // One pass over the table: the eligible rows in map order with their lastSeen, which of them
    // lie in the box, which are active SARTs (always eligible: younger than the live period) and
    // where the wanted ones are. Rows are then chosen by index.
    ShipRows rows;
    // Runs parallel to rows: seen[i] belongs to rows[i], and the index lists below refer to both.
    std::vector<std::int64_t> seen;
    std::vector<std::uint32_t> inside, sart;
    std::vector<std::pair<std::int64_t, std::uint32_t>> wanted_at;  // mmsi -> index of an eligible row
    rows.reserve(map.size());
    seen.reserve(map.size());
    for (const auto& [mmsi, s] : map) {
        if (!eligible(s, now_ms, window_ms)) continue;
        const auto i = static_cast<std::uint32_t>(rows.size());
        rows.push_back(&s);
        seen.push_back(s.last_seen);
        if (box && in_view_box(*box, s.lat, s.lon)) inside.push_back(i);
        if (s.nav_status && *s.nav_status == 14 && now_ms - s.last_seen < kSartActiveMs) sart.push_back(i);
        if (!wanted.empty() && is_wanted(s.mmsi)) wanted_at.emplace_back(s.mmsi, i);
    }
    // One flag per eligible row, shared by the layers below, so a ship that qualifies several
    // times goes out once.
    std::vector<std::uint8_t> taken(rows.size(), 0);
    std::vector<std::uint32_t> picks;
    std::size_t head = 0;
    if (box) {
        order_newest_first(inside, seen);
        // The ordering comes before the cut, so a crowded box loses its oldest rows.
        if (inside.size() > kViewBoxHeadCap) inside.resize(kViewBoxHeadCap);
        for (std::uint32_t i : inside) taken[i] = 1;
        picks = std::move(inside);
        head = picks.size();
    }
    // The box head comes on top of the budget. With a budget of 2,000 and 5,000 rows from the box,
    // 1,500 of them also among the 2,000 newest, these two layers give 5,000 + 500 rows; the
    // overlap is not refilled with older ships.
    const std::size_t limit = static_cast<std::size_t>(budget) + head;
    std::vector<std::uint32_t> recent(rows.size());
    std::iota(recent.begin(), recent.end(), 0u);
    order_newest_first(recent, seen);
    if (recent.size() > budget) recent.resize(static_cast<std::size_t>(budget));
    picks.reserve(head + recent.size() + sart.size() + wanted.size());
    for (std::uint32_t i : recent) {
        if (picks.size() >= limit) break;
        if (!taken[i]) {
            taken[i] = 1;
            picks.push_back(i);
        }
    }
    // SARTs are added past the limit, so a distress signal reaches the batch even when newer
    // traffic fills the budget.
    order_newest_first(sart, seen);
    for (std::uint32_t i : sart) {
        if (!taken[i]) {
            taken[i] = 1;
            picks.push_back(i);
        }
    }

    ShipRows batch;
    batch.reserve(picks.size() + wanted.size());
    for (std::uint32_t i : picks) batch.push_back(rows[i]);
    // A wanted ship is added unless its row is already in: eligible rows by their flag, the rest
    // (any age) once each.
    std::vector<std::int64_t> added;
    for (std::int64_t mmsi : wanted) {
        // An eligible wanted row has its index here, and its flag tells whether an earlier layer
        // or an earlier duplicate has already placed it.
        auto at = std::find_if(wanted_at.begin(), wanted_at.end(), [&](const auto& w) { return w.first == mmsi; });
        if (at != wanted_at.end()) {
            if (!taken[at->second]) {
                taken[at->second] = 1;
                batch.push_back(rows[at->second]);
            }
            continue;
        }
        // Only wanted ships without an eligible row get this far. They have no flag, hence the
        // separate list of added ids; a ship absent from the table is passed over.
        auto it = map.find(mmsi);
        if (it == map.end() || std::find(added.begin(), added.end(), mmsi) != added.end()) continue;
        added.push_back(mmsi);
        batch.push_back(&it->second);
    }
    return batch;
}

// The copies outlive the table's lock, which the pointers of ships_batch_rows do not.
std::vector<Ship> build_ships_batch(const ShipMap& map, std::uint64_t budget, std::int64_t now_ms,
                                    std::int64_t window_ms, bool filter_active,
                                    const std::vector<std::string>& tracked_ids, std::optional<std::int64_t> selected,
                                    const std::optional<ViewBox>& box) {
    return copy_rows(ships_batch_rows(map, budget, now_ms, window_ms, filter_active, tracked_ids, selected, box));
}

// Gathers the tracked ships that are due for writing, or nothing when none is. The caller must
// pass the same writes on each tick, since it is the memory of what was written; with an empty one
// every ship found would be due.
std::optional<bj::value> tracked_ships_snapshot(const ShipMap& map, const std::vector<TrackedPair>& pairs,
                                                std::int64_t now_s, TrackedShipWrites& writes) {
    // Runs before the early return, so ended sessions leave writes even when no session remains.
    std::erase_if(writes, [&](const auto& kv) {
        return std::none_of(pairs.begin(), pairs.end(), [&](const TrackedPair& p) { return p.first == kv.first; });
    });
    if (pairs.empty()) return std::nullopt;
    std::vector<std::pair<const TrackedPair*, const Ship*>> due;
    for (const auto& p : pairs) {
        auto mmsi = parse_tracked_mmsi(p.second);
        if (!mmsi) continue;
        auto it = map.find(*mmsi);
        if (it == map.end()) continue;
        // An unchanged row is written again only after kTrackedRewriteS: written at second 1,000,
        // it is skipped at 1,059 and due at 1,060. A different last_seen makes it due at once.
        if (auto w = writes.find(p.first);
            w != writes.end() && w->second.first == it->second.last_seen && now_s - w->second.second < kTrackedRewriteS)
            continue;
        due.emplace_back(&p, &it->second);
    }
    if (due.empty()) return std::nullopt;
    bj::array ships;
    std::unordered_set<std::int64_t> kept;
    for (const auto& [p, s] : due) {
        // Each due session gets its own stamp, though two sessions that follow the same ship yield
        // one record in the array.
        writes[p->first] = {s->last_seen, now_s};
        if (kept.insert(s->mmsi).second) ships.push_back(ship_record_tracking_json(*s));
    }
    bj::object o;
    o.emplace("ships", std::move(ships));
    o.emplace("time", now_s);
    return bj::value(std::move(o));
}

// Distress needs status 14, a fresh row and a nine-digit MMSI that begins with 970, 972 or 974. So
// 970000001 with status 14 gives 3 while fresh and 4 once stale, and 230000001 gives 4 even with
// status 14.
std::uint8_t classify_ship_distress(std::int64_t mmsi, std::optional<std::int64_t> nav_status, bool fresh) {
    if (mmsi <= 0 || !nav_status || *nav_status != 14 || !fresh) return 4;
    const std::string digits = std::to_string(mmsi);
    // Without the length check a short number such as 97012 would pass by its first three digits.
    if (digits.size() != 9) return 4;
    const std::string_view p = std::string_view(digits).substr(0, 3);
    return p == "970" || p == "972" || p == "974" ? 3 : 4;
}

std::vector<ShipEmergencyCandidate> ship_distress_candidates(const ShipMap& map, std::int64_t now_ms) {
    std::vector<ShipEmergencyCandidate> out;
    for (const auto& [mmsi, s] : map) {
        if (classify_ship_distress(mmsi, s.nav_status, now_ms - s.last_seen < kSartActiveMs) != 3) continue;
        std::string label;
        if (s.name) {
            // Trims a view of the row's name and copies only the result. A name of blanks leaves
            // the label empty, just as an absent one does.
            std::string_view n = *s.name;
            while (!n.empty() && std::isspace(static_cast<unsigned char>(n.front()))) n.remove_prefix(1);
            while (!n.empty() && std::isspace(static_cast<unsigned char>(n.back()))) n.remove_suffix(1);
            label = n;
        }
        out.push_back({std::to_string(mmsi), std::move(label), "ships", 3});
    }
    return out;
}

// The count includes the live ships: ages of 5 minutes, 1 hour and 3 hours under a 2-hour window
// give a live_count of 1 and a count of 2.
ShipCounts count_ships(const ShipMap& map, std::int64_t now_ms, std::int64_t window_ms) {
    ShipCounts c;
    for (const auto& [mmsi, s] : map) {
        const std::int64_t age = now_ms - s.last_seen;
        if (age < kShipLiveMs) {
            ++c.live_count;
            ++c.count;
        } else if (window_ms >= age) {
            ++c.count;
        }
    }
    return c;
}

// Appends without clearing out, so text already there stays in front of the frame. The rows are
// read in place and must stay valid for the whole call.
void append_ships_frame_json(std::string& out, const ShipsFrameView& frame) {
    // The 190 bytes per record are an estimate that spares repeated growth; longer records only
    // make the string grow again.
    out.reserve(out.size() + 48 + frame.ships.size() * 190);
    out += "{\"time\":";
    out += std::to_string(frame.time);
    out += ",\"ships\":[";
    bool first = true;
    for (const Ship* s : frame.ships) {
        if (!first) out += ',';
        first = false;
        ship_record_json(*s, out);
    }
    out += "],\"viewport\":";
    out += frame.viewport ? "true}" : "false}";
}

// Builds the frame in one monotonic resource, which gives its memory back in one go when the last
// value using it is gone. The returned value shares ownership of that resource, so it stays valid
// after this function ends.
bj::value ships_record_frame_json(const ShipsFrameView& frame) {
    try {
        bj::storage_ptr sp = bj::make_shared_resource<bj::monotonic_resource>();
        bj::array ships(sp);
        ships.reserve(frame.ships.size());
        // The array, the records and the object all get sp, because Boost.JSON copies a value
        // element by element when it is moved between different resources.
        for (const Ship* s : frame.ships) ships.push_back(ship_record_tracking_json(*s, sp));
        bj::object o(sp);
        o.emplace("ships", std::move(ships));
        o.emplace("time", frame.time);
        o.emplace("viewport", frame.viewport);
        return o;
    } catch (...) {
        // A failure while building, such as a failed allocation, turns into a null value instead
        // of an exception in the caller.
        return nullptr;
    }
}

namespace {
// Points into the caller's vector, which must not be destroyed or reallocated while the rows are
// in use.
ShipRows rows_of(const std::vector<Ship>& ships) {
    ShipRows rows;
    rows.reserve(ships.size());
    for (const auto& s : ships) rows.push_back(&s);
    return rows;
}
}  // namespace

std::string ships_frame_json(const ShipsFrame& frame) {
    const ShipRows rows = rows_of(frame.ships);
    std::string out;
    append_ships_frame_json(out, {frame.time, rows, frame.viewport});
    return out;
}

bj::value ships_record_frame_json(const ShipsFrame& frame) {
    const ShipRows rows = rows_of(frame.ships);
    return ships_record_frame_json(ShipsFrameView{frame.time, rows, frame.viewport});
}

std::pair<std::size_t, std::size_t> prune_ships(ShipMap& map, std::int64_t now_ms, std::int64_t window_ms,
                                                const std::unordered_set<std::int64_t>& tracked, std::size_t ceiling) {
    if (map.empty()) return {0, 0};
    const std::size_t before = map.size();
    // A window of 1 hour still keeps 6 hours of rows, so a short display setting does not empty
    // the table.
    const std::int64_t retention = std::clamp(window_ms, kRetentionFloorMs, kRetentionCeilingMs);
    const std::int64_t cutoff = now_ms - retention;
    // A tracked vessel stays whatever its age: pruning it would cut it out of a recording in progress.
    erase_if(map, [&](const auto& kv) { return kv.second.last_seen < cutoff && !tracked.contains(kv.first); });
    std::size_t evicted = 0;
    if (map.size() > ceiling) {
        std::vector<std::pair<std::int64_t, std::int64_t>> order;
        order.reserve(map.size());
        for (const auto& [mmsi, s] : map) {
            if (!tracked.contains(mmsi)) order.emplace_back(s.last_seen, mmsi);
        }
        // Tracked rows are not in order and so are not evicted; when they alone exceed the
        // ceiling, the table stays above it.
        const std::size_t doomed = std::min(map.size() - ceiling, order.size());
        if (doomed > 0) {
            // Brings the oldest doomed pairs to the front in no particular order, which is cheaper
            // than a full sort. Equal last_seen values fall back to the lower MMSI, so the choice
            // does not depend on map order.
            std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(doomed - 1), order.end());
            for (std::size_t i = 0; i < doomed; ++i) map.erase(order[i].second);
        }
        evicted = doomed;
    }
    // The first figure covers both steps: 40 rows expired and 10 evicted return {50, 10}.
    return {before - map.size(), evicted};
}

}  // namespace vx::ships

namespace vx::ships {

std::optional<std::string> cut_recorded_ships_frame(std::string_view frame, std::uint64_t budget, bool filter_active,
                                                    std::int64_t selected_mmsi) {
    if (filter_active) return std::nullopt;
    auto top = json::outline_object(frame);
    if (!top) return std::nullopt;
    const json::OutlineMember* list = json::find_member(*top, "ships");
    if (!list) return std::nullopt;
    auto records = json::outline_array(frame, list->value.begin);
    if (!records) return std::nullopt;
    const json::OutlineMember* viewport = json::find_member(*top, "viewport");
    // At the budget floor a plain frame is cut beyond 2,000 records and a viewport frame beyond
    // 8,000.
    const std::uint64_t cap =
        std::max(budget, kBudgetFloor) + (viewport && viewport->value.of(frame) == "true" ? kViewportExtra : 0);
    if (records->size() <= cap) return std::nullopt;

    // The whole slice must be one finite number. A missing member arrives as an empty slice and
    // fails, as does a quoted number; NaN must stay out because it would break the ordering below.
    auto number = [](std::string_view s) -> std::optional<double> {
        double v = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
        return v;
    };
    const std::size_t n = records->size();
    std::vector<double> seen(n);
    std::vector<std::uint8_t> keep(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view text = (*records)[i].of(frame);
        auto m = json::outline_object(text);
        if (!m) return std::nullopt;
        auto member = [&](std::string_view key) {
            const json::OutlineMember* x = json::find_member(*m, key);
            return x ? x->value.of(text) : std::string_view{};
        };
        // The page ranks by lastSeen, newest first; none (or not above 0) ranks first.
        const auto last = number(member("lastSeen"));
        seen[i] = last && *last > 0 ? *last : std::numeric_limits<double>::infinity();
        // Distress whatever its age (the page tells fresh from stale), and the selected ship.
        if (number(member("navStatus")) == 14.0) keep[i] = 1;
        if (selected_mmsi != 0 && number(member("mmsi")) == static_cast<double>(selected_mmsi)) keep[i] = 1;
    }
    std::vector<std::uint32_t> rank(n);
    std::iota(rank.begin(), rank.end(), 0u);
    // Ties go to the earlier record. That makes the order total, so the same frame is cut the same
    // way each time, even with many records at infinity.
    auto newer = [&](std::uint32_t a, std::uint32_t b) { return seen[a] > seen[b] || (seen[a] == seen[b] && a < b); };
    // The position is valid because frames of at most cap records have already returned. Records
    // marked above for distress or selection keep their mark outside the first cap ranks, so the
    // output can hold more than cap.
    std::nth_element(rank.begin(), rank.begin() + static_cast<std::ptrdiff_t>(cap), rank.end(), newer);
    for (std::size_t k = 0; k < cap; ++k) keep[rank[k]] = 1;

    std::string out;
    out.reserve(frame.size() / n * (cap + 16) + 256);
    json::Writer w(out);
    w.begin_object();
    // Members are written in their recorded order. The list to cut is recognised by address, since
    // list points into top.
    for (const json::OutlineMember& m : *top) {
        w.raw_key(m.key);
        if (&m != list) {
            w.raw(m.value.of(frame));
            continue;
        }
        w.begin_array();
        for (std::size_t i = 0; i < n; ++i)
            if (keep[i]) w.raw((*records)[i].of(frame));
        w.end_array();
    }
    w.end_object();
    return out;
}

}  // namespace vx::ships
