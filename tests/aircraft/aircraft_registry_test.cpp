/*
 * Checks the store of aircraft: how a new report merges with a held record, how types are
 * remembered apart from the records, and what clearing and pruning remove. Most tests build
 * records with at or aged, upsert them and look at find, size or the log. Single upserts may take
 * the store past its ceiling, and prune brings it back, so the pruning tests fill first and prune
 * afterwards. A randomised test feeds the same data as reports and as records into two registries,
 * which must stay equal. Tests that depend on age pass in a FakeClock set to kNow.
 */
#include "aircraft/aircraft_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <span>
#include <tuple>

#include <boost/json.hpp>

#include <fmt/format.h>

#include "aircraft_fakes.hpp"

namespace vx::aircraft {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

// Takes the time in seconds, whereas aged takes an age in milliseconds. No time means the record
// carries none, which the merge and the pruning treat differently from an old time.
AircraftState at(std::string id, std::optional<double> time_pos, double lat = 1, double lon = 2) {
    AircraftState s;
    s.id = std::move(id);
    s.time_pos = time_pos;
    s.lat = lat;
    s.lon = lon;
    return s;
}

// An aircraft last heard age_ms before kNow.
AircraftState aged(std::string id, std::int64_t age) {
    return at(std::move(id), static_cast<double>(kNow - age) / 1000.0);
}

TEST(AircraftRegistry, MergeRules) {
    struct Case {
        const char* name;
        AircraftState stored;
        AircraftState incoming;
        std::function<void(const AircraftState&)> check;
    };
    // Takes the record by value and hands back the changed copy, so a case can set extra fields
    // inside the table's initialiser.
    auto with = [](AircraftState s, auto f) {
        f(s);
        return s;
    };
    // Position and descriptive fields follow separate rules. The position block is replaced as a
    // whole when the new time is equal or later, so a missing altitude wipes a held one. Without a
    // new time it is replaced just where the held time is missing, zero or negative. Descriptive
    // fields are taken whatever the time, but a missing one leaves the held value; the emergency
    // needs the emergency_none hint to be ended, as its absence alone says nothing.
    const Case cases[] = {
        {"equal time replaces the position block",
         with(at("a", 100.0, 1, 1), [](auto& s) { s.alt = 5000; }), at("a", 100.0, 7, 8),
         [](const auto& s) {
             EXPECT_EQ(s.lat, 7);
             EXPECT_EQ(s.alt, std::nullopt);  // absent values replace too
         }},
        {"older time keeps the position but takes descriptive fields",
         with(at("a", 100.0, 1, 1), [](auto& s) { s.squawk = "1200"; s.callsign = "OLD"; }),
         with(at("a", 99.0, 7, 8), [](auto& s) { s.squawk = "7700"; s.callsign = "NEW"; }),
         [](const auto& s) {
             EXPECT_EQ(s.lat, 1);
             EXPECT_EQ(s.squawk, "7700");
             EXPECT_EQ(s.callsign, "NEW");
         }},
        {"no time replaces a stored record without time", at("a", std::nullopt, 1, 1), at("a", std::nullopt, 7, 8),
         [](const auto& s) { EXPECT_EQ(s.lat, 7); }},
        {"no time replaces a stored time of 0", at("a", 0.0, 1, 1), at("a", std::nullopt, 7, 8),
         [](const auto& s) { EXPECT_EQ(s.lat, 7); }},
        {"no time replaces a negative stored time", at("a", -5.0, 1, 1), at("a", std::nullopt, 7, 8),
         [](const auto& s) { EXPECT_EQ(s.lat, 7); }},
        {"no time does not replace a positive stored time", at("a", 100.0, 1, 1), at("a", std::nullopt, 7, 8),
         [](const auto& s) { EXPECT_EQ(s.lat, 1); }},
        {"NaN never replaces", at("a", 100.0, 1, 1), at("a", std::nan(""), 7, 8),
         [](const auto& s) { EXPECT_EQ(s.lat, 1); }},
        {"a reported \"none\" ends the emergency an earlier report gave; a missing one keeps it",
         with(at("a", 100.0), [](auto& s) { s.emergency = "general"; }),
         with(at("a", 101.0), [](auto& s) { s.hints.emergency_none = true; }),
         [](const auto& s) { EXPECT_EQ(s.emergency, std::nullopt); }},
        {"a missing emergency keeps the held one",
         with(at("a", 100.0), [](auto& s) { s.emergency = "general"; }), at("a", 101.0),
         [](const auto& s) { EXPECT_EQ(s.emergency, "general"); }},
        {"a missing descriptive field keeps the stored one",
         with(at("a", 100.0), [](auto& s) { s.category = "A3"; s.nav_modes = std::vector<std::string>{"lnav"}; }),
         at("a", 101.0),
         [](const auto& s) {
             EXPECT_EQ(s.category, "A3");
             EXPECT_EQ(s.nav_modes, std::vector<std::string>{"lnav"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture quiet;
        AircraftRegistry reg;
        reg.upsert(c.stored);
        reg.upsert(c.incoming);
        ASSERT_EQ(reg.size(), 1u);
        c.check(*reg.find("a"));
    }
}

// Texts move between their room in the record and the heap as merges replace them, and survive
// the copies and moves of a growing registry.
TEST(AircraftRegistry, TextsInPlaceAndOverTheirRoomSurviveMergesAndGrowth) {
    // The first text fills its room exactly and the second is one byte too long, so the cases
    // cross the border between the two ways of holding a text in both directions.
    const std::string in_place(kHeldCallsignBytes, 'c');
    const std::string over(kHeldCallsignBytes + 1, 'C');
    const std::vector<std::string> few{"lnav", "vnav"};
    const std::vector<std::string> many(30, "approach");
    struct Case {
        const char* name;
        std::optional<std::string> stored, incoming, held;
        std::optional<std::vector<std::string>> stored_modes, incoming_modes, held_modes;
    };
    // An empty list of modes is a value and replaces the 30 held ones, while an absent list keeps
    // them. Mixing up the two would show in the last two rows.
    const Case cases[] = {
        {"in place, then over", in_place, over, over, few, many, many},
        {"over, then in place", over, in_place, in_place, many, few, few},
        {"over, then over again", over, over + "!", over + "!", many, std::vector<std::string>{}, std::vector<std::string>{}},
        {"over, then absent keeps it", over, std::nullopt, over, many, std::nullopt, many},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AircraftRegistry reg;
        auto first = at("a", 100.0);
        first.callsign = c.stored;
        first.nav_modes = c.stored_modes;
        reg.upsert(first);
        auto second = at("a", 101.0);
        second.callsign = c.incoming;
        second.nav_modes = c.incoming_modes;
        reg.upsert(second);
        EXPECT_EQ(reg.find("a")->callsign, c.held);
        EXPECT_EQ(reg.find("a")->nav_modes, c.held_modes);
    }

    // Enough aircraft to grow the table many times over, each with texts over their room.
    AircraftRegistry reg;
    std::vector<AircraftState> given;
    for (int i = 0; i < 3000; ++i) {
        auto s = at(fmt::format("{:06x}-with-a-long-tail-{}", i, i), 100.0 + i);
        s.callsign = fmt::format("{}-{}", over, i);
        s.source = std::string(kHeldWordBytes + 9, static_cast<char>('a' + i % 26));
        // The number of modes runs from 0 to 39. Each fortieth record has a list that is present
        // but empty, and it must come back as such, not as absent.
        s.nav_modes = std::vector<std::string>(i % 40, fmt::format("m{}", i));
        given.push_back(s);
    }
    // A copy goes into the batch, so that given stays untouched as the expected values whatever
    // the call does with its rows.
    auto batch = given;
    reg.upsert_batch(batch);
    ASSERT_EQ(reg.size(), given.size());
    for (const auto& s : given) ASSERT_EQ(*reg.find(s.id), s) << s.id;
    // Removing 2999 neighbours must leave the survivor's texts intact, both those in place and
    // those on the heap.
    reg.clear(TrackedSet::of({given[7].id}));
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(*reg.find(given[7].id), given[7]);
}

TEST(AircraftRegistry, TypeCacheFillsAndIsBounded) {
    AircraftRegistry reg;
    auto typed = at("abc", 100.0);
    typed.category = "A3";
    typed.ac_type = "B738";
    reg.upsert(typed);
    // A later record without types, for the same id, gets them from the cache.
    auto bare = at("abc", 101.0);
    reg.upsert(bare);
    EXPECT_EQ(reg.find("abc")->ac_type, "B738");

    // A stored entry with another category (restored rows bypass the cache) takes the cached one.
    AircraftRegistry reg2;
    auto cached = at("x", 100.0);
    cached.category = "A1";
    reg2.upsert(cached);
    // Clearing drops the records but leaves the type cache, so "x" is still known there as A1. The
    // restored row then brings B2 past the cache, and the next upsert, which has no category
    // itself, puts A1 back.
    reg2.clear(TrackedSet{});
    auto restored = at("x", 100.0);
    restored.category = "B2";
    reg2.insert_missing({restored});
    reg2.upsert(at("x", 101.0));
    EXPECT_EQ(reg2.find("x")->category, "A1");

    // A full cache takes no new key from the merge, but the photo path evicts one for its type.
    AircraftRegistry full;
    // Fills the cache to its limit with distinct ids, so that the next unknown id finds no room.
    for (std::size_t i = 0; i < kTypeCacheLimit; ++i) {
        auto s = at(fmt::format("{:06x}", i), 100.0);
        s.ac_type = "A320";
        full.upsert(std::move(s));
    }
    ASSERT_EQ(full.type_cache_size(), kTypeCacheLimit);
    auto newcomer = at("newone", 100.0);
    newcomer.ac_type = "B77W";
    // The refusal concerns the cache alone: the record itself still keeps the type it came with.
    full.upsert(newcomer);
    EXPECT_EQ(full.find("newone")->ac_type, "B77W");
    EXPECT_FALSE(full.cached_type("newone").has_value());
    // The id is trimmed and lowercased, the type trimmed and uppercased. The size stays at the
    // limit because one entry makes way for the new one. No aircraft "looked" has to be held for
    // its type to be cached.
    full.cache_type_from_lookup("  LOOKED ", " c172 ");
    EXPECT_EQ(full.type_cache_size(), kTypeCacheLimit);
    ASSERT_TRUE(full.cached_type("looked").has_value());
    EXPECT_EQ(full.cached_type("looked")->second, "C172");

    // The photo path sets a registry type only where none is held.
    full.cache_type_from_lookup("newone", "XXXX");
    EXPECT_EQ(full.find("newone")->ac_type, "B77W");
    full.upsert(at("untyped", 100.0));
    // The lookup reaches the held record through the normalised id, so "UNTYPED" fills in the type
    // of "untyped".
    full.cache_type_from_lookup("UNTYPED", "c25b");
    EXPECT_EQ(full.find("untyped")->ac_type, "C25B");
    full.cache_type_from_lookup(" ", "c25b");  // empty key: nothing
    EXPECT_FALSE(full.cached_type("").has_value());
}

TEST(AircraftRegistry, TrackedTestAndClear) {
    // The aircraft's id matches as it stands or in lower case, while the tracked ids are taken as
    // given. So a tracked "abc123" covers "ABC123", but a tracked "ABC123" does not cover
    // "abc123".
    const auto lower = TrackedSet::of({"abc123"});
    const auto upper = TrackedSet::of({"ABC123"});
    EXPECT_TRUE(is_tracked_aircraft(lower, "abc123"));
    EXPECT_TRUE(is_tracked_aircraft(lower, "ABC123"));
    EXPECT_TRUE(is_tracked_aircraft(upper, "ABC123"));
    EXPECT_FALSE(is_tracked_aircraft(upper, "abc123"));
    EXPECT_FALSE(is_tracked_aircraft(TrackedSet{}, "abc123"));

    struct Case {
        TrackedSet tracked;
        std::size_t kept;
        const char* line;
    };
    // "ABC123" and "abc123" are two separate entries, and a tracked "abc123" keeps both. Clearing
    // does not share the exact match tested above: a tracked "ABC123" keeps neither. The log line
    // names the kept count whenever the tracked set has ids, even at 0, and leaves it out for an
    // empty set.
    const Case cases[] = {
        {lower, 2, "[aircraft] state cleared (1 entries dropped, 2 kept for an active recording)"},
        {upper, 0, "[aircraft] state cleared (3 entries dropped, 0 kept for an active recording)"},
        {TrackedSet{}, 0, "[aircraft] state cleared (3 entries dropped)"},
    };
    for (const auto& c : cases) {
        testing::LogCapture log;
        AircraftRegistry reg;
        reg.upsert(at("ABC123", 1.0));
        reg.upsert(at("abc123", 1.0));
        reg.upsert(at("other", 1.0));
        reg.clear(c.tracked);
        EXPECT_EQ(reg.size(), c.kept);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
}

TEST(AircraftRegistry, PruneRetentionFollowsTheWindowWithinItsBounds) {
    struct Case {
        std::int64_t window;
        std::int64_t age;
        bool kept;
    };
    constexpr std::int64_t day = 86'400'000;
    // Retention is the window, but at least one hour and at most 1096 days. A window of 0 keeps an
    // age of 3'600'000 ms and drops 3'600'001; five years are cut down to 1096 days. The limit
    // itself is still kept.
    const Case cases[] = {
        {0, 3'600'000, true},
        {0, 3'600'001, false},
        {2 * day, 2 * day, true},
        {2 * day, 2 * day + 1, false},
        {5 * 365 * day, 1096 * day, true},
        {5 * 365 * day, 1096 * day + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("window {} age {}", c.window, c.age));
        FakeClock clock(kNow);
        AircraftRegistry reg(clock);
        reg.set_window_ms(c.window);
        reg.upsert(aged("a", c.age));
        // At 2000 days this one is past even the upper bound, so just its being tracked can save
        // it. The timeless one has no age to judge and stays as well.
        reg.upsert(aged("tracked", 2000 * day));
        reg.upsert(at("timeless", std::nullopt));
        reg.prune(TrackedSet::of({"tracked"}));
        EXPECT_EQ(reg.find("a").has_value(), c.kept);
        EXPECT_TRUE(reg.find("tracked").has_value());
        EXPECT_TRUE(reg.find("timeless").has_value());
    }
}

TEST(AircraftRegistry, PruneEvictsTheOldestOverTheCeiling) {
    constexpr std::size_t ceiling = 100;
    FakeClock clock(kNow);
    testing::LogCapture log;
    AircraftRegistry reg(clock, ceiling);
    for (std::size_t i = 0; i < ceiling; ++i) reg.upsert(aged(fmt::format("{:06x}", i), 1000));
    reg.prune(TrackedSet{});
    // A store exactly at its ceiling is left alone and logs nothing. The same capture serves the
    // second half, whose comparison expects a single line in all.
    EXPECT_EQ(reg.size(), ceiling);
    EXPECT_TRUE(log.lines().empty());

    // One over: an entry without time sorts as age 0, so the oldest timed one goes; the stale one
    // is dropped by the retention first and counted in the line.
    AircraftRegistry over(clock, ceiling);
    for (std::size_t i = 0; i < ceiling - 1; ++i) over.upsert(aged(fmt::format("{:06x}", i), 1000));
    over.upsert(at("timeless", std::nullopt));
    over.upsert(aged("oldest", 2000));
    over.upsert(aged("stale", 2 * 3'600'000));
    // 99 ordinary entries and three special ones make 102. Retention takes "stale", two hours old,
    // which leaves 101, so one eviction is enough to reach 100. Of the timed entries "oldest" is
    // 2000 ms old and the others 1000.
    ASSERT_EQ(over.size(), ceiling + 2);
    over.prune(TrackedSet{});
    EXPECT_EQ(over.size(), ceiling);
    EXPECT_FALSE(over.find("oldest").has_value());
    EXPECT_TRUE(over.find("timeless").has_value());
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[aircraft] 1 past the retention window, 1 evicted over the 100 "
                                       "in-memory ceiling (100 of 102 remaining; evicted rows stay in "
                                       "aircraft-lastseen.json)"});
}

TEST(AircraftRegistry, PruneNeverEvictsTrackedAircraft) {
    FakeClock clock(kNow);
    testing::LogCapture log;
    AircraftRegistry reg(clock, 120);
    std::vector<std::string> tracked;
    for (std::size_t i = 0; i < 130; ++i) {
        std::string id = fmt::format("{:06x}", i);
        // 125 of the 130 are tracked, which is more than the ceiling of 120. Ten would have to go
        // but just the five untracked ones can, so the store ends at 125, above its ceiling.
        if (i < 125) tracked.push_back(id);
        reg.upsert(aged(std::move(id), 1000 + static_cast<std::int64_t>(i)));
    }
    reg.prune(TrackedSet::of(tracked));
    EXPECT_EQ(reg.size(), 125u);
    EXPECT_FALSE(reg.find(fmt::format("{:06x}", 129)).has_value());
    EXPECT_EQ(log.matching("5 evicted").size(), 1u);
}

// Every held entry and type-cache entry, for comparing two registries whole.
std::vector<std::pair<AircraftState, std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>>>
contents(const AircraftRegistry& reg, const std::vector<std::string>& ids) {
    std::vector<std::pair<AircraftState, std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>>> out;
    // The records are copied out inside the callback, so the result no longer depends on the map.
    // Two registries may walk equal contents in a different order, hence the sort by id
    // afterwards.
    reg.read([&](const AircraftMap& map) {
        for (const auto& [id, held] : map) {
            AircraftState s = held.to_state(id);
            // A NaN time is held as it came, but never equals itself.
            if (s.time_pos && std::isnan(*s.time_pos)) s.time_pos = -12345.0;
            out.emplace_back(std::move(s), std::nullopt);
        }
    });
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first.id < b.first.id; });
    for (const auto& id : ids) {
        // Cache entries follow the records under a "type:" id, in the order of ids. An id unknown
        // to the cache still gets a row, with an empty second part, so a type cached in one
        // registry alone shows as a difference.
        AircraftState marker;
        marker.id = "type:" + id;
        out.emplace_back(marker, reg.cached_type(id));
    }
    return out;
}

// Reports by view merge as the records they stand for: batches of every size across the look-up
// blocks, an id again within one batch (added, then merged into), positions older, newer, equal,
// without time and NaN, texts present, absent and too long to be held in place, categories and
// types learnt and filled from the type cache, and new ids refused over max_new and the ceiling.
TEST(AircraftRegistry, ReportsMergeAsTheirRecords) {
    // The fixed seed makes each run draw the same reports, so a failing round can be repeated.
    std::mt19937_64 rng(5);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    std::vector<std::string> ids;
    for (int i = 0; i < 60; ++i) ids.push_back(i % 7 == 0 ? fmt::format("flr:dd{:04x}", i) : fmt::format("{:06x}", i));
    const std::vector<std::string> texts{"DLH4AB", "Germany", "United States of America", "B1", "A320", "OGN/FLARM", "x"};
    const double times[] = {100, 101, 99, 100, std::nan(""), 0, -1};
    // A deque does not move its elements when it grows at the end. In a vector, growth would move
    // the strings and could leave the views of earlier reports pointing at freed memory.
    std::deque<std::string> held_texts;  // what the reports' views point into
    const auto text = [&]() -> std::optional<std::string_view> {
        if (pick(3) == 0) return std::nullopt;
        return std::string_view(held_texts.emplace_back(texts[pick(texts.size())]));
    };
    FakeClock clock(kNow);
    // The ceiling of 45 lies between the 30 ids used in the first 20 rounds and the 60 used later.
    // Early refusals can thus come from max_new alone, and the ceiling can come into play in the
    // second half.
    AircraftRegistry by_report(clock, 45), by_record(clock, 45);
    std::size_t refused = 0;
    for (int round = 0; round < 40; ++round) {
        std::vector<AircraftReport> reports(pick(50));
        for (auto& r : reports) {
            r.id = ids[pick(round < 20 ? 30 : ids.size())];
            r.callsign = text();
            r.origin = text();
            // Two draws decide here: a half chance of trying, then two in three for a text, so
            // about a third of the reports carry a category. The rest exercise filling from the
            // cache.
            r.category = pick(2) ? text() : std::nullopt;
            r.ac_type = pick(2) ? text() : std::nullopt;
            r.source = text();
            if (pick(4)) r.time_pos = times[pick(std::size(times))];
            r.lat = static_cast<double>(pick(90));
            r.lon = static_cast<double>(pick(180));
            if (pick(2)) r.alt = static_cast<double>(pick(10000));
            if (pick(2)) r.vel = 1.5;
            if (pick(2)) r.hdg = 90.0;
            if (pick(2)) r.v_rate = -2.0;
            r.on_ground = pick(2);
        }
        std::vector<AircraftState> records;
        // The records are made before either registry merges, so both sides start from the same
        // values.
        for (const auto& r : reports) records.push_back(r.to_state());
        SCOPED_TRACE(round);
        // Every fifth round merges one at a time, a path that does not refuse new ids at the
        // ceiling. In the other rounds the two batch calls must also agree on what they merged,
        // added and refused.
        if (round % 5 == 4) {
            for (const auto& r : reports) by_report.upsert(r);
            for (const auto& s : records) by_record.upsert(s);
        } else {
            const std::size_t max_new = round % 3 == 0 ? 2 : SIZE_MAX;
            const auto a = by_report.upsert_batch(std::span<const AircraftReport>(reports), max_new);
            const auto b = by_record.upsert_batch(records, max_new);
            EXPECT_EQ(std::tie(a.merged, a.added, a.refused), std::tie(b.merged, b.added, b.refused));
            refused += a.refused;
        }
        const auto a = contents(by_report, ids), b = contents(by_record, ids);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            ASSERT_EQ(a[i].first, b[i].first) << boost::json::serialize(boost::json::value_from(a[i].first)) << "\n"
                                              << boost::json::serialize(boost::json::value_from(b[i].first));
            ASSERT_EQ(a[i].second, b[i].second) << a[i].first.id;
        }
    }
    // Guards the test itself: if no id had been refused and the ceiling never passed, the equal
    // results would say nothing about those paths.
    EXPECT_GT(refused, 0u) << "new ids were refused";
    EXPECT_GT(by_report.size(), 45u) << "single upserts pass the ceiling";
}

// Ids are compared in line by words that may overlap: every length to past the longest id held
// in place, a difference at each byte, and ids that differ only in their length.
TEST(AircraftRegistry, IdsCompareByteForByte) {
    const AircraftKeyEqual eq;
    FakeClock clock(kNow);
    AircraftRegistry reg(clock);
    for (std::size_t n = 0; n <= 26; ++n) {
        std::string a(n, ' ');
        for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + i % 26);
        const std::string same = a;
        EXPECT_TRUE(eq(a, same)) << n;
        EXPECT_FALSE(eq(a, a + 'a')) << n;
        for (std::size_t i = 0; i < n; ++i) {
            std::string b = a;
            // Flips the lowest bit, the smallest change a byte can have: 'a', 0x61, becomes 0x60.
            // Trying each position in both argument orders would expose a word comparison that
            // skips a byte.
            b[i] = static_cast<char>(b[i] ^ 0x01);
            EXPECT_FALSE(eq(a, b)) << n << " differing at " << i;
            EXPECT_FALSE(eq(b, a)) << n << " differing at " << i;
        }
        // Each id is the beginning of the next longer one, so the store holds 26 ids that differ
        // in length alone. The empty id is compared above but not stored.
        if (n > 0) reg.upsert(at(a, 1.0));
    }
    for (std::size_t n = 1; n <= 26; ++n) {
        std::string a(n, ' ');
        for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + i % 26);
        EXPECT_TRUE(reg.find(a)) << a;
        // Same length and a different last byte, so the look-up must miss. The loop starts at 1
        // because back() on an empty string is undefined.
        a.back() = '!';
        EXPECT_FALSE(reg.find(a)) << a;
    }
}

