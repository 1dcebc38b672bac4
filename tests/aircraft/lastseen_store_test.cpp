/*
 * Takes last-seen aircraft from the registry to a JSON file and back: rows are snapshotted, merged
 * with the file's own rows, trimmed and written, later loaded, filtered by age and put into a
 * registry that lacks them. The stages are tested alone and through the jobs and the persist cycle
 * that chain them. Loads and saves share one flag, skip_next_lastseen_save(): a load that finds an
 * unreadable file raises it and the next save consumes it, so the fixture clears it around each
 * test. The clock stands at kNow, in milliseconds, while the registry's time_pos is in seconds.
 */
#include "aircraft/lastseen_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <cmath>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "aircraft/aircraft_housekeeping.hpp"
#include "aircraft_fakes.hpp"
#include "base/atomic_file.hpp"

namespace vx::aircraft {
namespace {
namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

class LastSeenStore : public ::testing::Test {
protected:
    // The random suffix keeps parallel runs out of each other's folders. The flag is cleared
    // because it outlives a fixture, and a raised one would make this test's first save write
    // nothing.
    void SetUp() override {
        std::random_device rd;
        root_ = fs::temp_directory_path() / fmt::format("vx-lastseen-{:x}", rd());
        fs::create_directories(root_);
        skip_next_lastseen_save().store(false);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
        skip_next_lastseen_save().store(false);
    }
    fs::path store() const { return last_seen_path(root_); }
    void write_store(const std::string& text) {
        std::ofstream(store(), std::ios::binary) << text;
    }
    std::string read_store() const { return read_file(store()).value_or("<missing>"); }

    static LastSeenRow row(std::string id, std::int64_t last_seen) {
        LastSeenRow r;
        r.id = std::move(id);
        r.lat = 1.5;
        r.lon = -2.25;
        r.last_seen = last_seen;
        return r;
    }

