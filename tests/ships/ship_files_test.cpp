// The two ships files on disk: ships-lastknown.json and ais-static-cache.json round trips, the
// store kept whole when its replacement cannot be moved in, the row and entry caps at one over,
// unparsable stores set aside, and cache stamps read in seconds or milliseconds.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/atomic_file.hpp"
#include "core/core_test_support.hpp"
#include "ships/last_known.hpp"
#include "ships/ships_start.hpp"
#include "ships/ships_tasks.hpp"
#include "ships/static_cache.hpp"
#include "support/log_capture.hpp"

namespace vx::ships {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::read_text;
using test::write_text;

constexpr std::int64_t T = 1'700'000'000'000;

Ship row(std::int64_t mmsi, std::int64_t seen) {
    Ship s;
    s.mmsi = mmsi;
    // Distinct positions, each well inside the globe, so no row trips the gate.
    s.lat = 10 + static_cast<double>(mmsi % 600) / 10;
    s.lon = -170 + static_cast<double>(mmsi % 3000) / 10;
    s.last_seen = seen;
    s.source = "live";
    return s;
}

// Every test starts without a pending skip left by another test's unparsable store.
struct ShipFiles : ::testing::Test {
    void SetUp() override { skip_next_lastknown_save().store(false); }
    TempDir dir;
    FakeClock clock{T};
};

TEST_F(ShipFiles, LastKnownRoundTripMergesWithDisk) {
    Ship full = row(211000001, T - 1000);
    full.name = "NORDIC \"STAR\"";
    full.type = 70;
    full.sog = 12.5;
    full.cog = 181.2;
    full.hdg = 180;
    full.destination = "HAMBURG";
    full.eta = "05-14 08:30 UTC";
    full.imo = 9321483;
    full.callsign = "DABC";
    full.length_m = 180;
    full.beam_m = 28;
    full.draft_m = 9.4;
    full.nav_status = 0;
    full.rate_of_turn = -2.5;
    full.pos_accuracy = true;
    ShipMap held{{full.mmsi, full}, {211000002, row(211000002, T - 2000)}};
    auto written = save_last_known(dir.path(), held, T, clock);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, 2u);
    const std::string text = read_text(dir.path() / kLastKnownFileName);
    EXPECT_EQ(text.rfind("{\"savedAt\":1700000000000,\"ships\":[", 0), 0u) << text;
    EXPECT_EQ(text.find(' ', text.find("]}")), std::string::npos);

    ShipMap back = load_last_known(dir.path() / kLastKnownFileName, T, kLastKnownSaveRetentionMs, clock);
    ASSERT_EQ(back.size(), 2u);
    const Ship& b = back.at(full.mmsi);
    EXPECT_EQ(b.name, full.name);
    EXPECT_EQ(b.type, full.type);
    EXPECT_EQ(b.sog, full.sog);
    EXPECT_EQ(b.cog, full.cog);
    EXPECT_EQ(b.hdg, full.hdg);
    EXPECT_EQ(b.destination, full.destination);
    EXPECT_EQ(b.eta, full.eta);
    EXPECT_EQ(b.imo, full.imo);
    EXPECT_EQ(b.callsign, full.callsign);
    EXPECT_EQ(b.length_m, full.length_m);
    EXPECT_EQ(b.beam_m, full.beam_m);
    EXPECT_EQ(b.draft_m, full.draft_m);
    EXPECT_EQ(b.nav_status, full.nav_status);
    EXPECT_EQ(b.rate_of_turn, full.rate_of_turn);
    EXPECT_EQ(b.pos_accuracy, full.pos_accuracy);
    EXPECT_EQ(b.lat, full.lat);
    EXPECT_EQ(b.lon, full.lon);
    EXPECT_EQ(b.last_seen, full.last_seen);
    EXPECT_EQ(b.source, full.source);

    // The file is shared history: a second save keeps the disk rows it does not hold, an equal
    // time goes to memory, an older held row loses to the disk row.
    Ship same_time = row(211000001, T - 1000);
    same_time.name = "HELD";
    Ship older = row(211000002, T - 5000);
    ShipMap second{{same_time.mmsi, same_time}, {older.mmsi, older}, {211000003, row(211000003, T)}};
    written = save_last_known(dir.path(), second, T, clock);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, 3u);
    back = load_last_known(dir.path() / kLastKnownFileName, T, kLastKnownSaveRetentionMs, clock);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back.at(211000001).name, "HELD");
    EXPECT_EQ(back.at(211000002).last_seen, T - 2000);
    EXPECT_FALSE(fs::exists(dir.path() / fmt::format("ships-lastknown.json.tmp{}", ::getpid())));
}

