/*
 * Runs the move of application data from a predecessor's folder to the new one against real
 * temporary folders, with the file operations, the clock and the background start supplied by a
 * fixture. Phase 1 copies top-level files and the EBWebView profile at once and returns a notice;
 * phase 2 copies the other folders in a job that the tests hold back and run when they choose.
 * Each phase leaves a marker file in the new folder that stops it from running again. The tests
 * check the resulting trees, summaries and log lines, and replace single file operations to bring
 * about failures and races.
 */
#include "app/migration.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "base/log.hpp"

namespace vx::app {
namespace {

using test::LogCapture;

// Owns a fresh folder for one test and deletes it with its contents at the end, so the tests can
// create, remove and link files freely.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "vx-migrate-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so it needs the string's own
        // writable buffer, and pattern holds the real path only after the call. Without a folder
        // no test could run, hence the abort.
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code form reports a failed removal without throwing, which a destructor must
        // not do.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Creates the missing parent folders, so a test can name a deep path directly. A file that already
// exists is overwritten.
void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so where the expected content is empty a
// test has to check existence separately.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every entry below `root`: folders end in "/", links in "@"; links are not entered.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    std::error_code ec;
    // If root does not exist, ec is set and the result is an empty set, not an exception.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string rel = fs::relative(it->path(), root).generic_string();
        // symlink_status looks at the link itself. With status, a link to a folder would be
        // reported as a folder and be marked "/" in place of "@".
        const auto type = fs::symlink_status(it->path()).type();
        if (type == fs::file_type::directory) rel += "/";
        if (type == fs::file_type::symlink) rel += "@";
        out.insert(rel);
    }
    return out;
}


// Gives each test two roots, a fixed clock and replaceable file operations. A test fills old_root,
// calls run() for phase 1 and, if it needs phase 2, finish_phase2(); the roots and ops are read
// anew on each run, so they can be changed in between.
class MigrationTest : public ::testing::Test {
protected:
    // Must stay the first member, because the initialisers of the two roots below use it.
    TempDir tmp;
    // Just a path at this point: neither root exists until a test puts something in it, which lets
    // a test start without an old folder.
    fs::path old_root = tmp.path() / "old" / std::string(kPredecessorAppId);
    fs::path new_root = tmp.path() / "new" / std::string(kAppId);
    // In milliseconds. The markers give whole seconds, so they contain 1700000123.
    FakeClock clock{1'700'000'123'456};
    // The defaults work on the real file system. Tests overwrite single members to make one
    // operation fail or to slip something in between two steps.
    MigrationFileOps ops;
    std::vector<std::function<void()>> spawned;
    LogCapture logs;

    Migration migration() const {
        Migration m;
        m.roots = {old_root, new_root};
        m.ops = ops;
        // The Migration keeps a pointer to the fixture's clock, so it must not be used after the
        // test has ended.
        m.clock = &clock;
        return m;
    }
    std::optional<MigrationNotice> run() {
        // Stores the job and does not start it, so a test can look at the state phase 1 leaves
        // behind before phase 2 touches anything.
        return migrate_from_predecessor(migration(), [this](std::function<void()> job) {
            spawned.push_back(std::move(job));
        });
    }
    // Runs the phase-2 jobs that `run` was asked to start, each on a thread of its own.
    void finish_phase2() {
        // Joining at once runs the jobs one after another and guarantees that their files and log
        // lines are complete when this returns.
        for (auto& job : spawned) std::thread(job).join();
        spawned.clear();
    }
    // The clock stands still during a run, so the logged duration is 0 ms and the whole line can
    // be compared.
    std::string phase1_log(std::string_view summary) const {
        return fmt::format("[migrate] {} -> {}: phase 1 {} in 0 ms", old_root.string(), new_root.string(), summary);
    }
};

