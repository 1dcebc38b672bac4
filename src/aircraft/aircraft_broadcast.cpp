/*
 * Holds the page's pushed preferences behind a mutex and uses them to choose which aircraft of a
 * frame are written out. The selection works on light views of the records and returns frame
 * indices: it first settles the order, then marks picks rule by rule, and finally drops the
 * unmarked ones. Recorded frames take the same path, with the views read from the JSON text and
 * the chosen records copied back byte for byte.
 */
#include "aircraft/aircraft_broadcast.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <system_error>
#include <unordered_set>

#include "aircraft/aircraft_state.hpp"
#include "base/json_outline.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"

namespace vx::aircraft {

// Returns a copy made under the lock, so a caller works a whole frame with one consistent set
// while the page may push another.
std::optional<AircraftBroadcastPrefs> AircraftBroadcast::prefs() const {
    std::lock_guard lock(mutex_);
    return prefs_;
}

void AircraftBroadcast::set(std::optional<AircraftBroadcastPrefs> prefs) {
    std::lock_guard lock(mutex_);
    prefs_ = std::move(prefs);
}

AircraftBroadcast& aircraft_broadcast() {
    // Allocated once and never deleted, so threads still running at process exit can go on using
    // it.
    static auto* b = new AircraftBroadcast();
    return *b;
}

std::uint64_t set_aircraft_broadcast_prefs(AircraftBroadcast& broadcast, AircraftBroadcastPrefs prefs) {
    // A pushed budget of 500 is stored as 2,000, and one of 1,000,000 as 250,000.
    prefs.budget = std::clamp(prefs.budget, kBroadcastBudgetFloor, kBroadcastBudgetCeiling);
    // A record without an id reads as an empty one, so an empty selection kept here would match
    // it.
    if (prefs.selected_id && prefs.selected_id->empty()) prefs.selected_id.reset();
    if (prefs.view_box && !view_box_valid(*prefs.view_box)) {
        log::info("aircraft", "viewport box rejected as malformed, the frame keeps its order: {}",
                  view_box_text(*prefs.view_box));
        prefs.view_box.reset();
    }
    const std::uint64_t applied = prefs.budget;
    broadcast.set(std::move(prefs));
    return applied;
}

namespace {

enum class BroadcastFreshness : std::uint8_t { sure, either, stale };

// Fresh on the page is a position younger than the live threshold, or none; within the margin
// of the threshold the page's later (or earlier) clock may say either.
BroadcastFreshness broadcast_freshness(const BroadcastItem& a, std::int64_t now_ms) {
    // With the 10,000 ms margin, an age exactly 10,000 below the threshold is already `either`,
    // and one exactly 10,000 above it is `stale`.
    const auto age = position_age_ms(a.time_pos, now_ms);
    if (!age || *age < kLiveThresholdMs - kFreshnessMarginMs) return BroadcastFreshness::sure;
    if (*age < kLiveThresholdMs + kFreshnessMarginMs) return BroadcastFreshness::either;
    return BroadcastFreshness::stale;
}

}  // namespace

std::vector<std::uint32_t> aircraft_broadcast_order(std::span<const BroadcastItem> frame, std::int64_t now_ms,
                                                    const std::optional<AircraftBroadcastPrefs>& prefs,
                                                    const TrackedSet& sessions) {
    const auto n = static_cast<std::uint32_t>(frame.size());
    std::vector<std::uint32_t> order;
    order.reserve(n);
    if (!prefs || prefs->filter_active) {
        order.resize(n);
        std::iota(order.begin(), order.end(), 0u);
        return order;
    }
    if (prefs->layer_on && prefs->view_box) {
        const ViewBox& box = *prefs->view_box;
        // Two passes keep the frame order within each part: with indices 1 and 3 of four inside
        // the box, the order becomes 1, 3, 0, 2.
        for (std::uint32_t i = 0; i < n; ++i) {
            if (in_view_box(box, frame[i].lat, frame[i].lon)) order.push_back(i);
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            if (!in_view_box(box, frame[i].lat, frame[i].lon)) order.push_back(i);
        }
    } else {
        order.resize(n);
        std::iota(order.begin(), order.end(), 0u);
    }

    // Indexed by frame position, not by place in `order`, so the rules below may overlap or run in
    // any sequence without sending an aircraft twice.
    std::vector<std::uint8_t> taken(n, 0);
    std::vector<BroadcastFreshness> fresh(n);
    std::uint64_t surely_fresh = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        fresh[i] = broadcast_freshness(frame[i], now_ms);
        if (fresh[i] == BroadcastFreshness::sure) ++surely_fresh;
    }

    if (prefs->layer_on) {
        // The page takes the first `budget` of its fresh ones, then of the others: every one that
        // may be fresh up to the budget-th surely fresh one holds all its fresh picks...
        std::uint64_t taken_fresh = 0;
        // Only surely fresh ones use up the budget, since the page may count an `either` as stale.
        // With a budget of 2 and the order sure, either, sure, sure, the first three are taken.
        for (std::uint32_t i : order) {
            if (taken_fresh >= prefs->budget) break;
            if (fresh[i] == BroadcastFreshness::stale) continue;
            taken[i] = 1;
            if (fresh[i] == BroadcastFreshness::sure) ++taken_fresh;
        }
        // ...and when they fall short, at most the shortfall of the surely stale ones fills it up.
        if (surely_fresh < prefs->budget) {
            // The condition above keeps this unsigned subtraction from wrapping. With a budget of
            // 2,000 and 1,500 surely fresh, the first 500 stale ones in order are added.
            std::uint64_t room = prefs->budget - surely_fresh;
            for (std::uint32_t i : order) {
                if (room == 0) break;
                if (fresh[i] != BroadcastFreshness::stale) continue;
                taken[i] = 1;
                --room;
            }
        }
        if (prefs->selected_id) {
            for (std::uint32_t i = 0; i < n; ++i) {
                if (frame[i].id == *prefs->selected_id) taken[i] = 1;
            }
        }
    }