TEST_F(ShipFiles, LastKnownSaveTakesTheTableInOneRead) {
    // The store holds 1,000 ships older than the table's rows; right after each read of the table
    // the switch goes off and clears it. Every ship still reaches the disk with its held row, and
    // a stored row newer than the held one still wins.
    ShipMap before;
    for (std::int64_t m = 1; m <= 1000; ++m) before.emplace(211000000 + m, row(211000000 + m, T - 9000));
    before.at(211000001) = row(211000001, T - 500);
    ASSERT_TRUE(save_last_known(dir.path(), before, T, clock));
    ShipMap table;
    for (std::int64_t m = 1; m <= 1000; ++m) table.emplace(211000000 + m, row(211000000 + m, T - 3000));
    table.emplace(211001001, row(211001001, T));
    int reads = 0;
    const HeldShipsReader reader = [&](const std::function<void(const ShipMap&)>& use) {
        ++reads;
        use(table);
        table.clear();
    };
    auto written = save_last_known(dir.path(), reader, T, clock);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(*written, 1001u);
    ShipMap back = load_last_known(dir.path() / kLastKnownFileName, T, kLastKnownSaveRetentionMs, clock);
    ASSERT_EQ(back.size(), 1001u);
    EXPECT_EQ(back.at(211000001).last_seen, T - 500) << "the stored row is newer than the held one";
    EXPECT_EQ(back.at(211000002).last_seen, T - 3000);
    EXPECT_EQ(back.at(211001001).last_seen, T);
}

TEST_F(ShipFiles, LastKnownKeepsTheNewestRowsAtOneOverTheCeiling) {
    // 500,001 rows: the two oldest share a time, so exactly the smaller MMSI of them goes.
    ShipMap held;
    held.reserve(kLastKnownRowCeiling + 1);
    for (std::int64_t m = 1; m <= static_cast<std::int64_t>(kLastKnownRowCeiling) + 1; ++m) {
        held.emplace(m, row(m, m == 3 || m == 7 ? T - 60'000 : T - 1000));
    }
    auto written = save_last_known(dir.path(), held, T, clock);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, kLastKnownRowCeiling);
    auto rows = parse_last_known_text(read_text(dir.path() / kLastKnownFileName));
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), kLastKnownRowCeiling);
    const auto has = [&](std::int64_t m) {
        return std::any_of(rows->begin(), rows->end(), [m](const Ship& s) { return s.mmsi == m; });
    };
    EXPECT_FALSE(has(3));
    EXPECT_TRUE(has(7));
    EXPECT_TRUE(has(static_cast<std::int64_t>(kLastKnownRowCeiling) + 1));
}

TEST_F(ShipFiles, ReplacementNeverDeletesTheStore) {
    // A folder in the target's place makes both renames fail, as a store held open elsewhere
    // would: the store stays, a written temporary file stays for inspection, an empty one goes.
    const fs::path target = dir.path() / "store.json";
    for (const bool empty_tmp : {false, true}) {
        SCOPED_TRACE(empty_tmp ? "empty temporary file" : "written temporary file");
        fs::create_directories(target);
        const fs::path tmp = dir.path() / "store.json.tmp1";
        write_text(tmp, empty_tmp ? "" : "{\"savedAt\":1,\"ships\":[]}");
        auto r = replace_file(tmp, target);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("cannot move"), std::string::npos) << r.error();
        EXPECT_TRUE(fs::is_directory(target));
        EXPECT_EQ(fs::exists(tmp), !empty_tmp);
        fs::remove(tmp);
    }

    // The same through the save: the error comes back and nothing is put in the store's place.
    fs::create_directories(dir.path() / kLastKnownFileName);
    auto saved = save_last_known(dir.path(), ShipMap{{211000001, row(211000001, T)}}, T, clock);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(fs::is_directory(dir.path() / kLastKnownFileName));

    // The static cache reports the failed write instead of its "saved" line.
    fs::create_directories(dir.path() / kStaticCacheFileName);
    test::LogCapture logs;
    StaticMap statics{{211000001, ShipStatic{.name = "A"}}};
    persist_ships_job(dir.path(), statics, {}, 0, false, clock);
    EXPECT_TRUE(logs.matching("saved ship static cache").empty()) << logs.all();
    EXPECT_EQ(logs.matching("could NOT save ship static cache (1 entries): ").size(), 1u) << logs.all();
    EXPECT_TRUE(fs::is_directory(dir.path() / kStaticCacheFileName));
}

