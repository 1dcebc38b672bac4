/*
 * Exercises renaming, deleting, converting and packaging sessions on real files in temporary
 * folders. The calls under test mostly take just an id and find the folder through the fake
 * recorder, so a test sets up that recorder and saves its catalogue rows before it calls them.
 * Results are then read back from three places: the stored rows, the files on disk and the
 * captured log. The packaging mark is state shared by these operations: while a guard for an id is
 * held, deleting or converting that session is refused.
 */
#include "recording/session_manage.hpp"

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "recording/kvex_reader.hpp"
#include "recording/reconcile.hpp"
#include "support/log_capture.hpp"
#include "support/recorder_access_support.hpp"
#include "support/session_fixtures.hpp"

namespace vx::recording {
namespace {

namespace fs = std::filesystem;
using test::make_bucket;
using test::make_container;
using test::stopped_row;

// Loads the catalogue again on each call, so a test sees what was really saved and not a row it
// still has in memory. The answer is nullopt when the row is gone, so a caller that dereferences
// it must know the row exists.
std::optional<Session> stored(const fs::path& folder, std::string_view id) {
    for (auto& r : load_sessions_catalogue(folder))
        if (r.id == id) return r;
    return std::nullopt;
}

// Folds success into the text "ok", so one table column can hold both good and bad outcomes.
std::string error_of(const Result<void>& r) { return r ? "ok" : r.error(); }

// The cases run in order against one catalogue. The first is refused and must leave the old name
// stored; the later ones for ses-a overwrite each other.
TEST(SessionRename, TrimsTheNameAndRefusesWhatItCannotName) {
    test::TempDir dir;
    test::FakeRecorder rec(dir.path());
    ASSERT_TRUE(save_sessions_catalogue(dir.path(), {stopped_row("ses-a"), stopped_row("ses-live")}));
    rec.set_active(test::running_row("ses-live", {}));

    // An empty stored_name means there is no row to look up, as for ses-none, where dereferencing
    // the lookup would be invalid.
    struct Case {
        std::string id, name, outcome, stored_name;
    } cases[] = {
        {"ses-a", " \t\n ", "a recording needs a name", "Evening flights"},
        {"ses-a", "\xE3\x80\x80\xC2\xA0" "Trip  north\xE2\x80\xA8 ", "ok", "Trip  north"},  // ideographic, nbsp, LS
        {"ses-a", "Caf\xC3\xA9", "ok", "Caf\xC3\xA9"},
        {"ses-none", "x", "no recording session ses-none", ""},
        {"ses-live", " Harbour ", "ok", "Harbour"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(rename_recording_session(c.id, c.name)), c.outcome);
        if (!c.stored_name.empty()) {
            EXPECT_EQ(stored(dir.path(), c.id)->name, c.stored_name);
        }
    }
    // The running session carries its new name into the stop and the container.
    EXPECT_EQ(rec.active()->name, "Harbour");

    // A recorder without a folder takes over from rec, so even an id that has a stored row is
    // refused as not initialised.
    test::FakeRecorder none(std::nullopt);
    EXPECT_EQ(error_of(rename_recording_session("ses-a", "x")), kNotInitialised);
}

TEST(SessionDelete, RemovesTheRowItsFilesAndItsWorkingFolder) {
    test::TempDir dir;
    test::TempDir outside;
    const fs::path f = dir.path();
    test::FakeRecorder rec(f);
    // Two buckets in the same working folder, so the delete has to remove more than one file
    // before that folder can go.
    Session packaged = stopped_row("ses-p", {make_bucket(f, "ses-p"), make_bucket(f, "ses-p", "rec-20231114-2230.kvexw")});
    packaged.file = make_container(session_container_path(f, "ses-p"), "ses-p");
    // A row may name a file outside the folder: it is left alone and the delete still succeeds.
    Session stray = stopped_row("Tracked", {make_bucket(f, "Tracked"), make_bucket(outside.path(), "x")});
    const Session running = test::running_row("ses-run", {});
    rec.set_active(running);
    ASSERT_TRUE(save_sessions_catalogue(f, {packaged, stray, running, stopped_row("ses-saving")}));
    // The mark lasts as long as this guard, which lives to the end of the test. Were it dropped
    // here, the kStillSaving refusal below would not happen.
    auto saving = mark_session_packaging("ses-saving");
    ASSERT_TRUE(saving);

    test::LogCapture logs;
    struct Case {
        std::string id, outcome;
    } refusals[] = {
        {"ses-run", std::string(kStillRunning)},
        {"ses-saving", std::string(kStillSaving)},
        {"ses-none", "ok"},
    };
    // An unknown id is reported as success: the wanted state is already reached, so deleting twice
    // is no error and leaves just a log line.
    for (const auto& c : refusals) EXPECT_EQ(error_of(delete_recording_session(c.id)), c.outcome) << c.id;
    EXPECT_EQ(logs.matching("[record] delete ses-none: no such row - it is already gone").size(), 1u);
    // Neither the two refusals nor the unknown id may touch the catalogue: ses-p, Tracked, ses-run
    // and ses-saving are still there.
    EXPECT_EQ(load_sessions_catalogue(f).size(), 4u);

    EXPECT_EQ(error_of(delete_recording_session("ses-p")), "ok");
    EXPECT_FALSE(fs::exists(*packaged.file));
    EXPECT_FALSE(fs::exists(f / "work" / "ses-p"));
    EXPECT_FALSE(stored(f, "ses-p"));

    EXPECT_EQ(error_of(delete_recording_session("Tracked")), "ok");
    // The bucket inside the folder goes even though its neighbour in the same row is refused. A
    // refused path does not count as a failure, so the row is removed too.
    EXPECT_FALSE(fs::exists(stray.files[0]));
    EXPECT_TRUE(fs::exists(stray.files[1]));
    EXPECT_TRUE(fs::exists(f / "work" / "Tracked"));  // never a session's folder
    EXPECT_FALSE(stored(f, "Tracked"));
    EXPECT_EQ(logs.matching("refusing to delete " + stray.files[1] + " - it is not inside the recordings folder").size(),
              1u);
    // The working folder is named after the id, and Tracked is not accepted as a session's folder
    // name. The folder therefore stays, although its bucket was deleted above.
    EXPECT_EQ(logs.matching("refusing to delete work/Tracked - that is not a recording's directory").size(), 1u);

    test::FakeRecorder none(std::nullopt);
    // ses-saving is still marked at this point, yet the error is about the recorder: that check
    // comes before the one for the mark.
    EXPECT_EQ(error_of(delete_recording_session("ses-saving")), kNotInitialised);
}

TEST(SessionDelete, APartialFailureKeepsTheRow) {
    test::TempDir dir;
    const fs::path f = dir.path();
    test::FakeRecorder rec(f);
    Session s = stopped_row("ses-held", {make_bucket(f, "ses-held")});
    // A container path the system cannot unlink (a folder with something in it) stands in for a
    // file that cannot be removed; this also holds when the tests run as root.
    s.file = session_container_path(f, "ses-held").string();
    // The child folder matters: an empty folder could be removed by a plain remove call, and the
    // delete would then succeed.
    fs::create_directories(fs::path(*s.file) / "inside");
    ASSERT_TRUE(save_sessions_catalogue(f, {s}));

    test::LogCapture logs;
    auto r = delete_recording_session("ses-held");
    ASSERT_FALSE(r);
    // The text in brackets is the system's own message for trying to unlink a folder on Linux,
    // passed on to the user as the cause.
    EXPECT_EQ(r.error(), "part of that recording could not be deleted (Is a directory) - the entry was kept so you "
                         "can retry once its folder is writable again");
    // The row must outlive a partial failure, since it is what a later retry starts from.
    EXPECT_TRUE(stored(f, "ses-held"));
    EXPECT_FALSE(fs::exists(s.files[0]));  // what could go is gone
    EXPECT_EQ(logs.matching("[record] could not delete ").size(), 1u) << logs.all();
}

TEST(SessionDelete, FilesAreDeletedOnlyInsideTheRecordingsFolder) {
    test::TempDir dir;
    // The recordings folder sits one level down, so the temporary folder can also hold a sibling,
    // rec2, whose path begins with the same characters. A fence that compared plain strings would
    // let it through.
    const fs::path f = dir / "rec";
    const std::string inside = test::make_bucket(f, "ses-a");
    const std::string outside = test::make_bucket(dir / "rec2", "ses-a");
    fs::create_symlink(outside, f / "work" / "link.kvexw");
    // A folder with content at a container's path: it lies inside the fence, so the attempt is
    // made and fails, which is a different outcome from being refused.
    fs::create_directories(f / "sessions" / "full.kvex" / "x");
    // A missing file is reported as absent, not refused, although it cannot be resolved. The path
    // with two ".." steps climbs from rec/work to rec and then to the temporary folder, and so
    // names the same file as the outside bucket. It must be judged by where it ends up, not by its
    // first components.
    struct Case {
        fs::path path;
        FileRemovalKind kind;
        bool still_there;
    } cases[] = {
        {f / "work" / "missing.kvexw", FileRemovalKind::absent, false},
        {outside, FileRemovalKind::refused, true},
        {f / "work" / "link.kvexw", FileRemovalKind::refused, true},
        {f / "work" / ".." / ".." / "rec2" / "work" / "ses-a" / "rec-20231114-2215.kvexw", FileRemovalKind::refused, true},
        {f / "sessions" / "full.kvex", FileRemovalKind::failed, true},
        {inside, FileRemovalKind::removed, false},
    };
    test::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = delete_file_inside_recordings_dir(f, c.path);
        EXPECT_EQ(r.kind, c.kind);
        // symlink_status looks at the link itself. A plain exists call would follow it and report
        // on the target instead.
        EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.still_there);
    }
    // Refused directly, through the link and through the ".." path, the one outside file must have
    // survived the three attempts.
    EXPECT_TRUE(fs::exists(outside));
}