TEST_F(MigrationTest, FreshRunCopiesSettingsFirstAndFoldersInTheBackground) {
    put(old_root / "user-prefs.json", R"({"a":1})");
    put(old_root / "api-keys.json", std::string(3000, 'k'));
    put(old_root / "EBWebView" / "Local State", "ls");
    put(old_root / "EBWebView" / "Default" / "Local Storage" / "leveldb" / "000003.log", "kv");
    put(old_root / "EBWebView" / "Default" / "Cache" / "data_0", "c");
    put(old_root / "EBWebView" / "GPUCache" / "index", "g");
    // Names ending in .migrating are unfinished copies. One sits in the profile, one is a
    // top-level file and one a top-level folder below, so both phases have to skip them.
    put(old_root / "EBWebView" / "Default" / "Cookies.migrating", "half");
    put(old_root / "recordings" / "a.kvex", "A");
    put(old_root / "recordings" / "2024" / "b.kvex", "B");
    put(old_root / "tracking" / "t.json", "T");
    put(old_root / "stray.migrating", "x");
    put(old_root / "half.migrating" / "x", "x");
    // Markers in the old folder belong to an earlier move into that folder. They must neither stop
    // this run nor be copied, or the new folder would seem to be done already.
    put(old_root / std::string(kPhase1Marker), "old marker");
    put(old_root / std::string(kPhase2Marker), "old marker");
    const std::set<std::string> old_before = tree(old_root);
    const fs::file_time_type recording_time = fs::last_write_time(old_root / "recordings" / "a.kvex");

    auto notice = run();

    // The files are the two JSON files, Local State and 000003.log; the folders are EBWebView,
    // Default, Local Storage and leveldb. Their 7 + 3000 + 2 + 2 = 3011 bytes are rounded down to
    // 2 KB.
    const std::string summary1 = "4 file(s), 4 dir(s), 2 KB, 0 already present, 0 error(s)";
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->migrated);
    EXPECT_TRUE(notice->settings_carried_over);
    EXPECT_TRUE(notice->errors.empty());
    EXPECT_EQ(notice->summary, summary1);
    // recordings and tracking are still absent here, since the phase 2 job has been handed over
    // but not run.
    EXPECT_EQ(tree(new_root), (std::set<std::string>{
                                  "EBWebView/", "EBWebView/Default/", "EBWebView/Default/Local Storage/",
                                  "EBWebView/Default/Local Storage/leveldb/",
                                  "EBWebView/Default/Local Storage/leveldb/000003.log", "EBWebView/Local State",
                                  "api-keys.json", "migrated-from-brelkin.txt", "user-prefs.json"}));
    EXPECT_EQ(slurp(new_root / "api-keys.json"), std::string(3000, 'k'));
    EXPECT_EQ(slurp(new_root / std::string(kPhase1Marker)),
              "Vantorix data migrated from com.qorlan.brelkin\nphase 1 (config + WebView2 profile) at unix 1700000123\n" +
                  summary1 + "\n\nThe old folder was NOT deleted; it is still at:\n  " + old_root.string() + "\n");
    EXPECT_EQ(logs.lines(), std::vector<std::string>{phase1_log(summary1)});

    ASSERT_EQ(spawned.size(), 1u);
    finish_phase2();
    const std::set<std::string> after = tree(new_root);
    for (const char* entry : {"recordings/", "recordings/a.kvex", "recordings/2024/", "recordings/2024/b.kvex",
                              "tracking/", "tracking/t.json", "migrated-from-brelkin-bulk.txt"}) {
        EXPECT_TRUE(after.count(entry)) << entry;
    }
    // The nine entries of phase 1 plus the seven listed above. The total also catches stray
    // entries that the lookups in the loop would miss.
    EXPECT_EQ(after.size(), 9u + 7u);
    EXPECT_EQ(slurp(new_root / "recordings" / "2024" / "b.kvex"), "B");
    // A copy keeps the modification time of its source, so recordings do not all take on the date
    // of the move.
    EXPECT_EQ(fs::last_write_time(new_root / "recordings" / "a.kvex"), recording_time);
    const std::string summary2 = "3 file(s), 3 dir(s), 0 KB, 0 already present, 0 error(s)";
    EXPECT_EQ(slurp(new_root / std::string(kPhase2Marker)),
              "phase 2 (recordings + remaining folders) at unix 1700000123\n" + summary2 + "\n");
    EXPECT_EQ(logs.lines().back(), "[migrate] phase 2 " + summary2 + " in 0 ms");
    // The old folder is a source and nothing more: not one entry may be added, removed or renamed
    // there.
    EXPECT_EQ(tree(old_root), old_before);

    // Both markers present: the next start does nothing at all.
    EXPECT_FALSE(run());
    EXPECT_TRUE(spawned.empty());
    EXPECT_EQ(logs.lines().size(), 2u);
}