TEST_F(ShipFiles, UnparsableStoreIsSetAsideAndTheNextSaveSkipped) {
    const fs::path store = dir.path() / kLastKnownFileName;
    // A fractional lastSeen makes the whole file unreadable.
    const std::string bad = R"({"savedAt":1,"ships":[{"mmsi":211000001,"lat":54,"lon":10,"lastSeen":1.5}]})";
    write_text(store, bad);
    test::LogCapture logs;
    EXPECT_TRUE(load_last_known(store, T, kLastKnownSaveRetentionMs, clock).empty());
    const fs::path aside = dir.path() / fmt::format("ships-lastknown.corrupt-{}", clock.unix_s());
    EXPECT_EQ(read_text(aside), bad);
    EXPECT_FALSE(fs::exists(store));
    EXPECT_EQ(logs.matching("could NOT be parsed").size(), 1u) << logs.all();
    EXPECT_NE(logs.all().find("kept as " + aside.string() + " and skipping the next save"), std::string::npos);

    const ShipMap held{{211000002, row(211000002, T)}};
    auto first = save_last_known(dir.path(), held, T, clock);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 0u);
    EXPECT_FALSE(fs::exists(store));
    EXPECT_EQ(logs.matching("skipping this last-known save").size(), 1u);
    auto second = save_last_known(dir.path(), held, T, clock);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 1u);

    // When it cannot be moved aside it stays in place and no save overwrites it.
    write_text(store, bad);
    fs::remove(aside);
    fs::create_directories(aside);
    write_text(aside / "keep", "x");
    for (int i = 0; i < 2; ++i) {
        auto r = save_last_known(dir.path(), held, T, clock);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, 0u);
        EXPECT_EQ(read_text(store), bad);
    }
    EXPECT_EQ(logs.matching("AND could not be renamed aside").size(), 2u) << logs.all();
}

