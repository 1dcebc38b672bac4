// The fast batch builder against the plain reading of the selection rules (copies sorted with a
// stable sort, one hash set of MMSIs): over synthetic tables with ties, boxes, distress, tracked and
// selected ships, both give the same ships-update text byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_set>

#include "ships/ship_table.hpp"
#include "ships/ships_broadcast.hpp"

namespace vx::ships {
namespace {

// Holds a second, deliberately simple implementation of the ship selection and compares the real
// builder with it. A seeded generator makes the table, reference_batch and build_ships_batch both
// read that same map, and their rows are turned into JSON and compared as text, so order counts as
// much as membership. Rows with equal times keep the map's iteration order, so both sides must be
// given the same map object, unchanged between the calls.
constexpr std::int64_t T = 1'700'000'000'000;

// Stability matters because many rows share a last_seen: std::sort could leave those in another
// order and the texts would differ.
void stable_newest_first(std::vector<Ship>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const Ship& a, const Ship& b) { return a.last_seen > b.last_seen; });
}

bool eligible(const Ship& s, std::int64_t now_ms, std::int64_t window_ms) {
    const std::int64_t age = now_ms - s.last_seen;
    // A row stamped in the future has a negative age and passes for any window from 0 up. With
    // window 0, rows younger than kShipLiveMs still pass. The window's own edge is inclusive.
    return age < kShipLiveMs || window_ms >= age;
}

std::vector<Ship> reference_recent(const ShipMap& map, std::size_t cap, std::int64_t now_ms, std::int64_t window_ms) {
    std::vector<Ship> rows;
    for (const auto& [mmsi, s] : map) {
        if (eligible(s, now_ms, window_ms)) rows.push_back(s);
    }
    stable_newest_first(rows);
    if (rows.size() > cap) rows.resize(cap);
    return rows;
}

// Stages run in a fixed order: newest rows in the box, newest overall, nav_status 14, tracked ids,
// then the selected ship. in_batch makes a ship keep the place of the first stage that took it.
// Filter mode returns early and ignores budget, box, tracked ids and selection.
std::vector<Ship> reference_batch(const ShipMap& map, std::uint64_t budget, std::int64_t now_ms, std::int64_t window_ms,
                                  bool filter_active, const std::vector<std::string>& tracked_ids,
                                  std::optional<std::int64_t> selected, const std::optional<ViewBox>& box) {
    if (filter_active) return reference_recent(map, kFilterModeCap, now_ms, window_ms);
    std::vector<Ship> batch;
    std::unordered_set<std::int64_t> in_batch;
    std::size_t head = 0;
    if (box) {
        std::vector<Ship> inside;
        for (const auto& [mmsi, s] : map) {
            if (eligible(s, now_ms, window_ms) && in_view_box(*box, s.lat, s.lon)) inside.push_back(s);
        }
        stable_newest_first(inside);
        if (inside.size() > kViewBoxHeadCap) inside.resize(kViewBoxHeadCap);
        for (const auto& s : inside) {
            batch.push_back(s);
            in_batch.insert(s.mmsi);
        }
        // Rows from the box come on top of the budget instead of using it up.
        head = inside.size();
    }
    // Rows already taken from the box are skipped and not replaced by older ones. With a budget of
    // 2,000 and 500 rows in the box, 300 of them also among the newest 2,000, this adds 1,700 and
    // the batch holds 2,200.
    for (const auto& s : reference_recent(map, budget, now_ms, window_ms)) {
        if (batch.size() >= budget + head) break;
        if (in_batch.insert(s.mmsi).second) batch.push_back(s);
    }
    std::vector<Ship> sart;
    for (const auto& [mmsi, s] : map) {
        // These rows have their own age limit in place of the window, and they are added even when
        // the budget is full.
        if (s.nav_status && *s.nav_status == 14 && now_ms - s.last_seen < kSartActiveMs) sart.push_back(s);
    }
    stable_newest_first(sart);
    for (const auto& s : sart) {
        if (in_batch.insert(s.mmsi).second) batch.push_back(s);
    }
    // No age test applies here, so a tracked or selected ship is sent however old its row is. The
    // lookup comes first, so an MMSI without a row is never marked as taken.
    auto add_row = [&](std::int64_t mmsi) {
        auto it = map.find(mmsi);
        if (it != map.end() && in_batch.insert(mmsi).second) batch.push_back(it->second);
    };
    for (const auto& id : tracked_ids) {
        if (auto mmsi = parse_tracked_mmsi(id)) add_row(*mmsi);
    }
    if (selected && *selected > 0) add_row(*selected);
    return batch;
}

std::string text(const std::vector<Ship>& ships) {
    std::string out;
    ships_array_json(ships, out);
    return out;
}