TEST_F(MigrationTest, MarkersDecideWhichPhasesRun) {
    struct Case {
        const char* name;
        bool old_exists;
        bool phase1_marker;
        bool phase2_marker;
        bool notice;
        bool phase2_started;
    };
    // The two markers work independently. With just the first, phase 2 is still started but there
    // is no notice; with just the second, phase 1 runs and gives its notice without a background
    // job.
    const Case cases[] = {
        {"no old folder", false, false, false, false, false},
        {"both markers", true, true, true, false, false},
        {"phase 1 done", true, true, false, false, true},
        {"phase 2 done", true, false, true, true, false},
        {"neither", true, false, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both roots are cleared, because files and markers from one case would change the outcome
        // of the next.
        fs::remove_all(tmp.path() / "old");
        fs::remove_all(tmp.path() / "new");
        spawned.clear();
        if (c.old_exists) put(old_root / "user-prefs.json", "{}");
        if (c.phase1_marker) put(new_root / std::string(kPhase1Marker), "");
        if (c.phase2_marker) put(new_root / std::string(kPhase2Marker), "");
        // The log capture lives as long as the test, so each case counts from the lines already
        // there.
        const std::size_t logged = logs.lines().size();

        auto notice = run();

        EXPECT_EQ(notice.has_value(), c.notice);
        EXPECT_EQ(spawned.size(), c.phase2_started ? 1u : 0u);
        EXPECT_EQ(fs::exists(new_root / "user-prefs.json"), c.notice);
        // Phase 1 logs one line when it runs. The phase 2 jobs are collected but not run in this
        // test, so they add none.
        EXPECT_EQ(logs.lines().size(), logged + (c.notice ? 1 : 0));
        if (!c.old_exists) {
            // Without an old folder not even an empty new one may be created.
            EXPECT_FALSE(fs::exists(new_root));
        }
    }
}

TEST_F(MigrationTest, NeededOnlyForADistinctOldFolderWithoutTheMarker) {
    put(old_root / "f", "");
    EXPECT_TRUE(migration_needed(old_root, new_root, kPhase1Marker));
    EXPECT_FALSE(migration_needed(old_root, old_root, kPhase1Marker));
    // The same folder spelled differently must still be recognised; a comparison of the path texts
    // would take it for a second folder.
    EXPECT_FALSE(migration_needed(old_root, old_root / "." / "", kPhase1Marker));
    // An old root that is a plain file is no folder to migrate from.
    EXPECT_FALSE(migration_needed(old_root / "f", new_root, kPhase1Marker));
    // A marker's presence alone decides, whatever kind of entry it is.
    fs::create_directories(new_root);
    // The link points to nothing, so fs::exists, which follows links, would say there is no
    // marker. The check therefore has to look at the entry itself.
    fs::create_symlink(tmp.path() / "nowhere", new_root / std::string(kPhase1Marker));
    EXPECT_FALSE(migration_needed(old_root, new_root, kPhase1Marker));
}

TEST_F(MigrationTest, WhatIsAlreadyInTheNewFolderIsKept) {
    put(old_root / "user-prefs.json", "old prefs");
    put(old_root / "api-keys.json", "old keys");
    put(old_root / "recordings" / "a.kvex", "old A");
    put(old_root / "recordings" / "b.kvex", "old B");
    put(new_root / "user-prefs.json", "new prefs");
    put(new_root / "recordings" / "a.kvex", "new A");

    auto notice = run();
    finish_phase2();

    ASSERT_TRUE(notice);
    // api-keys.json is the one file copied and user-prefs.json the one already present; the
    // recordings belong to phase 2 and are not counted here.
    EXPECT_EQ(notice->summary, "1 file(s), 0 dir(s), 0 KB, 1 already present, 0 error(s)");
    EXPECT_EQ(slurp(new_root / "user-prefs.json"), "new prefs");
    EXPECT_EQ(slurp(new_root / "api-keys.json"), "old keys");
    EXPECT_EQ(slurp(new_root / "recordings" / "a.kvex"), "new A");
    EXPECT_EQ(slurp(new_root / "recordings" / "b.kvex"), "old B");
    // b.kvex is copied and a.kvex kept. The recordings folder is counted as one folder although it
    // already existed.
    EXPECT_EQ(logs.lines().back(), "[migrate] phase 2 1 file(s), 1 dir(s), 0 KB, 1 already present, 0 error(s) in 0 ms");
}

TEST_F(MigrationTest, CacheFoldersAreSkippedInAnyMixOfCase) {
    // Case is ignored but the whole name has to match, which is why the near misses below, with an
    // added letter, digit or word, must be copied.
    const char* caches[] = {"CACHE",       "GpuCache",      "Code Cache",        "crashPad",
                            "DawnCache",   "SHADERCACHE",   "grShaderCache",     "dawnWebGPUCache",
                            "Service Worker", "dawngraphitecache", "Component_CRX_Cache"};
    const char* near_misses[] = {"Caches", "Cache2", "my cache"};
    put(old_root / "EBWebView" / "Local State", "");
    for (const char* name : caches) {
        put(old_root / "EBWebView" / "Default" / name / "f", "x");
        // The copy under Default is met by phase 1 and the one at the top level by phase 2, so the
        // test covers the rule in both.
        put(old_root / name / "f", "x");
    }
    for (const char* name : near_misses) {
        put(old_root / "EBWebView" / "Default" / name / "f", "x");
        put(old_root / name / "f", "x");
    }

    auto notice = run();
    finish_phase2();

    ASSERT_TRUE(notice);
    // The profile, Default and the three near misses; their three files and Local State.
    EXPECT_EQ(notice->summary, "4 file(s), 5 dir(s), 0 KB, 0 already present, 0 error(s)");
    std::set<std::string> expected = {"EBWebView/", "EBWebView/Default/", "EBWebView/Local State",
                                      std::string(kPhase1Marker), std::string(kPhase2Marker)};
    for (const std::string name : near_misses) {
        expected.insert("EBWebView/Default/" + name + "/");
        expected.insert("EBWebView/Default/" + name + "/f");
        expected.insert(name + "/");
        expected.insert(name + "/f");
    }
    EXPECT_EQ(tree(new_root), expected);
}

TEST_F(MigrationTest, LeftoverProfileCopyFromAnInterruptedRunIsReplaced) {
    put(old_root / "EBWebView" / "Local State", "fresh");
    // The profile is built under this temporary name and renamed when complete. Leftovers there
    // must be cleared first: if new files were merely added, stale/old.log would end up in the
    // finished profile.
    put(new_root / "EBWebView.migrating" / "stale" / "old.log", "stale");

    auto notice = run();

    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->settings_carried_over);
    EXPECT_EQ(tree(new_root), (std::set<std::string>{"EBWebView/", "EBWebView/Local State", std::string(kPhase1Marker)}));
    EXPECT_EQ(slurp(new_root / "EBWebView" / "Local State"), "fresh");
}