// Tracked containers have no catalogue row here: no catalogue is saved in this test. Whether a
// file may be deleted this way is decided by the scene stored in the container.
TEST(SessionDelete, TrackedContainersAreDeletedOnlyAsSuch) {
    test::TempDir dir;
    const fs::path f = dir.path();
    test::FakeRecorder rec(f);
    make_container(session_container_path(f, "Ship-One"), "x",
                   R"({"kind":"tracked_ships","objectType":"ships","objectLabel":"MV Example"})");
    make_container(session_container_path(f, "ses-plain"), "ses-plain");
    // Five bytes that cannot be read as a container, so its kind cannot be established.
    test::write_bytes(session_container_path(f, "broken"), "KVEX?");
    // Marked without any file on disk. Ship-Gone shows that a missing file gives "ok", so the
    // refusal for Ship-Busy proves that the mark is tested first.
    auto busy = mark_session_packaging("Ship-Busy");
    struct Case {
        std::string id, outcome;
    } cases[] = {
        {"ses-plain", "that is a recording session - delete it from its own row"},
        {"a.b", "that is not a recording this app made"},
        {"../x", "that is not a recording this app made"},
        {"Ship-Busy", std::string(kAlreadyPackaging)},
        {"Ship-Gone", "ok"},
        {"Ship-One", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(delete_tracked_recording(c.id)), c.outcome) << c.id;
    auto broken = delete_tracked_recording("broken");
    ASSERT_FALSE(broken);
    // rfind with position 0 tests for a prefix; the cause inside the brackets is left open.
    EXPECT_EQ(broken.error().rfind("that recording could not be read, so it was not deleted (", 0), 0u);
    EXPECT_FALSE(fs::exists(session_container_path(f, "Ship-One")));
    EXPECT_TRUE(fs::exists(session_container_path(f, "ses-plain")));
    // A mark left behind by the delete would block later work on this id, just as Ship-Busy was
    // blocked above.
    EXPECT_FALSE(is_session_packaging("Ship-One"));
}

TEST(SessionDelete, DeleteAllSkipsTheRunningAndTheSavingSessions) {
    test::TempDir dir;
    const fs::path f = dir.path();
    test::FakeRecorder rec(f);
    const Session running = test::running_row("ses-run", {make_bucket(f, "ses-run")});
    rec.set_active(running);
    // This session's container path is a folder with content, so its delete fails and gives the
    // summary its one failure.
    Session held = stopped_row("ses-held", {make_bucket(f, "ses-held")});
    held.file = session_container_path(f, "ses-held").string();
    fs::create_directories(fs::path(*held.file) / "inside");
    ASSERT_TRUE(save_sessions_catalogue(f, {running, stopped_row("ses-a", {make_bucket(f, "ses-a")}),
                                            stopped_row("ses-saving", {make_bucket(f, "ses-saving")}), held}));
    make_container(session_container_path(f, "Ship-One"), "x", R"({"kind":"tracked_ships","objectType":"ships"})");
    auto saving = mark_session_packaging("ses-saving");

    test::LogCapture logs;
    auto r = delete_all_recording_sessions();
    // A session that could not be deleted does not turn the whole call into an error; it is
    // counted in the summary instead.
    ASSERT_TRUE(r) << r.error();
    // The two deleted are ses-a and the tracked container Ship-One, the failure is ses-held and
    // the one still saving is ses-saving. The running session is reported as a flag and not
    // counted.
    EXPECT_EQ(json::to_text(boost::json::value_from(*r)),
              R"({"deleted":2,"failed":1,"stillSaving":1,"skippedRunning":true})");
    EXPECT_EQ(logs.matching("[record] delete-all: ses-held was not deleted (part of that recording").size(), 1u);
    std::vector<std::string> left;
    for (const auto& s : load_sessions_catalogue(f)) left.push_back(s.id);
    // The survivors keep their catalogue order, and ses-held is still listed so that its delete
    // can be tried again.
    EXPECT_EQ(left, (std::vector<std::string>{"ses-run", "ses-saving", "ses-held"}));
    EXPECT_FALSE(fs::exists(session_container_path(f, "Ship-One")));

    test::FakeRecorder none(std::nullopt);
    EXPECT_EQ(delete_all_recording_sessions().error(), kNotInitialised);
}

TEST(SessionConvert, PackagesOnceAndRefusesWhileRunningOrSaving) {
    test::TempDir dir;
    const fs::path f = dir.path();
    test::FakeRecorder rec(f);
    const Session running = test::running_row("ses-run", {make_bucket(f, "ses-run")});
    rec.set_active(running);
    ASSERT_TRUE(save_sessions_catalogue(f, {stopped_row("ses-raw", {make_bucket(f, "ses-raw")}), running}));

    const std::string dest = session_container_path(f, "ses-raw").string();
    // The conversion is finished when the call returns, so the container can be read and the row
    // checked at once.
    auto first = convert_recording_session("ses-raw");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, dest);
    EXPECT_EQ(stored(f, "ses-raw")->file, dest);
    auto summary = read_container_summary(dest);
    ASSERT_TRUE(summary) << summary.error();
    // The fixture's bucket carries two events, and both must arrive in the container.
    EXPECT_EQ(summary->events, 2u);
    EXPECT_EQ(summary->header.session.id, "ses-raw");

    // Already packaged: the same path at once, nothing written again.
    test::set_mtime(dest, 1'000'000);
    EXPECT_EQ(*convert_recording_session("ses-raw"), dest);
    // The old timestamp acts as a marker: writing the container again would have replaced it with
    // the current time.
    EXPECT_EQ(test::mtime_s(dest), 1'000'000);
    // Deleted by hand: packaged anew into the same path from the buckets.
    fs::remove(dest);
    // The row still names the container, so the stored path alone is not proof that it exists.
    // Rebuilding works because packaging left the buckets in place.
    EXPECT_EQ(*convert_recording_session("ses-raw"), dest);
    EXPECT_TRUE(fs::exists(dest));

    auto saving = mark_session_packaging("ses-raw");
    // The container exists again at this point, yet the call is refused: the mark is tested before
    // the shortcut that returns a finished file.
    EXPECT_EQ(convert_recording_session("ses-raw").error(), kAlreadyPackaging);
    EXPECT_EQ(convert_recording_session("ses-run").error(), kStillRunning);
    EXPECT_EQ(convert_recording_session("ses-none").error(), "no recording session ses-none");
}