// `n` ships with coarse lastSeen values (many ties), some far in the future, some past every
// window, a few distress beacons; names and sources so that every row's text differs.
ShipMap synthetic_table(std::size_t n, std::uint32_t seed) {
    // The standard fixes the output of mt19937 for a given seed, and plain remainders are used
    // instead of library distributions, whose results may differ between implementations. The
    // order of the draws is part of the data: adding one changes every later row.
    std::mt19937 rng(seed);
    ShipMap map;
    map.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        Ship s;
        s.mmsi = 200'000'000 + static_cast<std::int64_t>(rng() % 700'000'000);
        s.lat = -80 + static_cast<double>(rng() % 16000) / 100;
        s.lon = -180 + static_cast<double>(rng() % 36000) / 100;
        switch (rng() % 10) {
            case 0: s.last_seen = T + static_cast<std::int64_t>(rng() % 100'000); break;  // future
            case 1: s.last_seen = T - 7 * 3'600'000 - static_cast<std::int64_t>(rng() % 3'600'000); break;  // old
            // Steps run from 0 to 399, so these ages reach 1,995,000 ms, a little over 33 minutes.
            // The 30-minute window used below therefore cuts through them, while the old rows
            // above, at 7 to 8 hours, fall outside a 6-hour window.
            default: s.last_seen = T - static_cast<std::int64_t>(rng() % 400) * 5'000;  // ties every 5 s
        }
        if (rng() % 50 == 0) {
            s.nav_status = 14;
            // The MMSI is replaced before it is used as the map key, so key and row agree.
            s.mmsi = 970'000'000 + static_cast<std::int64_t>(rng() % 1'000'000);
        }
        s.name = "S" + std::to_string(i);
        s.source = "live";
        // A repeated MMSI keeps its first row, so the table can end up slightly smaller than n.
        map.emplace(s.mmsi, std::move(s));
    }
    return map;
}

TEST(ShipBatchEquivalence, SameSelectionAsThePlainRules) {
    const ShipMap map = synthetic_table(30'000, 7);
    std::vector<std::string> tracked;
    for (const auto& [mmsi, s] : map) {
        if (tracked.size() < 6 && s.last_seen < T - 7 * 3'600'000) tracked.push_back(std::to_string(mmsi));  // old rows
    }
    // Zero means not found yet; generated MMSIs start at 200,000,000, so it cannot clash with a
    // real one.
    std::int64_t in_head = 0, old_one = 0;
    for (const auto& [mmsi, s] : map) {
        if (!in_head && s.last_seen == T) in_head = mmsi;
        if (!old_one && s.last_seen < T - 7 * 3'600'000) old_one = mmsi;
    }
    tracked.push_back(" +" + std::to_string(in_head) + " ");  // already in the head
    tracked.push_back(tracked.front());                        // twice
    tracked.push_back("not a number");
    tracked.push_back("123");  // no such row
    struct Case {
        std::uint64_t budget;
        std::int64_t window;
        bool filter;
        std::optional<std::int64_t> selected;
        std::optional<ViewBox> box;
    };
    // The budget of 250,000 exceeds the table, so only the window limits that case. Window 0
    // leaves live and future rows, selected 123 has no row, and the half-degree box gives a small
    // head before a large budget.
    const Case cases[] = {
        {2000, 21'600'000, false, std::nullopt, std::nullopt},
        {2000, 0, false, old_one, std::nullopt},
        {250'000, 21'600'000, false, in_head, std::nullopt},
        {5000, 21'600'000, false, old_one, ViewBox{-10, 30, 35, 70}},
        {2000, 1'800'000, false, std::nullopt, ViewBox{170, -170, -80, 80}},   // across the antimeridian
        {2000, 21'600'000, false, std::nullopt, ViewBox{-180, 180, -90, 90}},  // the box holds everything
        {25'000, 21'600'000, false, std::int64_t{123}, ViewBox{0, 0.5, 0, 0.5}},
        {2000, 21'600'000, true, old_one, ViewBox{-10, 30, 35, 70}},
        {2000, 0, true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto want = reference_batch(map, c.budget, T, c.window, c.filter, tracked, c.selected, c.box);
        const auto got = build_ships_batch(map, c.budget, T, c.window, c.filter, tracked, c.selected, c.box);
        // Stops at the first size mismatch, before the texts are built and compared.
        ASSERT_EQ(got.size(), want.size()) << "budget " << c.budget << " box " << c.box.has_value();
        EXPECT_TRUE(text(got) == text(want)) << "budget " << c.budget << " window " << c.window << " filter "
                                             << c.filter << " box " << c.box.has_value();
        // Run again without tracked ids or selection, so that a difference in the earlier stages
        // shows without the rows added by id.
        std::vector<Ship> no_tracked_want = reference_batch(map, c.budget, T, c.window, c.filter, {}, std::nullopt, c.box);
        EXPECT_TRUE(text(build_ships_batch(map, c.budget, T, c.window, c.filter, {}, std::nullopt, c.box)) ==
                    text(no_tracked_want));
    }
    EXPECT_EQ(text(build_ships_batch({}, 2000, T, 0, false, {}, std::nullopt, std::nullopt)), "[]");
}

TEST(ShipBatchEquivalence, RecentRowsAndTrackedOnlyBatch) {
    const ShipMap map = synthetic_table(5'000, 11);
    // Cap 0 must give an empty list, and 10,000 is more than the table can hold, so there only the
    // window decides. INT64_MAX as window admits every row.
    for (std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{4'000}, std::size_t{10'000}}) {
        for (std::int64_t window : {std::int64_t{0}, std::int64_t{21'600'000}, std::int64_t{INT64_MAX}}) {
            EXPECT_TRUE(text(collect_recent_ships(map, cap, T, window)) == text(reference_recent(map, cap, T, window)))
                << cap << " " << window;
        }
    }
}

}  // namespace
}  // namespace vx::ships