    fs::path root_;
    FakeClock clock_{kNow};
    testing::LogCapture log_;
};

TEST_F(LastSeenStore, SnapshotSaveAndLoadRoundTrip) {
    AircraftRegistry reg(clock_);
    AircraftState a;
    a.id = "abc123";
    a.time_pos = 1'699'999'999.5;
    a.lat = 51.5;
    a.lon = -0.45;
    a.alt = std::nan("");
    a.vel = 230.0;
    a.callsign = "BAW1";
    a.ac_type = "A320";
    a.on_ground = true;
    reg.upsert(a);
    for (auto [id, t, lat] : {std::tuple{"untimed", 0.0, 1.0}, {"negative", -5.0, 1.0}, {"nanlat", 1.7e9, std::nan("")}}) {
        AircraftState s;
        s.id = id;
        s.time_pos = t;
        s.lat = lat;
        reg.upsert(s);
    }
    auto rows = snapshot_last_seen_rows(reg);
    ASSERT_EQ(rows.size(), 1u);
    // Seconds become milliseconds without losing the half: 1'699'999'999.5 * 1000 =
    // 1'699'999'999'500.
    EXPECT_EQ(rows[0].last_seen, 1'699'999'999'500);

    auto saved = save_last_seen_file(root_, rows, kNow, clock_);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, 1u);
    // The whole text is compared, which fixes the key order, the number format and the null that
    // stands for the NaN altitude, since JSON has no NaN.
    EXPECT_EQ(read_store(),
              fmt::format(R"({{"savedAt":{},"aircraft":[{{"id":"abc123","lat":51.5,"lon":-0.45,"alt":null,)"
                          R"("vel":230.0,"callsign":"BAW1","acType":"A320","lastSeen":1699999999500,"onGround":true}}]}})",
                          kNow));
    auto loaded = load_last_seen_file(store(), kNow, kDay, clock_);
    ASSERT_EQ(loaded.size(), 1u);
    const LastSeenRow& back = loaded.at("abc123");
    EXPECT_EQ(back.alt, std::nullopt);  // a non-finite altitude comes back absent
    EXPECT_EQ(back.callsign, "BAW1");
    EXPECT_TRUE(back.on_ground);
    EXPECT_TRUE(log_.lines().empty());
}

// A row is dropped without condemning the file when its id is missing or empty, its time is 0, it
// is 1 ms past the retention or more than 60,000 ms ahead of now. A missing lat reads as 0 and
// unknown keys are ignored. Of two rows with one id the later time wins, and at equal times the
// first: "dup" keeps lat 1, "newer" takes lat 3.
TEST_F(LastSeenStore, LoadKeepsOnlyUsableRows) {
    write_store(fmt::format(
        R"({{"savedAt":1,"extra":{{"x":[1]}},"aircraft":[)"
        R"({{"lat":1,"lon":1,"lastSeen":{now}}},)"
        R"({{"id":"","lat":1,"lon":1,"lastSeen":{now}}},)"
        R"({{"id":"nolat","lon":1,"lastSeen":{now},"note":"ignored"}},)"
        R"({{"id":"zero","lat":1,"lon":1,"lastSeen":0}},)"
        R"({{"id":"stale","lat":1,"lon":1,"lastSeen":{stale}}},)"
        R"({{"id":"future","lat":1,"lon":1,"lastSeen":{future}}},)"
        R"({{"id":"soon","lat":1,"lon":1,"lastSeen":{soon},"alt":null}},)"
        R"({{"id":"dup","lat":1,"lon":1,"lastSeen":{now}}},)"
        R"({{"id":"dup","lat":2,"lon":1,"lastSeen":{now}}},)"
        R"({{"id":"newer","lat":1,"lon":1,"lastSeen":{now}}},)"
        R"({{"id":"newer","lat":3,"lon":1,"lastSeen":{later}}})"
        "]}}",
        fmt::arg("now", kNow), fmt::arg("stale", kNow - kDay - 1), fmt::arg("future", kNow + 60'001),
        fmt::arg("soon", kNow + 60'000), fmt::arg("later", kNow + 1)));
    auto rows = load_last_seen_file(store(), kNow, kDay, clock_);
    std::vector<std::string> ids;
    for (const auto& [id, r] : rows) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"dup", "newer", "nolat", "soon"}));
    EXPECT_EQ(rows.at("nolat").lat, 0);
    EXPECT_EQ(rows.at("dup").lat, 1);
    EXPECT_EQ(rows.at("newer").lat, 3);
    // Dropped rows do not count as a failed read, so the next save stays allowed.
    EXPECT_FALSE(skip_next_lastseen_save().load());
}

TEST_F(LastSeenStore, UnreadableStoreIsSetAsideAndNeverOverwritten) {
    // Each text breaks one rule: a fractional time, a null latitude, a repeated key, a time given
    // as text, a null list, an entry that is no object, text after the end. A single bad row
    // condemns the whole file, unlike the missing lat above, which reads as 0.
    const char* bad_files[] = {
        R"({"aircraft":[{"id":"a","lat":1,"lon":1,"lastSeen":1.5}]})",
        R"({"aircraft":[{"id":"a","lat":null,"lon":1,"lastSeen":1}]})",
        R"({"aircraft":[{"id":"a","id":"b","lat":1,"lon":1,"lastSeen":1}]})",
        R"({"aircraft":[{"id":"a","lat":1,"lon":1,"lastSeen":"1"}]})",
        R"({"aircraft":null})",
        R"({"aircraft":[1]})",
        R"({"aircraft":[]}garbage)",
    };
    for (const char* bad : bad_files) {
        SCOPED_TRACE(bad);
        log_.clear();
        write_store(bad);
        auto rows = load_last_seen_file(store(), kNow, kDay, clock_);
        EXPECT_TRUE(rows.empty());
        EXPECT_TRUE(skip_next_lastseen_save().load());
        // The name carries the time in seconds, here 1'700'000'000, so a store that turns bad at a
        // later second gets its own file.
        const fs::path aside = root_ / fmt::format("aircraft-lastseen.corrupt-{}", kNow / 1000);
        EXPECT_EQ(read_file(aside).value_or(""), bad);
        EXPECT_FALSE(fs::exists(store()));
        ASSERT_EQ(log_.matching("could NOT be parsed").size(), 1u);
        EXPECT_NE(log_.lines()[0].find("kept as " + aside.string()), std::string::npos);

        // The save after the bad read writes nothing; the one after that writes afresh.
        auto skipped = save_last_seen_file(root_, {row("held", kNow)}, kNow, clock_);
        ASSERT_TRUE(skipped.ok());
        EXPECT_EQ(*skipped, 0u);
        EXPECT_FALSE(fs::exists(store()));
        EXPECT_EQ(log_.matching("skipping this last-seen save").size(), 1u);
        auto fresh = save_last_seen_file(root_, {row("held", kNow)}, kNow, clock_);
        ASSERT_TRUE(fresh.ok());
        EXPECT_EQ(*fresh, 1u);
        fs::remove(aside);
        fs::remove(store());
    }
}

TEST_F(LastSeenStore, UnreadableStoreThatCannotBeMovedStaysUntouched) {
    const std::string bad = R"({"aircraft":[{"id":"a","lat":1,"lon":1,"lastSeen":1.5}]})";
    write_store(bad);
    // A non-empty folder under the set-aside name makes the rename fail.
    const fs::path aside = root_ / fmt::format("aircraft-lastseen.corrupt-{}", kNow / 1000);
    fs::create_directories(aside / "occupied");
    // No load runs first: the save reads the store itself and refuses when it can neither parse
    // nor move it. The second round shows that this is no one-time skip; if round one merely used
    // up a raised flag, round two would overwrite the file.
    for (int round = 0; round < 2; ++round) {
        auto r = save_last_seen_file(root_, {row("held", kNow)}, kNow, clock_);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, 0u);
        EXPECT_EQ(read_store(), bad);
    }
    EXPECT_EQ(log_.matching("AND could not be renamed aside").size(), 2u);
}

TEST_F(LastSeenStore, SaveMergesWithDiskAndTrims) {
    write_store(fmt::format(
        R"({{"savedAt":0,"aircraft":[{{"id":"tie","lat":9,"lon":9,"lastSeen":{t}}},)"
        R"({{"id":"disk-newer","lat":9,"lon":9,"lastSeen":{t}}},{{"id":"disk-only","lat":9,"lon":9,"lastSeen":{t}}}]}})",
        fmt::arg("t", kNow - 1000)));
    // The four held rows meet three on disk. "tie" and "disk-newer" merge by id, which leaves five
    // ids, and "ancient" is 1 ms past the save's retention, so four remain.
    std::vector<LastSeenRow> held{row("tie", kNow - 1000), row("disk-newer", kNow - 2000), row("new", kNow),
                                  row("ancient", kNow - kLastSeenSaveRetentionMs - 1)};
    auto r = save_last_seen_file(root_, held, kNow, clock_);
    ASSERT_TRUE(r.ok()) << r.error();
    // The load further down would drop "ancient" on its own, so this count is what shows that the
    // save trimmed it.
    EXPECT_EQ(*r, 4u);
    auto rows = load_last_seen_file(store(), kNow, kLastSeenSaveRetentionMs, clock_);
    EXPECT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows.at("tie").lat, 1.5);          // equal time: the held row wins
    EXPECT_EQ(rows.at("disk-newer").lat, 9);     // older held row loses
    EXPECT_EQ(rows.at("disk-only").lat, 9);      // history on disk is kept
    EXPECT_FALSE(rows.count("ancient"));
}