// Plays three orders of events: the delete before the job, the job starting in the middle of the
// delete, and the delete in the middle of the job. In none of them may a container be left without
// its row.
TEST(SessionPackaging, ADeleteAndAPackagingJobNeverBothWin) {
    test::TempDir dir;
    const fs::path f = dir.path();
    test::FakeRecorder rec(f);
    const Session first = stopped_row("ses-first", {make_bucket(f, "ses-first")});
    const Session second = stopped_row("ses-second", {make_bucket(f, "ses-second")});
    ASSERT_TRUE(save_sessions_catalogue(f, {first, second}));

    // The job was queued at the stop, the user deleted the session before the job started: the job
    // finds no row and writes nothing, so there is no container for reconcile to bring back.
    ASSERT_TRUE(delete_recording_session("ses-first"));
    test::LogCapture logs;
    // The job gets the copy of the row taken before the delete. It must look the id up again,
    // since that copy still names buckets that are gone.
    package_session_job(f, first);
    EXPECT_EQ(logs.matching("[record] could not package ses-first: no recording session ses-first").size(), 1u)
        << logs.all();
    EXPECT_FALSE(fs::exists(session_container_path(f, "ses-first")));
    EXPECT_EQ(reconcile_sessions(f).adopted, 0u);
    EXPECT_FALSE(stored(f, "ses-first"));

    // The job starts while the delete runs: it waits for the catalogue lock, then finds no row.
    const Session third = stopped_row("ses-third", {make_bucket(f, "ses-third")});
    save_session_row(f, third);
    std::mutex m;
    std::condition_variable cv;
    bool joining = false;
    std::thread job;
    SessionManageHooks hooks;
    // Runs on the job's thread. The flag is set under the mutex, so the waiting side cannot miss
    // the change between its test and its sleep.
    hooks.package_joining = [&] {
        std::lock_guard l(m);
        joining = true;
        cv.notify_all();
    };
    // Runs inside the delete, on the test's thread, after its checks. It starts the job and holds
    // the delete there until the job has reported in, which makes the overlap certain instead of a
    // matter of timing.
    hooks.delete_checked = [&] {
        job = std::thread([&] { package_session_job(f, third); });
        std::unique_lock l(m);
        // The predicate also covers a job that has set the flag before this wait begins; waiting
        // for the notification alone could then block for good.
        cv.wait(l, [&] { return joining; });
    };
    set_session_manage_hooks_for_tests(&hooks);
    EXPECT_TRUE(delete_recording_session("ses-third"));
    // The join comes before the hooks are cleared because the job uses them and they live on this
    // stack frame. It also ensures that the job's log line is there to be counted.
    job.join();
    set_session_manage_hooks_for_tests(nullptr);
    EXPECT_EQ(logs.matching("[record] could not package ses-third: no recording session ses-third").size(), 1u)
        << logs.all();
    EXPECT_FALSE(fs::exists(session_container_path(f, "ses-third")));
    EXPECT_EQ(reconcile_sessions(f).adopted, 0u);

    // The user deletes while the job runs: refused until the job is done; the row gets its file.
    PackageOptions opts;
    std::string during;
    // The delete is called from within the packaging call, on the same thread. It has to be
    // refused at once: waiting for the mark to clear would never end here.
    opts.before_verify = [&](const fs::path&) { during = error_of(delete_recording_session("ses-second")); };
    auto packaged = package_session(f, second, opts);
    ASSERT_TRUE(packaged) << packaged.error();
    EXPECT_EQ(during, kStillSaving);
    EXPECT_EQ(stored(f, "ses-second")->file, *packaged);
    // The mark is gone once packaging returns, which is what lets the next delete through.
    EXPECT_FALSE(is_session_packaging("ses-second"));
    // Afterwards the delete takes the container with it.
    ASSERT_TRUE(delete_recording_session("ses-second"));
    EXPECT_FALSE(fs::exists(*packaged));
    EXPECT_EQ(reconcile_sessions(f).adopted, 0u);
}