    const auto& mine = prefs->tracked_ids;
    // Lists of up to 16 ids are scanned directly, longer ones get a hash set. Its views point into
    // the preferences' own strings, which must stay unchanged during this call.
    const std::unordered_set<std::string_view> mine_set =
        mine.size() > 16 ? std::unordered_set<std::string_view>(mine.begin(), mine.end())
                         : std::unordered_set<std::string_view>{};
    auto page_tracks = [&](std::string_view id) {
        if (mine.empty()) return false;
        return mine.size() > 16 ? mine_set.contains(id) : std::find(mine.begin(), mine.end(), id) != mine.end();
    };
    std::optional<std::uint32_t> newest;
    for (std::uint32_t i = 0; i < n; ++i) {
        const BroadcastItem& a = frame[i];
        // From here on the rules apply with the chip off too, and they add to the picks without
        // regard to the budget.
        if (a.reports_emergency && fresh[i] != BroadcastFreshness::stale) taken[i] = 1;
        if (page_tracks(a.id) || (!sessions.ids.empty() && is_tracked_aircraft(sessions, a.id))) taken[i] = 1;
        // The strict comparison keeps the first of several equally new positions. `newest` is only
        // ever set to an item that has a time, which makes the dereference valid.
        if (a.time_pos && *a.time_pos > 0 && (!newest || *a.time_pos > *frame[*newest].time_pos)) newest = i;
    }
    if (newest) taken[*newest] = 1;

    // Removing in place preserves the order settled at the top, whichever rule took an aircraft.
    std::erase_if(order, [&](std::uint32_t i) { return !taken[i]; });
    return order;
}

}  // namespace vx::aircraft

namespace vx::aircraft {
namespace {

std::optional<double> number_text(std::string_view s) {
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be a finite number: a missing member (empty text), a quoted number and
    // `null` all give none.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// A string member's text between its quotes; an escaped one is given as written.
std::string_view string_text(std::string_view s) {
    // The length check comes first because a lone quote character would pass as both the opening
    // and the closing one.
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return {};
    return s.substr(1, s.size() - 2);
}

}  // namespace

std::optional<std::string> cut_recorded_aircraft_frame(std::string_view frame, std::int64_t now_ms,
                                                       const std::optional<AircraftBroadcastPrefs>& prefs) {
    if (!prefs || prefs->filter_active) return std::nullopt;
    auto top = json::outline_object(frame);
    if (!top) return std::nullopt;
    const json::OutlineMember* states = json::find_member(*top, "states");
    if (!states) return std::nullopt;
    auto records = json::outline_array(frame, states->value.begin);
    if (!records) return std::nullopt;
    std::vector<BroadcastItem> items;
    items.reserve(records->size());
    for (const json::Span& r : *records) {
        const std::string_view text = r.of(frame);
        auto m = json::outline_object(text);
        // One record that is not an object gives up the cut for the whole frame, rather than
        // losing that record silently.
        if (!m) return std::nullopt;
        BroadcastItem a;
        auto member = [&](std::string_view key) {
            const json::OutlineMember* x = json::find_member(*m, key);
            return x ? x->value.of(text) : std::string_view{};
        };
        a.id = string_text(member("id"));
        a.time_pos = number_text(member("timePos"));
        if (a.time_pos && *a.time_pos <= 0) a.time_pos.reset();
        // Missing coordinates become 0, 0, which matters only for whether the record sorts inside
        // the view box.
        a.lat = number_text(member("lat")).value_or(0);
        a.lon = number_text(member("lon")).value_or(0);
        const std::string_view squawk = member("squawk"), emergency = member("emergency");
        // An escaped text may say anything: kept, as an emergency would be.
        a.reports_emergency = squawk.find('\\') != std::string_view::npos ||
                              emergency.find('\\') != std::string_view::npos ||
                              emergency_kind(string_text(squawk), string_text(emergency)).has_value();
        items.push_back(a);
    }
    // The running sessions' set is left empty, so only the page's own tracked ids keep an aircraft
    // of a recording.
    const auto order = aircraft_broadcast_order(items, now_ms, prefs, TrackedSet{});
    std::string out;
    // An estimate from the average record size: 1,000,000 bytes with 2,000 of 10,000 records kept
    // reserves 200,256. The `max` avoids dividing by zero on an empty `states`.
    out.reserve(frame.size() * order.size() / std::max<std::size_t>(records->size(), 1) + 256);
    json::Writer w(out);
    w.begin_object();
    for (const json::OutlineMember& m : *top) {
        w.raw_key(m.key);
        // Compared by address, not by key, so just the member whose records were read is
        // rewritten; `top` must not change in between.
        if (&m != states) {
            w.raw(m.value.of(frame));
            continue;
        }
        w.begin_array();
        for (std::uint32_t i : order) w.raw((*records)[i].of(frame));
        w.end_array();
    }
    w.end_object();
    return out;
}

}  // namespace vx::aircraft