TEST_F(LastSeenStore, SaveDropsTheOldestOverTheRowCeiling) {
    constexpr std::size_t ceiling = 50;
    std::vector<LastSeenRow> held;
    // 49 rows at kNow - 10 and two older ones make 51, one more than the ceiling, so exactly one
    // of the two equally old rows has to go.
    for (std::size_t i = 0; i < ceiling - 1; ++i) held.push_back(row(fmt::format("r{}", i), kNow - 10));
    held.push_back(row("old-b", kNow - 20));
    held.push_back(row("old-a", kNow - 20));
    auto r = save_last_seen_file(root_, held, kNow, clock_, ceiling);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, ceiling);
    auto rows = load_last_seen_file(store(), kNow, kDay, clock_);
    EXPECT_FALSE(rows.count("old-a"));  // equally old: the smaller id goes first
    EXPECT_TRUE(rows.count("old-b"));
}

TEST_F(LastSeenStore, SaveEdgeCasesAndFailures) {
    auto empty = save_last_seen_file(root_ / "new" / "nested", {}, kNow, clock_);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, 0u);
    EXPECT_EQ(read_file(root_ / "new" / "nested" / "aircraft-lastseen.json").value_or(""),
              fmt::format(R"({{"savedAt":{},"aircraft":[]}})", kNow));

    // A data root below a plain file cannot be created.
    std::ofstream(root_ / "plain") << "x";
    EXPECT_FALSE(save_last_seen_file(root_ / "plain" / "sub", {row("a", kNow)}, kNow, clock_).ok());
    // A store that is a folder cannot be replaced, and stays as it was.
    fs::create_directories(store() / "keep");
    auto failed = save_last_seen_file(root_, {row("a", kNow)}, kNow, clock_);
    EXPECT_FALSE(failed.ok());
    EXPECT_TRUE(fs::exists(store() / "keep"));
    // The job puts its failure in the log; the two failed saves above only returned theirs, hence
    // the count of 1.
    persist_last_seen_job(root_, {row("a", kNow)}, 1, clock_);
    EXPECT_EQ(log_.matching("[aircraft] could NOT save the last-seen registry: ").size(), 1u);
}