// The recorder counts an event while its session is active; a frame it took off its channel
// before the stop is written after it, so the container can hold more than the row counted. The
// row then says what the file plays back.
TEST(SessionPackaging, TheRowTakesTheContainersEventCount) {
    test::TempDir dir;
    const fs::path f = dir.path();
    test::FakeRecorder rec(f);
    Session s = stopped_row("ses-count", {make_bucket(f, "ses-count")});
    // Set lower than the two events in the bucket, so the check fails if packaging leaves the
    // row's own count alone.
    s.events = 1;
    ASSERT_TRUE(save_sessions_catalogue(f, {s}));
    auto packaged = package_session(f, s);
    ASSERT_TRUE(packaged) << packaged.error();
    EXPECT_EQ(stored(f, "ses-count")->events, 2u);
}

TEST(SessionPackaging, JobLogsItsOutcomeAndKeepsBucketsOutsideTheFolderOut) {
    test::TempDir dir;
    test::TempDir outside;
    const fs::path f = dir.path();
    test::FakeRecorder rec(f);
    // One bucket inside the folder and one outside: the job should package the first and skip the
    // second, not give up on the session.
    const Session s = stopped_row("ses-job", {make_bucket(f, "ses-job"), make_bucket(outside.path(), "x")});
    const Session only_outside = stopped_row("ses-out", {make_bucket(outside.path(), "y")});
    ASSERT_TRUE(save_sessions_catalogue(f, {s, only_outside}));

    test::LogCapture logs;
    // The job returns nothing, so the log is where its outcome can be seen.
    package_session_job(f, s);
    const std::string dest = session_container_path(f, "ses-job").string();
    EXPECT_EQ(logs.matching("[record] packaged ses-job -> " + dest).size(), 1u) << logs.all();
    EXPECT_EQ(logs.matching("ses-job: leaving out " + s.files[1] + " - it is not inside the recordings folder").size(),
              1u);
    EXPECT_EQ(read_container_summary(dest)->events, 2u);  // the outside bucket's lines are not in it

    package_session_job(f, only_outside);
    // With its one bucket left out there is nothing to package. The message quotes the session's
    // name, while the prefix carries the id.
    EXPECT_EQ(logs.matching("[record] could not package ses-out: \"Evening flights\" has no recording files left")
                  .size(),
              1u)
        << logs.all();

    // Playback resolves through the listing, computed fields included.
    auto resolved = resolve_session_for_playback("ses-job");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->file, dest);
    // Sizes are not kept when the catalogue is loaded, so a value above zero shows that the row
    // came through the listing.
    EXPECT_GT(resolved->size_bytes, 0u);
    EXPECT_FALSE(resolve_session_for_playback("ses-none"));
}

}  // namespace
}  // namespace vx::recording
