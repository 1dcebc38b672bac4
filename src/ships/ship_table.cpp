/*
 * Decides which ship reports enter the ship table and picks the rows to send out. A position
 * report is checked, completed from the stored row and the static cache, then passed to the gate,
 * which refuses old, jumping or too fast reports and otherwise replaces the row. Static reports
 * update the static cache alone and reach a ship's row with a later position. The row pickers
 * return pointers into the map, so the table must stay locked against writers until the rows are
 * used or copied. The two handles, registered once, and the drop counters are shared by the whole
 * process.
 */
#include "ships/ship_table.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <numeric>
#include <unordered_set>
#include <utility>

#include "base/log.hpp"
#include "ships/newest_first.hpp"

namespace vx::ships {

namespace {

// One mutex guards both cells below. Function-local statics are built on first use, so callers in
// other static initialisers find them ready.
std::mutex& handle_mutex() {
    static std::mutex m;
    return m;
}
ShipTablePtr& table_cell() {
    static ShipTablePtr p;
    return p;
}
ShipStaticCachePtr& static_cell() {
    static ShipStaticCachePtr p;
    return p;
}

constexpr double kDegToRad = 0.017453292519943295;
// Twice the sphere's radius of 3440.065 nautical miles, as the haversine formula is 2R *
// asin(sqrt(a)).
constexpr double kHaversineNm = 6880.13;
constexpr double kJumpMinStepS = 10.0;
// A jump has to exceed both this distance and kJumpMaxKn. At 80 knots one mile takes 45 s, so for
// shorter steps the distance is the deciding limit, and position noise over 10 s is not taken for
// a jump.
constexpr double kJumpMinNm = 1.0;
constexpr double kJumpMaxKn = 80.0;
constexpr std::uint8_t kJumpAcceptStrike = 3;
constexpr std::int64_t kGateLineIntervalMs = 60'000;

// Catches positions that round to 0,0 at four decimals: 0.00004 gives 0.4, which rounds to 0. Both
// coordinates must do so, so a ship on the equator or the zero meridian passes.
bool is_zero_position(double lat, double lon) {
    // std::round rounds half away from zero, so 0.00005 is (1, 0) and passes.
    return std::round(lat * 10'000) == 0 && std::round(lon * 10'000) == 0;
}

template <class Field>
void fill(Field& field, const Field& stored) {
    if (!field && stored) field = stored;
}

}  // namespace

// The first non-empty handle wins, separately for each cell; later calls leave a filled cell as it
// is.
void register_ship_tables(ShipTablePtr table, ShipStaticCachePtr statics) {
    std::lock_guard lock(handle_mutex());
    if (!table_cell()) table_cell() = std::move(table);
    if (!static_cell()) static_cell() = std::move(statics);
}
// Empty until a table has been registered, so callers have to test the result.
ShipTablePtr ship_table_handle() {
    std::lock_guard lock(handle_mutex());
    return table_cell();
}
ShipStaticCachePtr static_cache_handle() {
    std::lock_guard lock(handle_mutex());
    return static_cell();
}

GateCounters& gate_counters() {
    static GateCounters c;
    return c;
}

// Counts the drop first, then logs the totals at most about once a minute. With the last line at
// 100,000 ms, a drop at 130,000 is just counted and one at 160,000 writes a line.
void count_gate_drop(GateDrop kind, const Clock& clock) {
    auto& c = gate_counters();
    switch (kind) {
        case GateDrop::position_sentinel: c.position_sentinel.fetch_add(1); break;
        case GateDrop::speed_implausible: c.speed_implausible.fetch_add(1); break;
        case GateDrop::jump: c.jump.fetch_add(1); break;
    }
    const std::int64_t now = clock.unix_ms();
    std::int64_t last = c.last_line_ms.load();
    // The clock went back. The interval restarts from the new time; otherwise no line would appear
    // until the clock caught up with the old one.
    if (now < last) {
        c.last_line_ms.store(now);
        return;
    }
    if (last != 0 && now - last < kGateLineIntervalMs) return;
    // Of several threads that get here together, one swaps in its time and logs; the others find
    // the value changed and leave.
    if (!c.last_line_ms.compare_exchange_strong(last, now)) return;
    const auto a = c.position_sentinel.load(), b = c.speed_implausible.load(), j = c.jump.load();
    log::info("ships", "sanity gate (lifetime): position-sentinel={} speed-implausible={} jump={} total={}", a, b, j,
              a + b + j);
}

std::optional<std::pair<double, double>> valid_ship_position(double lat, double lon) {
    if (!std::isfinite(lat) || !std::isfinite(lon)) return std::nullopt;
    // 91 and 181 are the AIS values for a position that is not available.
    if (std::fabs(lat) == 91 || std::fabs(lon) == 181) return std::nullopt;
    if (std::fabs(lat) > 90 || std::fabs(lon) > 180) return std::nullopt;
    if (is_zero_position(lat, lon)) return std::nullopt;
    return std::pair{lat, lon};
}

// The type decides before the length. Type 70 gives 30 knots whatever the length, while type 30
// matches no range and falls through: 30 knots at 100 m or longer, else 60.
double class_speed_limit(const Ship& s) {
    if (s.type) {
        const auto t = *s.type;
        if (t >= 70 && t <= 89) return 30;
        if (t >= 60 && t <= 69) return 45;
        if ((t >= 40 && t <= 49) || (t >= 20 && t <= 29)) return 60;
    }
    if (s.length_m) return *s.length_m >= 100 ? 30 : 60;
    return 60;
}

// Haversine great-circle distance; one degree of latitude comes to about 60.04. Longitudes either
// side of 180 need no special case, since the squared sine gives the short way round.
double distance_nm(double lat1, double lon1, double lat2, double lon2) {
    const double p1 = lat1 * kDegToRad, p2 = lat2 * kDegToRad;
    const double dp = (lat2 - lat1) * kDegToRad, dl = (lon2 - lon1) * kDegToRad;
    const double sp = std::sin(dp / 2), sl = std::sin(dl / 2);
    double a = sp * sp + std::cos(p1) * std::cos(p2) * sl * sl;
    // Rounding can push the value just outside 0..1, where the root or the arcsine would return
    // NaN.
    a = std::clamp(a, 0.0, 1.0);
    return kHaversineNm * std::asin(std::sqrt(a));
}

// Returns true when the report was stored. It changes the map, so the caller must hold the table's
// lock exclusively, as apply_nordic_position does. Reports refused for a bad mmsi or for their age
// are not counted as gate drops.
bool gate_and_insert_ship(ShipMap& map, Ship r, const Clock& clock) {
    if (r.mmsi <= 0) return false;
    if (!valid_ship_position(r.lat, r.lon)) {
        count_gate_drop(GateDrop::position_sentinel, clock);
        return false;
    }
    auto it = map.find(r.mmsi);
    if (it != map.end()) {
        Ship& s = it->second;
        const std::int64_t dt = r.last_seen - s.last_seen;
        if (dt < 0) return false;
        // At equal times a snapshot row must not replace what is stored; a report from another
        // source may.
        if (dt == 0 && r.source && *r.source == "snapshot") return false;
        const double dt_s = static_cast<double>(dt) / 1000.0;
        if (dt_s >= kJumpMinStepS) {
            const double d = distance_nm(s.lat, s.lon, r.lat, r.lon);
            // Five miles in 60 s is 300 knots and counts as a jump. The stored time does not move
            // on a refusal, so dt keeps growing: after 225 s the same five miles are down to 80
            // knots and pass.
            if (d > kJumpMinNm && d / dt_s * 3600.0 > kJumpMaxKn) {
                const std::uint8_t n = s.jump_strikes == 255 ? 255 : static_cast<std::uint8_t>(s.jump_strikes + 1);
                // Two jumps in a row are refused and the third goes on to the checks below, so a
                // wrong stored position cannot lock a ship out. Storing a report resets the count.
                if (n < kJumpAcceptStrike) {
                    s.jump_strikes = n;
                    count_gate_drop(GateDrop::jump, clock);
                    return false;
                }
            }
        }
        // Has to come before the speed check, which reads type and length from r. A report of 40
        // knots without a type is held to 30 when the stored row says type 70.
        fill(r.name, s.name);
        fill(r.type, s.type);
        fill(r.destination, s.destination);
        fill(r.eta, s.eta);
        fill(r.imo, s.imo);
        fill(r.callsign, s.callsign);
        fill(r.length_m, s.length_m);
        fill(r.beam_m, s.beam_m);
        fill(r.draft_m, s.draft_m);
        fill(r.source, s.source);
        if (r.sog && std::isfinite(*r.sog) && *r.sog > class_speed_limit(r)) {
            count_gate_drop(GateDrop::speed_implausible, clock);
            return false;
        }
        r.jump_strikes = 0;
        // Replaces the whole row. Fields not filled above, such as speed, course and navigation
        // status, become absent when the report lacks them.
        s = std::move(r);
        return true;
    }
    if (r.sog && std::isfinite(*r.sog) && *r.sog > class_speed_limit(r)) {
        count_gate_drop(GateDrop::speed_implausible, clock);
        return false;
    }
    r.jump_strikes = 0;
    const auto key = r.mmsi;
    map.emplace(key, std::move(r));
    return true;
}

void apply_nordic_position(ShipTable& table, ShipStaticCache& statics, const NordicPosition& p,
                           std::string_view source, const Clock& clock) {
    if (p.mmsi <= 0) return;
    if (!valid_ship_position(p.lat, p.lon)) {
        count_gate_drop(GateDrop::position_sentinel, clock);
        return;
    }
    // Copied out so that the cache lock is released before the table lock is taken; the two are
    // not held together here.
    std::optional<ShipStatic> st;
    {
        std::shared_lock lock(statics.mutex);
        if (auto it = statics.map.find(p.mmsi); it != statics.map.end()) st = it->second;
    }
    const std::int64_t now = clock.unix_ms();
    // Held from reading the stored row through the insert, so s stays valid and the gate judges
    // against the same row the fields came from.
    std::unique_lock lock(table.mutex);
    const Ship* s = nullptr;
    if (auto it = table.map.find(p.mmsi); it != table.map.end()) s = &it->second;
    Ship r;
    r.mmsi = p.mmsi;
    r.lat = p.lat;
    r.lon = p.lon;
    // Each static field from the stored row when it has one, else from the static entry.
    auto pick = [&](auto Ship::*field, auto ShipStatic::*sfield) {
        if (s && s->*field) r.*field = s->*field;
        else if (st && (*st).*sfield) r.*field = (*st).*sfield;
    };
    pick(&Ship::name, &ShipStatic::name);
    pick(&Ship::destination, &ShipStatic::destination);
    pick(&Ship::eta, &ShipStatic::eta);
    pick(&Ship::callsign, &ShipStatic::callsign);
    pick(&Ship::type, &ShipStatic::type);
    pick(&Ship::imo, &ShipStatic::imo);
    pick(&Ship::length_m, &ShipStatic::length_m);
    pick(&Ship::beam_m, &ShipStatic::beam_m);
    pick(&Ship::draft_m, &ShipStatic::draft_m);
    // The upper bound is exclusive: a course of 360 becomes absent, 359.9 and 0 are kept. A value
    // out of range loses just that field, not the report.
    auto in = [](const std::optional<double>& v, double hi) {
        return v && std::isfinite(*v) && *v >= 0 && *v < hi ? v : std::optional<double>{};
    };
    r.sog = in(p.sog, 102.2);
    r.cog = in(p.cog, 360);
    r.hdg = in(p.hdg, 360);
    // Not carried over from the stored row, unlike the rate of turn: a status outside 0..14 leaves
    // the field absent.
    if (p.nav_status && *p.nav_status >= 0 && *p.nav_status <= 14) r.nav_status = p.nav_status;
    if (p.rate_of_turn) r.rate_of_turn = p.rate_of_turn;
    else if (s) r.rate_of_turn = s->rate_of_turn;
    if (s) r.pos_accuracy = s->pos_accuracy;
    // Keeps time from running backwards for a row. If the row says 5000 and the clock 4000, the
    // report gets 5000; with 4000 the gate would refuse it as old.
    r.last_seen = s ? std::max(now, s->last_seen) : now;
    r.source = source;
    gate_and_insert_ship(table.map, std::move(r), clock);
}

// Merges field by field: an absent value leaves the stored one alone. An unknown mmsi gets a new
// entry, and the time is renewed even when the report carries no field.
void apply_nordic_static(ShipStaticCache& statics, std::int64_t mmsi, const NordicStatic& v, const Clock& clock) {
    if (mmsi <= 0) return;
    std::unique_lock lock(statics.mutex);
    ShipStatic& e = statics.map[mmsi];
    if (v.name) e.name = v.name;
    if (v.callsign) e.callsign = v.callsign;
    if (v.type) e.type = v.type;
    if (v.destination) e.destination = v.destination;
    if (v.imo) e.imo = v.imo;
    if (v.draft_m) e.draft_m = v.draft_m;
    if (v.length_m) e.length_m = v.length_m;
    if (v.beam_m) e.beam_m = v.beam_m;
    e.last_seen = clock.unix_ms();
}

// Both values are absent when no cache is registered or the mmsi is unknown. They are copied out
// under the lock.
std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> static_type_and_length(std::int64_t mmsi) {
    auto statics = static_cache_handle();
    if (!statics) return {};
    std::shared_lock lock(statics->mutex);
    auto it = statics->map.find(mmsi);
    if (it == statics->map.end()) return {};
    return {it->second.type, it->second.length_m};
}

// Accepts surrounding whitespace and one leading plus, which from_chars itself does not take: "
// +230 " gives 230. "++5", "+-5", "12a", an empty text and numbers too large for int64 give
// nothing. "-5" does parse, so the result need not be a valid mmsi.
std::optional<std::int64_t> parse_tracked_mmsi(std::string_view id) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!id.empty() && is_space(id.front())) id.remove_prefix(1);
    while (!id.empty() && is_space(id.back())) id.remove_suffix(1);
    const bool plus = !id.empty() && id.front() == '+';
    if (plus) id.remove_prefix(1);
    if (id.empty() || id.front() == '+' || (plus && id.front() == '-')) return std::nullopt;
    std::int64_t v = 0;
    const char* end = id.data() + id.size();
    auto [p, ec] = std::from_chars(id.data(), end, v);
    // Requires the whole text to be consumed, so trailing characters make it fail.
    if (ec != std::errc{} || p != end) return std::nullopt;
    return v;
}