TEST_F(MigrationTest, ProfileIsPutInPlaceWholeOrNotAtAll) {
    put(old_root / "user-prefs.json", "{}");
    put(old_root / "EBWebView" / "Local State", "ls");
    put(old_root / "EBWebView" / "Default" / "Cookies", "c");
    put(old_root / "EBWebView" / "Default" / "Preferences", "p");
    // The replacements below call these unchanged operations for the files they let through. They
    // hold it by reference, so it has to outlive the cases.
    const MigrationFileOps system;
    struct Case {
        const char* name;
        MigrationFileOps ops;
        std::string error;
    };
    Case cases[] = {
        {"unreadable file", system, ""},
        {"rename refused", system, "webview profile rename failed: Device or resource busy (settings not migrated)"},
    };
    // A single unreadable file is enough to give up the whole profile, even though Local State and
    // Preferences can be copied. A browser profile with parts missing could be worse than none.
    cases[0].ops.copy_file = [&](const fs::path& from, const fs::path& to) -> Result<std::uint64_t> {
        if (from.filename() == "Cookies") return err("Input/output error");
        return system.copy_file(from, to);
    };
    cases[0].error = "webview profile copy failed (1 error(s), first: copy " +
                     (old_root / "EBWebView" / "Default" / "Cookies").string() +
                     ": Input/output error) - settings not migrated";
    // Refuses just the rename onto EBWebView. Settings files are also renamed into place from a
    // temporary name, and those must still succeed.
    cases[1].ops.rename = [&](const fs::path& from, const fs::path& to) -> Result<void> {
        if (to.filename() == "EBWebView") return err("Device or resource busy");
        return system.rename(from, to);
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp.path() / "new");
        ops = c.ops;

        auto notice = run();

        ASSERT_TRUE(notice);
        EXPECT_TRUE(notice->migrated);
        // The flag speaks for the profile: it is false here even though user-prefs.json did
        // arrive.
        EXPECT_FALSE(notice->settings_carried_over);
        EXPECT_EQ(notice->errors, std::vector<std::string>{c.error});
        // The one file is user-prefs.json. Files copied for a profile that was then given up are
        // not counted.
        EXPECT_EQ(notice->summary, "1 file(s), 0 dir(s), 0 KB, 0 already present, 1 error(s)");
        // The temporary profile folder is gone, and the marker is written in spite of the error,
        // so the next start does not try phase 1 again.
        EXPECT_EQ(tree(new_root), (std::set<std::string>{"user-prefs.json", std::string(kPhase1Marker)}));
        EXPECT_EQ(logs.lines().back(), "[migrate] phase 1 error: " + c.error);
    }
}