TEST_F(LastSeenStore, RestoreFillsOnlyMissingIdsNewestFirstUpToTheCeiling) {
    std::vector<LastSeenRow> rows{row("present", kNow - 1000), row("newest", kNow - 2000), row("older", kNow - 3000)};
    rows[0].lat = 50;
    ASSERT_TRUE(save_last_seen_file(root_, rows, kNow, clock_).ok());

    constexpr std::size_t ceiling = 100;
    AircraftRegistry reg(clock_, ceiling);
    std::vector<AircraftState> filler;
    // 98 fillers and "present" make 99 of 100, leaving one slot for which "newest" and "older"
    // compete. Writing i + 2 < ceiling avoids subtracting from an unsigned value.
    for (std::size_t i = 0; i + 2 < ceiling; ++i) {
        AircraftState s;
        s.id = fmt::format("f{}", i);
        filler.push_back(std::move(s));
    }
    AircraftState present;
    present.id = "present";
    present.lat = 7;
    filler.push_back(present);
    reg.insert_missing(std::move(filler));
    ASSERT_EQ(reg.size(), ceiling - 1);

    EXPECT_EQ(restore_last_seen_rows(reg, store(), kNow, kDay), 1u);
    EXPECT_EQ(reg.find("present")->lat, 7);  // live data is never overwritten
    auto restored = reg.find("newest");
    ASSERT_TRUE(restored.has_value());
    // The row's milliseconds come back as seconds: 1'699'999'998.0.
    EXPECT_DOUBLE_EQ(*restored->time_pos, (kNow - 2000) / 1000.0);
    EXPECT_EQ(restored->squawk, std::nullopt);
    EXPECT_FALSE(reg.find("older").has_value());
}