ShipRows recent_ship_rows(const ShipMap& map, std::size_t cap, std::int64_t now_ms, std::int64_t window_ms) {
    // The order is chosen on the rows' lastSeen alone.
    ShipRows rows;
    // Runs parallel to rows: seen[i] belongs to rows[i], and the order below is made of such
    // indexes.
    std::vector<std::int64_t> seen;
    rows.reserve(map.size());
    seen.reserve(map.size());
    for (const auto& [mmsi, s] : map) {
        const std::int64_t age = now_ms - s.last_seen;
        // Either test is enough, so a window shorter than kShipLiveMs does not hide live ships.
        if (age < kShipLiveMs || age <= window_ms) {
            rows.push_back(&s);
            seen.push_back(s.last_seen);
        }
    }
    std::vector<std::uint32_t> order(rows.size());
    std::iota(order.begin(), order.end(), 0u);
    order_newest_first(order, seen);
    // Cut after ordering, so the cap takes rows off the end of the order and not off the end of
    // the map.
    if (order.size() > cap) order.resize(cap);
    ShipRows out;
    out.reserve(order.size());
    for (std::uint32_t i : order) out.push_back(rows[i]);
    return out;
}

std::vector<Ship> collect_recent_ships(const ShipMap& map, std::size_t cap, std::int64_t now_ms, std::int64_t window_ms) {
    return copy_rows(recent_ship_rows(map, cap, now_ms, window_ms));
}