// A report's empty text is there, as a record's empty string is: it replaces the held text, where
// an absent one leaves it.
TEST(AircraftRegistry, AReportsEmptyTextIsThere) {
    FakeClock clock(kNow);
    AircraftRegistry by_report(clock), by_record(clock);
    AircraftReport r;
    r.id = "abc123";
    r.lat = 1;
    r.lon = 2;
    r.callsign = std::string_view("DLH1");
    r.origin = std::string_view("Germany");
    by_report.upsert(r);
    by_record.upsert(r.to_state());
    // A default string_view has a null pointer and length 0, yet the optional around it is set.
    // Presence must therefore be read from the optional, not from the pointer or the length.
    r.callsign = std::string_view();
    r.origin = std::nullopt;
    EXPECT_TRUE(r.callsign.has_value());
    EXPECT_EQ(r.to_state().callsign, std::optional<std::string>(""));
    by_report.upsert(r);
    by_record.upsert(r.to_state());
    ASSERT_TRUE(by_report.find("abc123"));
    // Compares the whole records, so the report path must also treat position and missing time as
    // the record path does.
    EXPECT_EQ(by_report.find("abc123"), by_record.find("abc123"));
    EXPECT_EQ(by_report.find("abc123")->callsign, std::optional<std::string>(""));
    EXPECT_EQ(by_report.find("abc123")->origin, std::optional<std::string>("Germany"));
}

TEST(AircraftRegistry, RefreshCandidates) {
    AircraftRegistry reg;
    reg.upsert(aged("abc123", 10'000));
    reg.upsert(at("fresh", std::nullopt));
    // The id is trimmed and lowercased before the look-up, and an age equal to the limit is
    // enough: 10'000 ms passes at 10'000 but not at 10'001. An aircraft that is not held is a
    // candidate, whereas a blank id is not, even with a limit of 0.
    EXPECT_TRUE(reg.tracked_refresh_candidate("  ABC123 ", kNow, 10'000));
    EXPECT_FALSE(reg.tracked_refresh_candidate("abc123", kNow, 10'001));
    EXPECT_TRUE(reg.tracked_refresh_candidate("absent", kNow, 10'000));
    EXPECT_FALSE(reg.tracked_refresh_candidate("   ", kNow, 0));
    // No time counts as age 0, so this record is too new for a limit of 1 ms and due at 0.
    EXPECT_FALSE(reg.tracked_refresh_candidate("fresh", kNow, 1));
    EXPECT_TRUE(reg.tracked_refresh_candidate("fresh", kNow, 0));
}

}  // namespace
}  // namespace vx::aircraft
