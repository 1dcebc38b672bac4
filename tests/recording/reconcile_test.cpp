#include "recording/reconcile.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>

#include "recording/kvex_reader.hpp"
#include "recording/working_file.hpp"
#include "support/log_capture.hpp"
#include "support/recorder_access_support.hpp"
#include "support/session_fixtures.hpp"

namespace vx::recording {
namespace {

namespace fs = std::filesystem;
using test::make_bucket;
using test::make_container;
using test::running_row;
using test::stopped_row;

// What start-up does with a recordings folder, row by row: close what a crash left open, drop
// what is gone, adopt strays, package raw-only sessions; the active session is spared throughout.
TEST(Reconcile, StartUpBringsTheCatalogueInLineWithTheFolder) {
    test::TempDir dir;
    const fs::path f = dir.path();
    test::FakeRecorder rec(f);
    const std::int64_t t0 = 1000;  // the fixture buckets' lines are at 1500 and 1501

    const Session dangling = running_row("ses-dangling", {make_bucket(f, "ses-dangling")}, t0);
    test::set_mtime(dangling.files[0], t0 + 601);  // last written after its start
    const Session dangling_empty = running_row("ses-unwritten", {}, t0);
    const Session active = running_row("ses-active", {make_bucket(f, "ses-active")}, t0);
    rec.set_active(active);
    Session gone = stopped_row("ses-gone", {(f / "work" / "ses-gone" / "rec-1.kvexw").string()});
    gone.file = session_container_path(f, "ses-gone").string();
    const Session legacy = stopped_row("ses-legacy", {make_bucket(f, "ses-legacy")});
    const Session never_wrote = stopped_row("ses-empty");
    Session known = stopped_row("ses-known");
    known.file = make_container(f / "sessions" / "a.kvex", "ses-20240301-101500");
    Session same_id = stopped_row("ses-20240301-101500");
    same_id.file = make_container(f / "sessions" / "other.kvex", "ses-20240301-101500");
    ASSERT_TRUE(save_sessions_catalogue(
        f, {dangling, dangling_empty, active, gone, legacy, never_wrote, known, same_id}));

    make_container(f / "sessions" / "b.kvex", "ses-20240301-101500");
    make_container(f / "sessions" / "c.KVEX", "ses-20240301-101500");
    make_container(f / "sessions" / "trip_1.kvex", "my trip");
    make_container(f / "sessions" / "Tracked.kvex", "tracked");
    make_container(f / "sessions" / "ship.kvex", "ship", R"({"kind":"tracked_ships","objectType":"ships"})");
    test::write_bytes(f / "sessions" / "broken.kvex", "KVEX\x02garbage");

    test::LogCapture logs;
    close_dangling_sessions(f);
    reconcile_and_convert_job(f);

    struct Expect {
        std::string id;
        bool listed;
        std::optional<std::int64_t> ended;
        std::optional<std::string> file;  // "" = any container inside sessions/
    } expect[] = {
        {"ses-dangling", true, t0 + 601, session_container_path(f, "ses-dangling").string()},
        {"ses-unwritten", true, t0, std::nullopt},  // no bucket: ends at its start, nothing to convert
        {"ses-active", true, std::nullopt, std::nullopt},
        {"ses-gone", false, {}, {}},
        {"ses-legacy", true, 1600, session_container_path(f, "ses-legacy").string()},
        {"ses-empty", true, 1600, std::nullopt},  // neither dead nor convertible
        {"ses-known", true, 1600, known.file},
        {"ses-20240301-101500", true, 1600, same_id.file},
        {"trip_1", true, 1600, (f / "sessions" / "trip_1.kvex").string()},
        {"ses-20240301-101500-2", true, 1600, ""},
        {"ses-20240301-101500-3", true, 1600, ""},
    };
    const auto rows = load_sessions_catalogue(f);
    ASSERT_EQ(rows.size(), 10u);
    std::set<std::string> adopted_files;
    for (const auto& e : expect) {
        SCOPED_TRACE(e.id);
        auto it = std::find_if(rows.begin(), rows.end(), [&](const Session& r) { return r.id == e.id; });
        ASSERT_EQ(it != rows.end(), e.listed);
        if (!e.listed) continue;
        EXPECT_EQ(it->ended_ts, e.ended);
        if (e.file && e.file->empty()) {
            ASSERT_TRUE(it->file);
            adopted_files.insert(fs::path(*it->file).filename().string());
            EXPECT_EQ(it->name, "Copied in");
            EXPECT_EQ(it->events, 1u);
        } else {
            EXPECT_EQ(it->file, e.file);
        }
        if (it->file) {
            EXPECT_TRUE(read_container_summary(*it->file)) << *it->file;
        }
    }
    EXPECT_EQ(adopted_files, (std::set<std::string>{"b.kvex", "c.KVEX"}));

    for (const auto& [line, n] : std::vector<std::pair<std::string, std::size_t>>{
             {"[record] closing session left open by an unclean exit: ses-dangling", 1},
             {"[record] closing session left open by an unclean exit: ses-active", 0},
             {"[record] dropping session ses-gone - neither its recording file nor its buckets are left", 1},
             {"[record] ignoring " + (f / "sessions" / "broken.kvex").string() + " (", 1},
             {"[record] ignoring " + (f / "sessions" / "Tracked.kvex").string() +
                  " - it declares no id that can be used as a file name",
              1},
             {"[record] " + (f / "sessions" / "trip_1.kvex").string() + " declares an unusable id my trip; filing it as trip_1",
              1},
             {"ship.kvex", 0},
             {"[record] reconcile: 1 row(s) dropped, 3 recording(s) adopted", 1},
             {"[record] converting 2 legacy recording(s) to .kvex", 1},
             {"[record] legacy conversion done: 2 converted, 0 left as-is", 1},
         }) {
        EXPECT_EQ(logs.matching(line).size(), n) << line << "\n" << logs.all();
    }

    // A second pass finds nothing to do but the broken file; after a folder switch no legacy
    // conversion runs.
    test::LogCapture again;
    ASSERT_TRUE(save_sessions_catalogue(f, [&] {
        auto r = load_sessions_catalogue(f);
        r.push_back(stopped_row("ses-late", {make_bucket(f, "ses-late")}));
        return r;
    }()));
    const auto counts = reconcile_sessions(f);
    EXPECT_EQ(counts.dropped, 0u);
    EXPECT_EQ(counts.adopted, 0u);
    reconcile_job(f);
    EXPECT_EQ(again.matching("[record] ignoring " + (f / "sessions" / "broken.kvex").string() + " (").size(), 2u);
    EXPECT_TRUE(again.matching("converting").empty()) << again.all();
    EXPECT_FALSE(fs::exists(session_container_path(f, "ses-late")));
}

// A kill between the packager's rename and the row's update leaves the container in place and the
// row without its file; a build before this mend then filed the container under a "-2" row.
// Either way one row owns the container afterwards, the one its header names, and the packager's
// temporaries of dead processes are gone.
TEST(Reconcile, AContainerKilledBeforeItsRowWasUpdatedGoesToThatRow) {
    test::TempDir dir;
    const fs::path f = dir.path();
    test::FakeRecorder rec(f);
    const std::string killed = "ses-20240301-101500", earlier = "ses-20240302-080000";
    const Session killed_row = stopped_row(killed, {make_bucket(f, killed)});
    const std::string killed_file = make_container(session_container_path(f, killed), killed);
    // What an earlier reconcile made of the same kill: a copy row owning the original's file.
    const Session earlier_row = stopped_row(earlier, {make_bucket(f, earlier)});
    Session copy = stopped_row(earlier + "-2");
    copy.file = make_container(session_container_path(f, earlier), earlier);
    ASSERT_TRUE(save_sessions_catalogue(f, {killed_row, earlier_row, copy}));

    const fs::path sessions = f / "sessions";
    const fs::path dead_tmp = sessions / (killed + ".kvex.4194999.1700000000000000000.tmp");
    const fs::path live_tmp = sessions / (killed + ".kvex." + std::to_string(::getpid()) + ".17.tmp");
    const fs::path catalogue_tmp = f / "idx-sessions.kvexw.4194999.5.tmp";
    const fs::path not_ours = sessions / "notes.tmp";
    for (const auto& p : {dead_tmp, live_tmp, catalogue_tmp, not_ours}) test::write_bytes(p, "partial");

    test::LogCapture logs;
    reconcile_and_convert_job(f);
    const auto rows = load_sessions_catalogue(f);
    std::map<std::string, std::optional<std::string>> files;
    for (const auto& r : rows) files[r.id] = r.file;
    EXPECT_EQ(files, (std::map<std::string, std::optional<std::string>>{{killed, killed_file}, {earlier, copy.file}}))
        << logs.all();
    EXPECT_TRUE(logs.matching("converting").empty()) << "nothing is packaged a second time";
    EXPECT_FALSE(fs::exists(dead_tmp));
    EXPECT_FALSE(fs::exists(catalogue_tmp));
    EXPECT_TRUE(fs::exists(live_tmp)) << "this process's own temporary stays";
    EXPECT_TRUE(fs::exists(not_ours));

    // A second start finds everything in place.
    const auto counts = reconcile_sessions(f);
    EXPECT_EQ(counts.adopted, 0u);
    EXPECT_EQ(load_sessions_catalogue(f).size(), 2u);
}

// A session killed before its first seal left buckets that hold no chunk: the first start tries to
// convert it and settles it; no later start tries again.
TEST(Reconcile, ASessionKilledBeforeItsFirstSealIsSettledOnce) {
    test::TempDir dir;
    const fs::path f = dir.path();
    test::FakeRecorder rec(f);
    const fs::path header_only = f / "work" / "ses-early" / "rec-20231114-2215.kvexw";
    ASSERT_TRUE(open_working_file_for_append(header_only));
    const fs::path empty = f / "work" / "ses-early" / "rec-20231114-2230.kvexw";
    test::write_bytes(empty, "");
    const Session early = stopped_row("ses-early", {header_only.string(), empty.string()});
    const Session with_lines = stopped_row("ses-other", {make_bucket(f, "ses-other")}, 5000);  // lines outside its span
    ASSERT_TRUE(save_sessions_catalogue(f, {early, with_lines}));
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        test::LogCapture logs;
        reconcile_and_convert_job(f);
        EXPECT_EQ(logs.matching("could not convert ses-early").size(), start == 0 ? 1u : 0u) << logs.all();
        EXPECT_EQ(logs.matching("ses-early was stopped before anything was sealed into it").size(), start == 0 ? 1u : 0u);
        // A session whose buckets hold lines is never settled away.
        EXPECT_EQ(logs.matching("could not convert ses-other").size(), 1u);
    }
    const auto rows = load_sessions_catalogue(f);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].files.empty());
    EXPECT_FALSE(fs::exists(header_only));
    EXPECT_EQ(rows[1].files, with_lines.files);
    EXPECT_TRUE(fs::exists(with_lines.files[0]));
}