ShipRows active_sart_rows(const ShipMap& map, std::int64_t now_ms) {
    ShipRows rows;
    for (const auto& [mmsi, s] : map) {
        // Status 14 is the AIS code for an active search and rescue transmitter (SART).
        if (s.nav_status && *s.nav_status == 14 && now_ms - s.last_seen < kSartActiveMs) rows.push_back(&s);
    }
    // Stable, so rows with equal times keep their map order.
    std::stable_sort(rows.begin(), rows.end(), [](const Ship* a, const Ship* b) { return a->last_seen > b->last_seen; });
    return rows;
}

std::vector<Ship> collect_active_sart_ships(const ShipMap& map, std::int64_t now_ms) {
    return copy_rows(active_sart_rows(map, now_ms));
}

// SART rows come first, then tracked ships in the order of the ids. Tracked ships have no age
// limit here, and ids that do not parse or are not in the map are skipped.
ShipRows tracked_only_rows(const ShipMap& map, std::int64_t now_ms, const std::vector<std::string>& tracked_ids) {
    ShipRows batch = active_sart_rows(map, now_ms);
    std::unordered_set<std::int64_t> seen;
    for (const Ship* s : batch) seen.insert(s->mmsi);
    for (const auto& id : tracked_ids) {
        auto mmsi = parse_tracked_mmsi(id);
        if (!mmsi) continue;
        auto it = map.find(*mmsi);
        // The insert into seen also drops repeats: an id listed twice, or one already in the SART
        // part, is sent once.
        if (it == map.end() || !seen.insert(*mmsi).second) continue;
        batch.push_back(&it->second);
    }
    return batch;
}

std::vector<Ship> build_tracked_only_batch(const ShipMap& map, std::int64_t now_ms,
                                           const std::vector<std::string>& tracked_ids) {
    return copy_rows(tracked_only_rows(map, now_ms, tracked_ids));
}

// The copies stay usable after the table is unlocked or changed; the pointers must be non-null and
// still valid during the call.
std::vector<Ship> copy_rows(std::span<const Ship* const> rows) {
    std::vector<Ship> out;
    out.reserve(rows.size());
    for (const Ship* s : rows) out.push_back(*s);
    return out;
}

}  // namespace vx::ships