TEST_F(LastSeenStore, RestoreJobRetentionFollowsTheWindow) {
    struct Case {
        std::int64_t window;
        std::vector<std::string> restored;
    };
    // Even a window of 0 brings back the hour-old row, though not the day-old one, and the widest
    // window still leaves out the row 1100 days old. In between, what comes back follows the
    // window.
    const Case cases[] = {
        {0, {"hour"}},
        {2 * kDay, {"day", "hour"}},
        {2000 * kDay, {"1000days", "day", "hour"}},
    };
    ASSERT_TRUE(save_last_seen_file(root_,
                                    {row("hour", kNow - 3'600'000), row("day", kNow - kDay),
                                     row("1000days", kNow - 1000 * kDay), row("1100days", kNow - 1100 * kDay)},
                                    kNow, clock_)
                    .ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window);
        log_.clear();
        AircraftRegistry reg(clock_);
        reg.set_window_ms(c.window);
        restore_last_seen_job(reg, root_);
        std::vector<std::string> ids;
        reg.read([&](const AircraftMap& m) {
            for (const auto& [id, s] : m) ids.push_back(id);
        });
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.restored);
        EXPECT_EQ(log_.lines(), std::vector<std::string>{fmt::format(
                                    "[aircraft] restored {} last-seen positions from disk", c.restored.size())});
    }
}

TEST_F(LastSeenStore, PersistCycleSavesOnlyWhenTheRowsChange) {
    Runtime rt(1, 1);
    // cycle() blocks on a future that a runtime thread has to complete, so without start() it
    // would wait for ever.
    rt.start();
    core::AppState state;
    state.data_root.set(root_);
    AircraftRegistry reg(clock_);
    PersistSignature signature;
    auto cycle = [&] {
        return asio::co_spawn(rt.io(), persist_last_seen_cycle(reg, signature, state, rt), asio::use_future).get();
    };

    EXPECT_FALSE(cycle());  // nothing persistable: no save, no file
    EXPECT_FALSE(fs::exists(store()));

    AircraftState a;
    a.id = "a";
    a.time_pos = 1'699'999'000.0;
    reg.upsert(a);
    EXPECT_TRUE(cycle());
    EXPECT_FALSE(cycle());
    a.squawk = "7700";  // a descriptive change only
    reg.upsert(a);
    EXPECT_FALSE(cycle());
    a.time_pos = 1'699'999'001.0;
    reg.upsert(a);
    EXPECT_TRUE(cycle());
    // Two of the five cycles saved. The second found its own older row on disk and replaced it by
    // id, so the file still has 1 row.
    EXPECT_EQ(log_.matching("[aircraft] last-seen registry: 1 held merged into 1 rows on disk").size(), 2u);
    rt.stop();
}

TEST_F(LastSeenStore, WindowSetterStartsARestoreOnlyWhenItShould) {
    // The runtime is never started here, so what is checked is the decision and the stored window,
    // not the outcome of a restore.
    Runtime rt(1, 1);
    AircraftRegistry reg(clock_);
    struct Case {
        std::int64_t before, after;
        bool force, domain_on, restores;
    };
    // A restore needs the domain on and a window above 0, and then either a window opened from 0
    // or force. Narrowing from a day to 1000 ms starts none. The new window is stored in each
    // case, restore or not.
    const Case cases[] = {
        {0, kDay, false, true, true},     {kDay, kDay, false, true, false}, {kDay, kDay, true, true, true},
        {kDay, 1000, false, true, false}, {0, kDay, true, false, false},    {kDay, 0, true, true, false},
    };
    for (const auto& c : cases) {
        reg.set_window_ms(c.before);
        EXPECT_EQ(set_aircraft_lastseen_window(reg, rt, root_, c.after, c.force, c.domain_on), c.restores);
        EXPECT_EQ(reg.window_ms(), c.after);
    }
    rt.stop();
}

}  // namespace
}  // namespace vx::aircraft