TEST_F(MigrationTest, FailedCopyNeverShowsAHalfFileAndTheNextRunCompletesIt) {
    put(old_root / "user-prefs.json", R"({"units":"metric"})");
    put(old_root / "api-keys.json", "{}");
    ops.copy_file = [](const fs::path& from, const fs::path& to) -> Result<std::uint64_t> {
        if (from.filename() == "user-prefs.json") {
            // Leaves four bytes of the file behind before failing, as a full disk would. They land
            // under the temporary name, so the real name must not appear at all.
            std::ofstream(to) << "{\"un";
            return err("No space left on device");
        }
        return system_copy_file(from, to);
    };

    auto notice = run();

    ASSERT_TRUE(notice);
    // There was no profile to lose, and a failed settings file alone does not clear this flag; it
    // is reported through errors.
    EXPECT_TRUE(notice->settings_carried_over);
    EXPECT_EQ(notice->errors,
              std::vector<std::string>{"copy " + (old_root / "user-prefs.json").string() + ": No space left on device"});
    EXPECT_FALSE(fs::exists(new_root / "user-prefs.json"));

    // With the marker removed the phase runs again and only adds what is missing.
    fs::remove(new_root / std::string(kPhase1Marker));
    ops = MigrationFileOps{};
    notice = run();
    ASSERT_TRUE(notice);
    // api-keys.json arrived in the first run and is now the one already present, so only
    // user-prefs.json is copied.
    EXPECT_EQ(notice->summary, "1 file(s), 0 dir(s), 0 KB, 1 already present, 0 error(s)");
    EXPECT_EQ(slurp(new_root / "user-prefs.json"), R"({"units":"metric"})");
    EXPECT_FALSE(fs::exists(new_root / "user-prefs.json.migrating"));
}