TEST(Reconcile, ThePruneForgetsMissingBucketsAndDropsDeadRows) {
    test::TempDir dir;
    const fs::path f = dir.path();
    test::FakeRecorder rec(f);
    const std::string missing = (f / "work" / "ses-a" / "rec-2.kvexw").string();
    Session partly = stopped_row("ses-a", {make_bucket(f, "ses-a"), missing});
    Session dead = stopped_row("ses-dead", {missing});
    Session active = running_row("ses-live", {missing}, 5);
    rec.set_active(active);
    ASSERT_TRUE(save_sessions_catalogue(f, {partly, dead, active, stopped_row("ses-empty")}));

    test::LogCapture logs;
    prune_sessions_catalogue(f);
    const auto rows = load_sessions_catalogue(f);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].files, std::vector<std::string>{partly.files[0]});
    EXPECT_EQ(rows[1].id, "ses-live");
    EXPECT_EQ(rows[1].files, std::vector<std::string>{missing});  // the active row is left as it is
    EXPECT_EQ(rows[2].id, "ses-empty");
    EXPECT_EQ(logs.matching("dropping session ses-dead").size(), 1u);

    // Nothing changed: nothing is written.
    test::set_mtime(sessions_catalogue_path(f), 1'000'000);
    prune_sessions_catalogue(f);
    EXPECT_EQ(test::mtime_s(sessions_catalogue_path(f)), 1'000'000);
}

}  // namespace
}  // namespace vx::recording
