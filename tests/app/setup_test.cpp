/*
 * Runs setup_app against a temporary folder and checks what it leaves behind: the filled AppState,
 * the log lines, the files with their modes, and the order of the start steps. SetupRun holds one
 * such environment and passes setup_app the callbacks of RecordingSteps, which write down a line
 * per call instead of starting anything. The usual sequence is to prepare files or change the
 * paths in rec, then run, then read the state, the calls and the captured logs. The fallback
 * folder is also tested directly through private_temp_root.
 */
#include "app/setup.hpp"

#include <gtest/gtest.h>

#include "core/api_key_store.hpp"
#include "core/core_test_support.hpp"
#include "app/migration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace vx::app {
using namespace core;
namespace {
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Steps that write down what they were given, in the order they ran.
struct RecordingSteps {
    Lines calls;
    // Empty stands for a system that reports no local data folder, which sends setup_app to the
    // temporary folder.
    std::optional<fs::path> local;
    fs::path temp;
    // Not owned. It must be set before the steps run, because init_tracking_registry dereferences
    // it without a check.
    AppState* state = nullptr;
    Lines state_at_tracking;  // what the shared state held when the first start routine ran

    // The callbacks capture this and read local and temp only when called, so a test may still
    // change those fields after steps() returns. In turn this object must stay alive and in place
    // for as long as the callbacks are used.
    SetupSteps steps() {
        SetupSteps s;
        s.local_data_dir = [this] { return local; };
        s.temp_dir = [this] { return temp; };
        s.init_tracking_registry = [this](const fs::path& p) {
            calls.push_back("init_tracking_registry " + p.string());
            // The snapshot is taken inside the first recorded step, so a value that setup_app
            // stored only later would be missing here even if the final state looked right.
            state_at_tracking = {state->data_root.get().string(),
                                 state->api_key_store.get().active_profile_id,
                                 state->active_credentials.get().client_id,
                                 state->pending_open_path.get().value_or("(none)")};
        };
        s.submit_package_finished_tracking_files = [this] { calls.push_back("package_finished_tracking_files"); };
        s.init_recorder = [this](const fs::path& p, std::int64_t minutes, AppStatePtr st) {
            calls.push_back("init_recorder " + p.string() + " " + std::to_string(minutes) + (st ? "" : " no state"));
        };
        // A null state adds " no state" to the recorded line, so the exact comparison of calls
        // also proves that each step was given a state.
        auto with_state = [this](std::string name) {
            return [this, name](shell::AppHandle&, AppStatePtr st) { calls.push_back(name + (st ? "" : " no state")); };
        };
        s.start_satellites = with_state("start_satellites");
        s.start_aircraft_sources = with_state("start_aircraft_sources");
        s.spawn_ogn_task = [this](AppStatePtr st) { calls.push_back(std::string("ogn_task") + (st ? "" : " no state")); };
        s.start_ships = with_state("start_ships");
        s.start_ground_source = with_state("start_ground_source");
        s.spawn_connectivity_monitor = [this](shell::AppHandle&) { calls.push_back("run_connectivity_monitor"); };
        s.spawn_update_check_task = [this](shell::AppHandle&) { calls.push_back("run_update_check_task"); };
        s.spawn_announcements_task = [this](shell::AppHandle&) { calls.push_back("run_announcements_task"); };
        s.spawn_transit_ttl_sweep_task = [this](fs::path p) { calls.push_back("transit_ttl_sweep_task " + p.string()); };
        return s;
    }
};

// Members are destroyed in reverse order: the log capture ends first and the temporary folder goes
// last, after everything that was pointed at paths inside it.
struct SetupRun {
    test::TempDir tmp;
    RecordingSteps rec;
    AppStatePtr state = std::make_shared<AppState>();
    test::NullApp app;
    test::LogCapture logs;