TEST_F(MigrationTest, NewFolderThatCannotBeCreatedLeavesNoMarker) {
    put(old_root / "user-prefs.json", "{}");
    put(tmp.path() / "blocker", "a file where a folder should be");
    // The parent of the new root is now a regular file, so creating the folder has to fail.
    new_root = tmp.path() / "blocker" / std::string(kAppId);

    // With no folder there is no place for a marker, so a second start must try again and report
    // the same error.
    for (int start = 0; start < 2; ++start) {
        auto notice = run();
        ASSERT_TRUE(notice);
        EXPECT_TRUE(notice->migrated);
        ASSERT_EQ(notice->errors.size(), 1u);
        EXPECT_TRUE(notice->errors[0].starts_with("create " + new_root.string() + ": ")) << notice->errors[0];
        // The message must go on after the prefix with the system's reason, whose wording is not
        // pinned here.
        EXPECT_GT(notice->errors[0].size(), ("create " + new_root.string() + ": ").size());
        EXPECT_EQ(notice->summary, "0 file(s), 0 dir(s), 0 KB, 0 already present, 1 error(s)");
    }
}

TEST_F(MigrationTest, OnlyRegularFilesAndFoldersAreCopiedAndLinksAreNotFollowed) {
    const fs::path outside = tmp.path() / "outside";
    put(outside / "secret.txt", "secret");
    put(outside / "profile" / "Local State", "foreign");
    put(old_root / "user-prefs.json", "{}");
    put(old_root / "EBWebView" / "Local State", "ls");
    put(old_root / "recordings" / "a.kvex", "A");
    fs::create_symlink(outside / "secret.txt", old_root / "prefs-link.json");
    fs::create_directory_symlink(outside, old_root / "linked-folder");
    fs::create_directory_symlink(outside, old_root / "EBWebView" / "linked-folder");
    fs::create_symlink(outside / "secret.txt", old_root / "EBWebView" / "linked-file");
    fs::create_symlink(outside / "secret.txt", old_root / "recordings" / "linked.kvex");
    // Opening a named pipe for reading waits until there is a writer, so a copy that tried to read
    // one would hang the test.
    ASSERT_EQ(::mkfifo((old_root / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((old_root / "recordings" / "pipe").c_str(), 0600), 0);

    auto notice = run();
    finish_phase2();

    ASSERT_TRUE(notice);
    // Links and pipes are passed over silently; they count neither as errors nor as files.
    EXPECT_TRUE(notice->errors.empty());
    EXPECT_EQ(notice->summary, "2 file(s), 1 dir(s), 0 KB, 0 already present, 0 error(s)");
    EXPECT_EQ(tree(new_root), (std::set<std::string>{"user-prefs.json", "EBWebView/", "EBWebView/Local State",
                                                     "recordings/", "recordings/a.kvex", std::string(kPhase1Marker),
                                                     std::string(kPhase2Marker)}));

    // A profile that is itself a link is left alone, and the settings count as carried over.
    fs::remove_all(tmp.path() / "new");
    fs::remove_all(old_root / "EBWebView");
    fs::create_directory_symlink(outside / "profile", old_root / "EBWebView");
    notice = run();
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->settings_carried_over);
    EXPECT_FALSE(fs::exists(new_root / "EBWebView"));
}

TEST_F(MigrationTest, UnwritableMarkerIsLoggedOnlyAndThePhaseRunsAgain) {
    put(old_root / "user-prefs.json", "{}");
    ops.write_file = [](const fs::path&, std::string_view) -> Result<void> { return err("Read-only file system"); };

    auto notice = run();
    ASSERT_TRUE(notice);
    // The files themselves were copied, so the page is not told about an error; the failure shows
    // up in the log alone.
    EXPECT_TRUE(notice->errors.empty());
    const auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(),
              "[migrate] could not write " + (new_root / std::string(kPhase1Marker)).string() + ": Read-only file system");

    notice = run();
    ASSERT_TRUE(notice);
    // With no marker on disk the phase runs a second time and finds user-prefs.json in place,
    // which makes a repeated run harmless.
    EXPECT_EQ(notice->summary, "0 file(s), 0 dir(s), 0 KB, 1 already present, 0 error(s)");
}