TEST_F(ShipFiles, StaticCacheRoundTripAndStampUnits) {
    StaticMap map;
    map[211000001] = ShipStatic{.name = "NORDIC \u00c5",
                                .type = 70,
                                .destination = "NLRTM",
                                .eta = "05-14 08:30 UTC",
                                .imo = 9321483,
                                .callsign = "DABC",
                                .length_m = 180,
                                .beam_m = 28,
                                .draft_m = 9.4,
                                .last_seen = T};
    map[211000002] = ShipStatic{.type = 30, .last_seen = 0};
    ASSERT_TRUE(save_static_cache(dir.path(), map));
    auto back = parse_static_cache_text(read_text(dir.path() / kStaticCacheFileName));
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->size(), 2u);
    const ShipStatic& a = back->at(211000001);
    EXPECT_EQ(a.name, "NORDIC \u00c5");
    EXPECT_EQ(a.type, 70);
    EXPECT_EQ(a.destination, "NLRTM");
    EXPECT_EQ(a.eta, "05-14 08:30 UTC");
    EXPECT_EQ(a.imo, 9321483);
    EXPECT_EQ(a.callsign, "DABC");
    EXPECT_EQ(a.length_m, 180);
    EXPECT_EQ(a.beam_m, 28);
    EXPECT_EQ(a.draft_m, 9.4);
    EXPECT_EQ(a.last_seen, T);
    EXPECT_FALSE(back->at(211000002).name);
    EXPECT_EQ(back->at(211000002).last_seen, 0);
    // Only the cache itself is left in the folder: the write went through a temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);

    // Files written before stamps were milliseconds carry seconds: below 10^11 they are seconds.
    const struct {
        const char* stamp;
        std::int64_t ms;
    } stamps[] = {
        {"absent", 0},
        {"0", 0},
        {"1", 1000},
        {"1700000000", 1'700'000'000'000},
        {"99999999999", 99'999'999'999'000},
        {"100000000000", 100'000'000'000},
        {"1700000000123", 1'700'000'000'123},
    };
    for (const auto& s : stamps) {
        SCOPED_TRACE(s.stamp);
        const std::string member = std::string_view(s.stamp) == "absent" ? "" : fmt::format(",\"last_seen\":{}", s.stamp);
        auto parsed = parse_static_cache_text(fmt::format(R"({{"5":{{"name":"X"{}}}}})", member));
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->at(5).last_seen, s.ms);
    }

    // Unreadable caches, each with the fault it names.
    const struct {
        const char* text;
        const char* fault;
    } bad[] = {
        {R"({"x":{}})", "key \"x\" is not an MMSI"},
        {R"({"5":{"type":"70"}})", "5: type: expected an integer"},
        {R"({"5":{"last_seen":1.5}})", "5: last_seen: expected an integer"},
        {R"({"5":{"imo":18446744073709551615}})", "5: imo: expected an integer"},
        {R"({"5":{"name":7}})", "5: name: expected a string"},
        {R"({"5":{"callsign":{"a":1}}})", "5: callsign: expected a string"},
        {R"({"5":{"draft_m":"9"}})", "5: draft_m: expected a number"},
        {R"({"5":{"eta":true}})", "5: eta: expected a string"},
        {R"({"5":[]})", "5: expected an object"},
        {R"({"5":"x"})", "5: expected an object"},
        {R"([])", "expected an object of MMSIs"},
        {R"(null)", "expected an object of MMSIs"},
        {"{", "at offset"},
        {R"({"5":{}} x)", "at offset"},
    };
    // The file is read in pieces as the text is read whole, wherever a piece ends.
    const fs::path file = dir.path() / "cache.json";
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        auto r = parse_static_cache_text(b.text);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(b.fault), std::string::npos) << r.error();
        write_text(file, b.text);
        for (const std::size_t piece : {1u, 3u, 7u, 4096u}) {
            auto from_file = load_static_cache(file, piece);
            ASSERT_FALSE(from_file) << piece;
            EXPECT_EQ(from_file.error(), r.error()) << piece;
        }
    }

    // Readable ones: null for absent, members it does not know skipped whatever they hold, a
    // later entry for the same MMSI in place of the earlier, numbers of every kind for the draft.
    auto good = parse_static_cache_text(
        R"({"5":{"name":null,"type":null,"draft_m":7,"extra":{"deep":[1,{"x":"y"}]},"flags":[true]},)"
        R"("6":{"name":"A"},"6":{"name":"B","draft_m":1e1,"last_seen":null},"7":{"draft_m":18446744073709551615}})");
    ASSERT_TRUE(good) << good.error();
    ASSERT_EQ(good->size(), 3u);
    EXPECT_FALSE(good->at(5).name);
    EXPECT_FALSE(good->at(5).type);
    EXPECT_EQ(good->at(5).draft_m, 7.0);
    EXPECT_EQ(good->at(6).name, "B");
    EXPECT_EQ(good->at(6).draft_m, 10.0);
    EXPECT_EQ(good->at(6).last_seen, 0);
    EXPECT_EQ(good->at(7).draft_m, 18446744073709551615.0);
    const std::string good_text = R"({"5":{"name":"NORDIC \u00c5","draft_m":7.5},"6":{"type":70}} )" "\n";
    write_text(file, good_text);
    for (const std::size_t piece : {1u, 2u, 5u, 4096u}) {
        auto from_file = load_static_cache(file, piece);
        ASSERT_TRUE(from_file) << from_file.error();
        EXPECT_EQ(static_cache_text(*from_file), static_cache_text(*parse_static_cache_text(good_text))) << piece;
    }
    auto empty = parse_static_cache_text("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST_F(ShipFiles, StaticsMergeKeepsTheNewerEntryWhicheverMapIsLarger) {
    // The seed's entries have no stamp; the user's newer one wins, an equal stamp goes to the seed.
    const auto entry = [](const char* name, std::int64_t seen) { return ShipStatic{.name = name, .last_seen = seen}; };
    StaticMap seed{{1, entry("seed 1", 0)}, {2, entry("seed 2", T)}, {3, entry("seed 3", 0)}};
    StaticMap user{{1, entry("user 1", T)}, {2, entry("user 2", T)}, {4, entry("user 4", T)}};
    const std::map<std::int64_t, std::string> expected{{1, "user 1"}, {2, "seed 2"}, {3, "seed 3"}, {4, "user 4"}};
    for (const int extra_user : {0, 5}) {
        SCOPED_TRACE(extra_user ? "the user cache larger" : "the seed larger or equal");
        StaticMap u = user;
        for (int i = 0; i < extra_user; ++i) u.emplace(100 + i, entry("more", T));
        StaticMap s = seed;
        if (!extra_user) s.emplace(99, entry("seed 99", 0));
        const StaticMap merged = merge_statics(std::move(s), std::move(u));
        for (const auto& [mmsi, name] : expected) EXPECT_EQ(merged.at(mmsi).name, name) << mmsi;
        EXPECT_EQ(merged.size(), expected.size() + static_cast<std::size_t>(extra_user) + (extra_user ? 0u : 1u));
    }
}