    // Only the paths are set here. Neither folder is created, so a test that needs files in place
    // creates the folders itself.
    SetupRun() {
        rec.local = tmp.path() / "share";
        rec.temp = tmp.path() / "tmp";
        rec.state = state.get();
    }
    // The data root expected while rec.local is set. After rec.local.reset() the root lies under
    // rec.temp instead and this path no longer applies.
    fs::path root() const { return tmp.path() / "share" / "com.vantorix.app"; }
    void run(std::vector<std::string> args = {"vantorix"}) { setup_app(state, app, std::move(args), rec.steps()); }
};

TEST(SetupHook, StepsRunInTheirFixedOrderAfterTheStateIsFilled) {
    SetupRun s;
    // create_directories leaves the mode to the umask. Under a common one such as 022 the root
    // becomes 0755, which is what the "was open to others" log line below relies on.
    fs::create_directories(s.root());
    ApiKeyStore store;
    store.active_profile_id = "p";
    store.profiles.push_back({.id = "p", .name = "P", .client_id = "cid"});
    ASSERT_TRUE(save_api_key_store(s.root(), store).ok());
    // The file has to exist, since a missing path on the command line is not taken as a recording
    // to open.
    const fs::path kvex = s.tmp.path() / "flight.kvex";
    test::write_text(kvex, "x");
    s.run({"vantorix", kvex.string()});

    const std::string rec = (s.root() / "recordings").string();
    // Comparing the whole list catches a missing, repeated or reordered step alike. The 60 is the
    // minutes argument when there is no preferences file.
    EXPECT_EQ(s.rec.calls, (Lines{"init_tracking_registry " + rec + "/work/tracked",
                                  "package_finished_tracking_files",
                                  "init_recorder " + rec + " 60",
                                  "start_satellites",
                                  "start_aircraft_sources",
                                  "ogn_task",
                                  "start_ships",
                                  "start_ground_source",
                                  "run_connectivity_monitor",
                                  "run_update_check_task",
                                  "run_announcements_task",
                                  "transit_ttl_sweep_task " + s.root().string()}));
    // The root, the active profile, its client id and the file to open must all be in the state
    // before the first step runs.
    EXPECT_EQ(s.rec.state_at_tracking, (Lines{s.root().string(), "p", "cid", kvex.string()}));
    EXPECT_EQ(s.logs.lines(), (Lines{"[setup] data root " + s.root().string() + " was open to others; now private (0700)",
                                     "[creds] loaded store with 1 profile(s), active='p'",
                                     "[record] resolved dir: " + rec, "[kvex] launched with " + kvex.string()}));
}

TEST(SetupHook, DataRootFallsBackToAPrivateFolderInTheTemporaryFolder) {
    SetupRun s;
    s.rec.local.reset();
    fs::create_directories(s.tmp.path() / "tmp");
    s.run();
    // The fallback name carries the user id, so different users sharing one temporary folder get
    // different names.
    const fs::path root = s.tmp.path() / "tmp" / ("vantorix-" + std::to_string(::getuid()));
    EXPECT_EQ(s.state->data_root.get(), root);
    EXPECT_EQ(fs::status(root).permissions(), fs::perms::owner_all);
    EXPECT_EQ(s.state->api_key_store.get(), ApiKeyStore{});
    // No "was open to others" line is expected here, because the fallback folder is already
    // private when it is created.
    EXPECT_EQ(s.logs.lines(), (Lines{"[creds] no api-keys.json at " + (root / "api-keys.json").string() +
                                         " — running blank (set keys via Settings > API Keys)",
                                     "[record] resolved dir: " + (root / "recordings").string()}));
    EXPECT_EQ(s.rec.calls.back(), "transit_ttl_sweep_task " + root.string());

    // Keys in the fallback folder are the ones loaded.
    SetupRun t;
    t.rec.local.reset();
    fs::create_directories(t.tmp.path() / "tmp");
    ApiKeyStore store;
    store.profiles.push_back({.id = "a", .name = "A", .ais_stream_key = "k"});
    // The test creates the folder first and setup_app then asks for it again. The keys are found
    // only if a folder that is already ours and 0700 is accepted and reused under the same name.
    const fs::path t_root = private_temp_root(t.tmp.path() / "tmp");
    ASSERT_TRUE(save_api_key_store(t_root, store).ok());
    t.run();
    EXPECT_EQ(t.state->api_key_store.get(), store);
    EXPECT_EQ(t.state->active_credentials.get().ais_stream_key, "k");
}

TEST(SetupHook, TheFallbackFolderIsRefusedWhenItIsNotPrivatelyOurs) {
    test::TempDir tmp;
    const fs::path fixed = tmp.path() / ("vantorix-" + std::to_string(::getuid()));
    const fs::path elsewhere = tmp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // Each maker puts something unacceptable at the fixed name. mkdir applies the umask to its
    // mode, so the second one needs the chmod to really reach 0777.
    const std::function<void()> makers[] = {
        [&] { fs::create_directory_symlink(elsewhere, fixed); },  // a link planted by someone
        [&] { ::mkdir(fixed.c_str(), 0777), ::chmod(fixed.c_str(), 0777); },  // open to everyone
        [&] { test::write_text(fixed, "not a folder"); },
        [&] {
            ::mkdir(fixed.c_str(), 0700);
            if (::geteuid() == 0) (void)::chown(fixed.c_str(), 65534, 65534);  // another user's
        },
    };
    int n = 0;
    for (const auto& make : makers) {
        SCOPED_TRACE(n++);
        std::error_code ec;
        // Clears what the previous maker or call left. For a symlink, remove_all deletes the link
        // itself and leaves its target alone.
        fs::remove_all(fixed, ec);
        make();
        const fs::path got = private_temp_root(tmp.path());
        // SCOPED_TRACE has already incremented n, so 4 means the fourth maker, the one with the
        // chown.
        if (n == 4 && ::geteuid() != 0) {
            EXPECT_EQ(got, fixed);  // without root the folder cannot be given away: it is ours
            continue;
        }
        EXPECT_NE(got, fixed);
        EXPECT_EQ(got.parent_path(), tmp.path());
        // symlink_status does not follow links, so a link to a folder would fail here where
        // fs::status would accept it.
        EXPECT_EQ(fs::symlink_status(got).type(), fs::file_type::directory);
        EXPECT_EQ(fs::status(got).permissions(), fs::perms::owner_all);
        // Nothing may have been created through the planted link.
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

// Secrets are 0600 and the data root 0700 whoever made them, checked at every start.
TEST(SetupHook, DataRootAndKeysArePrivate) {
    // before prepares the data root as an earlier run or a migration would have left it; setup_app
    // runs afterwards.
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> before;
    };
    const Case cases[] = {
        {"fresh", [](const fs::path&) {}},
        {"loose modes from before",
         [](const fs::path& root) {
             fs::create_directories(root);
             ::chmod(root.c_str(), 0755);
             test::write_text(root / "api-keys.json", R"({"profiles":[]})");
             ::chmod((root / "api-keys.json").c_str(), 0644);
         }},
        {"migrated from the predecessor",
         [](const fs::path& root) {
             // The copy the migration makes of a 0644 file in a 0755 folder.
             fs::create_directories(root);
             const fs::path old = root.parent_path() / "old.json";
             test::write_text(old, R"({"profiles":[]})");
             ::chmod(old.c_str(), 0644);
             ::chmod(root.c_str(), 0755);
             ASSERT_TRUE(system_copy_file(old, root / "api-keys.json").ok());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetupRun s;
        c.before(s.root());
        s.run();
        EXPECT_EQ(fs::status(s.root()).permissions(), fs::perms::owner_all);
        ApiKeyStore store;
        store.profiles.push_back({.id = "a", .name = "A"});
        // This save comes after the start, so the mode checked next is that of a freshly saved
        // file, also in the cases that began with a 0644 one.
        ASSERT_TRUE(save_api_key_store(s.root(), store).ok());
        EXPECT_EQ(fs::status(s.root() / "api-keys.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
}

TEST(SetupHook, StaleTemporaryFilesOfSavesAreRemoved) {
    SetupRun s;
    fs::create_directories(s.root());
    // The number after "tmp-" is read as a process id. 999999999 is above the highest id Linux
    // hands out (4194304), so it cannot belong to a running process.
    const fs::path stale = s.root() / ".api-keys.json.tmp-999999999-abc";  // no such process
    // The parent process is certain to be a different one from this test and is normally alive
    // while the test runs.
    const fs::path live = s.root() / (".user-prefs.json.tmp-" + std::to_string(::getppid()) + "-1");
    // The same dead process id as in stale, so only the file name can be the reason why this one
    // is kept.
    const fs::path other = s.root() / ".lastseen.json.tmp-999999999-abc";
    for (const auto& p : {stale, live, other}) test::write_text(p, R"({"aisStreamKey":"secret"})");
    s.run();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live));   // another running process is still writing it
    EXPECT_TRUE(fs::exists(other));  // not a settings file of ours
}

TEST(SetupHook, RecordingsFolderFromThePreferences) {
    // The folder is used exactly as written, trailing space and relative form included. In the
    // last case the negative transitDataTtlDays makes the whole file unusable, so its valid
    // recordingDir is dropped too.
    const struct {
        const char* prefs;  // content of user-prefs.json, or null for none
        std::string want;   // "{root}" is the data root
    } cases[] = {
        {nullptr, "{root}/recordings"},
        {R"({"recordingDir":""})", "{root}/recordings"},
        {R"({"recordingDir":null})", "{root}/recordings"},
        {R"({"recordingDir":"/mnt/other drive/rec "})", "/mnt/other drive/rec "},
        {R"({"recordingDir":"rel/rec"})", "rel/rec"},
        {R"({"recordingDir":"/mnt/rec","transitDataTtlDays":-1})", "{root}/recordings"},  // unusable file
    };
    for (const auto& c : cases) {
        SetupRun s;
        fs::create_directories(s.root());
        if (c.prefs) test::write_text(s.root() / "user-prefs.json", c.prefs);
        s.run();
        std::string want = c.want;
        // "{root}" is six characters long. The root differs for each SetupRun, so it can only be
        // filled in here.
        if (want.starts_with("{root}")) want.replace(0, 6, s.root().string());
        // Index 0 is the tracking registry and index 2 the recorder, as in the fixed order of
        // steps. Both must derive from the same folder.
        EXPECT_EQ(s.rec.calls[0], "init_tracking_registry " + (fs::path(want) / "work" / "tracked").string());
        EXPECT_EQ(s.rec.calls[2], "init_recorder " + want + " 60");
        EXPECT_EQ(s.logs.matching("[record]"), Lines{"[record] resolved dir: " + want}) << (c.prefs ? c.prefs : "none");
        // A recordings folder elsewhere must not move the data root.
        EXPECT_EQ(s.state->data_root.get(), s.root());
    }
}

TEST(SetupHook, RecordingFileOnTheCommandLine) {
    test::TempDir tmp;
    const auto p = [&](const char* name) { return (tmp.path() / name).string(); };
    test::write_text(p("a.kvex"), "x");
    test::write_text(p("B.KvEx"), "x");
    // The file exists in the working folder set below, so the argument "-x.kvex" is refused for
    // its dash and not because nothing is there.
    test::write_text(p("-x.kvex"), "x");
    test::write_text(p("c.kvexw"), "x");
    // A name that is only a dot and letters has no extension for std::filesystem, so this does not
    // count as a .kvex file.
    test::write_text(p(".kvex"), "x");
    fs::create_directory(p("folder.kvex"));
    // Relative arguments resolve against the working folder, as they would for the user.
    const fs::path old_cwd = fs::current_path();
    // The working folder belongs to the whole process, so it is put back at the end for the tests
    // that follow.
    fs::current_path(tmp.path());
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> want;
    } cases[] = {
        {"existing file", {"vantorix", p("a.kvex")}, p("a.kvex")},
        {"any case", {"vantorix", p("B.KvEx")}, p("B.KvEx")},
        {"first match wins", {"vantorix", "--flag", p("B.KvEx"), p("a.kvex")}, p("B.KvEx")},
        {"begins with a dash", {"vantorix", "-x.kvex"}, std::nullopt},
        {"relative, exactly as passed", {"vantorix", "./a.kvex"}, "./a.kvex"},
        {"missing file", {"vantorix", p("missing.kvex")}, std::nullopt},
        {"a folder", {"vantorix", p("folder.kvex")}, std::nullopt},
        {"other extension", {"vantorix", p("c.kvexw")}, std::nullopt},
        {"no extension", {"vantorix", p(".kvex")}, std::nullopt},
        {"program path is skipped", {p("a.kvex")}, std::nullopt},
        {"skips to a later match", {"vantorix", p("missing.kvex"), p("folder.kvex"), p("a.kvex")}, p("a.kvex")},
    };
    for (const auto& c : cases) {
        SetupRun s;
        s.run(c.args);
        EXPECT_EQ(s.state->pending_open_path.get(), c.want) << c.name;
        const auto lines = s.logs.lines();
        // Without a wanted path this searches for the bare prefix, which must not be logged
        // either.
        const bool logged = std::find(lines.begin(), lines.end(), "[kvex] launched with " + c.want.value_or("")) != lines.end();
        EXPECT_EQ(logged, c.want.has_value()) << c.name;
    }
    fs::current_path(old_cwd);
}

TEST(SetupHook, AStepThatThrowsDoesNotStopTheOthers) {
    SetupRun s;
    SetupSteps steps = s.rec.steps();
    steps.start_aircraft_sources = [](shell::AppHandle&, AppStatePtr) { throw std::runtime_error("boom"); };
    setup_app(s.state, s.app, {"vantorix"}, steps);
    // Twelve steps less the throwing one, whose recording callback was replaced.
    EXPECT_EQ(s.rec.calls.size(), 11u);
    // Normally index 4 is the aircraft step. With that one gone, the next step moves up into its
    // place.
    EXPECT_EQ(s.rec.calls[4], "ogn_task");
    const auto lines = s.logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[setup] aircraft failed: boom"), lines.end());
}

}  // namespace
}  // namespace vx::app