TEST_F(MigrationTest, FileThatAppearsDuringTheCopyIsKept) {
    put(old_root / "lastseen.json", "migrated");
    const fs::path destination = new_root / "lastseen.json";
    fs::create_directories(new_root);
    // The running application writes the file between the copy and the rename, or just before
    // the rename itself.
    auto app_writes = [&] { std::ofstream(destination) << "live"; };
    MigrationFileOps during_copy;
    // Covers the first race: when the copy began the destination was free, and when it ends the
    // application has written its own file.
    during_copy.copy_file = [&](const fs::path& from, const fs::path& to) {
        auto r = system_copy_file(from, to);
        app_writes();
        return r;
    };
    MigrationFileOps during_rename;
    // Covers the narrower race, where a check for the destination made before this call would come
    // too early. The rename itself has to refuse to replace a file, or "live" would be lost.
    during_rename.rename = [&](const fs::path& from, const fs::path& to) {
        app_writes();
        return system_rename_no_replace(from, to);
    };

    for (const MigrationFileOps* race : {&during_copy, &during_rename}) {
        fs::remove(destination);
        const CopyOutcome outcome = copy_file_via_temp(old_root / "lastseen.json", destination, *race);
        // Losing the race counts as already present and not as an error, and the temporary copy is
        // removed.
        EXPECT_EQ(outcome.kind, CopyOutcome::Kind::already_present) << outcome.error;
        EXPECT_EQ(slurp(destination), "live");
        EXPECT_FALSE(fs::exists(new_root / "lastseen.json.migrating"));
    }
}

// Compares the JSON as text, so the camel-case key names and their order are both fixed, not just
// the values.
TEST(MigrationNotice, SerialisesInDeclaredOrder) {
    const MigrationNotice notice{true, false, {"copy a: b", "c"}, "1 file(s), 0 dir(s), 0 KB, 0 already present, 2 error(s)"};
    EXPECT_EQ(json::to_text(boost::json::value_from(notice)),
              R"j({"migrated":true,"settingsCarriedOver":false,"errors":["copy a: b","c"],)j"
              R"j("summary":"1 file(s), 0 dir(s), 0 KB, 0 already present, 2 error(s)"})j");
}

// Sets an environment variable for the length of a scope and then restores it. A null value
// removes the variable, which is different from setting it to an empty string.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied into a string at once, because the text getenv points to may change with the
        // setenv or unsetenv that follows.
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // The pointer is not copied, so the name must outlive the object; the string literals used
    // below do.
    const char* name_;
    // Empty when the variable did not exist before, so the destructor knows to remove it and not
    // to set it to an empty string.
    std::optional<std::string> previous_;
};

TEST(MigrationRoots, OldFolderFollowsLocalAppDataWhenItIsAnAbsolutePath) {
    struct Case {
        const char* local_app_data;
        const char* old_root;
    };
    // An unset, empty or relative LOCALAPPDATA is passed over, and the old folder is then looked
    // for under XDG_DATA_HOME, next to the new one.
    const Case cases[] = {
        {"/mnt/windows/AppData/Local", "/mnt/windows/AppData/Local/com.qorlan.brelkin"},
        {nullptr, "/data/home/com.qorlan.brelkin"},
        {"", "/data/home/com.qorlan.brelkin"},
        {"relative/dir", "/data/home/com.qorlan.brelkin"},
    };
    ScopedEnv xdg("XDG_DATA_HOME", "/data/home");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.local_app_data ? c.local_app_data : "(unset)");
        // Lives for one pass of the loop, so each case starts from the original environment while
        // xdg stays set for the whole test.
        ScopedEnv local("LOCALAPPDATA", c.local_app_data);
        auto roots = default_migration_roots();
        ASSERT_TRUE(roots);
        EXPECT_EQ(roots->old_root, fs::path(c.old_root));
        // The new root is the same in each case: LOCALAPPDATA moves the old folder alone.
        EXPECT_EQ(roots->new_root, fs::path("/data/home/com.vantorix.app"));
    }
}

}  // namespace
}  // namespace vx::app