TEST_F(ShipFiles, RestoreAddsTheStoredRowsTheTableLacksUpToTheCeiling) {
    // Either way round (a table smaller than what the file gave, whose rows move into the loaded
    // map, or a larger one the rows are added to) the table keeps its own rows and gains the
    // others, in the loaded order, until it holds the ceiling.
    struct Case {
        int table_rows;  // besides the one the file holds too
        std::size_t ceiling;
        std::size_t accepted;
    };
    for (const Case c : {Case{1, kShipTableCeiling, 3}, Case{6, kShipTableCeiling, 3}, Case{1, 4, 2}, Case{6, 9, 2},
                         Case{1, 2, 0}}) {
        SCOPED_TRACE(fmt::format("{} rows held, ceiling {}", c.table_rows + 1, c.ceiling));
        ShipTable table;
        for (int i = 0; i < c.table_rows; ++i) table.map.emplace(211000100 + i, row(211000100 + i, T));
        Ship own = row(211000001, T);
        own.name = "HELD";
        table.map.emplace(own.mmsi, own);
        ShipMap loaded;
        for (std::int64_t m = 211000001; m <= 211000004; ++m) loaded.emplace(m, row(m, T - 60'000));
        EXPECT_EQ(restore_rows(table, std::move(loaded), clock, c.ceiling), c.accepted);
        EXPECT_EQ(table.map.size(), static_cast<std::size_t>(c.table_rows) + 1 + c.accepted);
        EXPECT_EQ(table.map.at(211000001).name, "HELD");
        EXPECT_EQ(table.map.at(211000001).last_seen, T);
        for (std::int64_t m = 211000002; m <= 211000004; ++m)
            EXPECT_EQ(table.map.contains(m), m - 211000002 < static_cast<std::int64_t>(c.accepted)) << m;
        EXPECT_TRUE(table.map.contains(211000100));
    }
}

TEST_F(ShipFiles, StaticCapEvictsTheLongestUnseenAtOneOver) {
    StaticMap map;
    map.reserve(kStaticCacheCap + 1);
    // The oldest pair shares a stamp; one entry was stamped in seconds by an older file and
    // read back as milliseconds, so it is not evicted ahead of the millisecond entries.
    for (std::int64_t m = 1; m <= static_cast<std::int64_t>(kStaticCacheCap); ++m) map[m].last_seen = T;
    map[3].last_seen = T - 60'000;
    map[7].last_seen = T - 60'000;
    auto from_seconds = parse_static_cache_text(fmt::format(R"({{"{}":{{"last_seen":{}}}}})", kStaticCacheCap + 1, T / 1000));
    ASSERT_TRUE(from_seconds);
    map.insert(from_seconds->begin(), from_seconds->end());
    ASSERT_EQ(map.size(), kStaticCacheCap + 1);
    EXPECT_EQ(evict_oldest_statics(map), 1u);
    EXPECT_EQ(map.size(), kStaticCacheCap);
    EXPECT_FALSE(map.contains(3));
    EXPECT_TRUE(map.contains(7));
    EXPECT_TRUE(map.contains(static_cast<std::int64_t>(kStaticCacheCap) + 1));
    EXPECT_EQ(evict_oldest_statics(map), 0u);
    EXPECT_EQ(map.size(), kStaticCacheCap);

    test::LogCapture logs;
    persist_ships_job(dir.path(), StaticMap{{1, ShipStatic{}}}, {}, 1, false, clock);
    EXPECT_EQ(logs.matching("saved ship static cache: 1 entries (evicted 1 oldest over 300000 cap)").size(), 1u)
        << logs.all();
}

}  // namespace
}  // namespace vx::ships
