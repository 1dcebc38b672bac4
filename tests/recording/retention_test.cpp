/*
 * Checks which working files a prune may delete and how the recording status is counted. Fixture
 * sessions get a real bucket, optionally a real container, and a chosen modification time; their
 * rows reach the catalogue when save is called. A prune then weighs the age of a session folder
 * against whether its content is also held in a container that opens, and keeps the folder in
 * doubt. The tests set process-wide recorder state themselves where they depend on it.
 */
#include "recording/retention.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "recording/kvex_packager.hpp"
#include "recording/recorder.hpp"
#include "recording/recorder_state.hpp"
#include "support/kvex_support.hpp"
#include "support/log_capture.hpp"
#include "support/recording_support.hpp"

namespace vx::recording {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1709310000;
// A folder is old when its newest file is before this second: with 60 minutes the cutoff is
// 1709306400, so 1709306399 is pruned and 1709306400 stays.
constexpr std::int64_t kCutoff = kNow - 60 * 60;

// An existing file keeps its content and gets only a new time, so a real bucket can be aged
// without spoiling it.
void touch(const fs::path& p, std::int64_t unix_s, std::string_view bytes = "x") {
    fs::create_directories(p.parent_path());
    if (!fs::exists(p)) test::write_bytes(p, bytes);
    fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unix_s))));
}

struct RetentionFixture {
    test::TempDir dir;
    FakeClock clock{kNow * 1000};
    RecorderWriter writer;
    std::vector<Session> rows;
    test::LogCapture log;

    RetentionFixture() { writer.base_dir = dir.path(); }
    fs::path work(std::string_view id, std::string_view file = "rec-20240301-1345.kvexw") const {
        return dir.path() / "work" / std::string(id) / std::string(file);
    }
    // A session whose bucket was last written at `t`; packaged when asked (a real container).
    void session(const std::string& id, std::int64_t t, bool packaged) {
        const fs::path bucket = work(id);
        fs::create_directories(bucket.parent_path());
        test::write_bucket(bucket, {{test::line(1000, "aircraft", R"({"states":[]})")}}, sealed::recording_key_material());
        Session s;
        s.id = id;
        s.name = id;
        s.started_ts = 1000;
        s.ended_ts = 2000;
        s.files = {bucket.string()};
        if (packaged) {
            const fs::path c = session_container_path(dir.path(), id);
            fs::create_directories(c.parent_path());
            PackageSource src{id, id, 1000, 2000, false, nullptr, s.files};
            ASSERT_TRUE(package_recording(src, std::nullopt, c));
            s.file = c.string();
        }
        // Ageing comes last, since writing the bucket gives it the current time.
        touch(bucket, t);
        rows.push_back(s);
    }
    void save() { ASSERT_TRUE(save_sessions_catalogue(dir.path(), rows)); }
    void prune() { prune_expired_buckets(writer, 60, clock); }
};

// The newest file decides for the whole folder: in ses-note the bucket is 500 seconds too old, but
// a note dated exactly at the cutoff protects it.
TEST(Retention, QuietPackagedSessionsLoseTheirBucketsAndEverythingElseStays) {
    RetentionFixture f;
    set_active_session(std::nullopt);
    f.session("ses-old", kCutoff - 1, true);
    f.session("ses-edge", kCutoff, true);
    f.session("ses-raw", kCutoff - 500, false);  // never packaged: its buckets are the recording
    f.session("ses-note", kCutoff - 500, true);
    touch(f.work("ses-note", "notes.txt"), kCutoff);
    f.session("ses-writing", kCutoff - 500, true);
    // Age and container would allow deletion here; being the writer's current session is what
    // keeps the folder.
    f.writer.bucket_session_id = "ses-writing";
    touch(f.dir.path() / "work" / "tracked" / "aircraft-abc-1.kvexw", kCutoff - 500);
    touch(f.dir.path() / "work" / "Tracked" / "ships-1.kvexw", kCutoff - 500);
    fs::create_directories(f.dir.path() / "work" / "ses-empty");
    f.save();

    f.prune();
    EXPECT_FALSE(fs::exists(f.work("ses-old").parent_path()));
    EXPECT_TRUE(fs::exists(f.work("ses-edge")));
    EXPECT_TRUE(fs::exists(f.work("ses-raw")));
    EXPECT_TRUE(fs::exists(f.work("ses-note")));
    EXPECT_TRUE(fs::exists(f.work("ses-writing")));
    EXPECT_TRUE(fs::exists(f.dir.path() / "work" / "tracked" / "aircraft-abc-1.kvexw"));
    EXPECT_TRUE(fs::exists(f.dir.path() / "work" / "Tracked" / "ships-1.kvexw"));
    EXPECT_FALSE(fs::exists(f.dir.path() / "work" / "ses-empty"));
    EXPECT_TRUE(fs::exists(session_container_path(f.dir.path(), "ses-old")));  // containers are never pruned

    // Once the note is old too, the working files go but the folder stays for the note.
    touch(f.work("ses-note", "notes.txt"), kCutoff - 1);
    f.prune();
    EXPECT_FALSE(fs::exists(f.work("ses-note")));
    EXPECT_TRUE(fs::exists(f.work("ses-note", "notes.txt")));
}

TEST(Retention, AnUnreadableCatalogueProtectsEverything) {
    RetentionFixture f;
    set_active_session(std::nullopt);
    f.session("ses-old", kCutoff - 100, true);
    f.session("ses-raw", kCutoff - 100, false);
    f.save();
    // Overwrites the catalogue after save, so the rows stay in the fixture but are lost on disk.
    test::write_bytes(sessions_catalogue_path(f.dir.path()), "this is not a working file at all, just text");

    f.prune();  // the catalogue is moved aside and nothing is deleted
    EXPECT_TRUE(fs::exists(f.work("ses-old")));
    EXPECT_TRUE(fs::exists(f.work("ses-raw")));
    EXPECT_TRUE(fs::exists(sessions_catalogue_path(f.dir.path()).string() + ".bad"));

    // The next prune sees an empty catalogue: only the folder with a readable container loses its buckets.
    f.prune();
    // With the rows gone, the container itself is the proof: ses-old has one that opens, ses-raw
    // has none.
    EXPECT_FALSE(fs::exists(f.work("ses-old")));
    EXPECT_TRUE(fs::exists(f.work("ses-raw")));

    // A container that does not open protects its buckets as well.
    f.session("ses-broken", kCutoff - 100, false);
    // Written after session() and without another save, so the catalogue holds no row for it and
    // the decision rests on the container.
    test::write_bytes(session_container_path(f.dir.path(), "ses-broken"), "KVEX garbage");
    f.prune();
    EXPECT_TRUE(fs::exists(f.work("ses-broken")));
}

// Bucket names are matched with their case and outside the tracked folder, which leaves two files
// of 5 and 3 bytes, 8 in all. Container extensions match in either case: x.kvex and y.KVEX give 7
// + 2 = 9.
TEST(RecordingStatusScan, CountsBucketsAndSessions) {
    RetentionFixture f;
    recording_enabled.store(true);
    const fs::path ses = f.dir.path() / "work" / "ses-x";
    touch(ses / "rec-20240301-1345.kvexw", kNow, "12345");
    touch(ses / "rec-20240301-1400.kvexw", kNow, "123");
    touch(ses / "REC-20240301-1345.kvexw", kNow);
    touch(ses / "rec-20240301-1345.KVEXW", kNow);
    touch(ses / "notes.kvexw", kNow);
    touch(f.dir.path() / "work" / "tracked" / "rec-20240301-1345.kvexw", kNow);
    touch(f.dir.path() / "sessions" / "x.kvex", kNow, "1234567");
    touch(f.dir.path() / "sessions" / "y.KVEX", kNow, "12");
    Session a;
    a.id = "a";
    a.name = "a";
    a.file = (f.dir.path() / "sessions" / "x.kvex").string();
    Session b = a;
    b.id = "b";
    f.rows = {a, b};
    f.save();
    f.writer.events_written = 7;

    const auto st = scan_recording_status(f.writer, 30);
    EXPECT_EQ(st.bucket_count, 2u);
    EXPECT_EQ(st.disk_bytes, 8u);
    // These come from the names, 13:45 and 14:00, as the files here carry the modification time
    // kNow.
    EXPECT_EQ(st.oldest_timestamp, 1709300700);
    EXPECT_EQ(st.newest_timestamp, 1709301600);
    EXPECT_EQ(st.session_count, 3u);  // two rows and one stray container
    EXPECT_EQ(st.session_bytes, 9u);  // x counted once, plus y
    EXPECT_EQ(st.events_recorded, 7u);
    EXPECT_EQ(st.retention_minutes, 30);
    EXPECT_EQ(st.base_dir, f.dir.path().string());
    EXPECT_TRUE(st.enabled);

    RecorderWriter empty;
    // A folder that does not exist gives zeros, not an error.
    empty.base_dir = f.dir.path() / "nothing";
    const auto none = scan_recording_status(empty, 60);
    EXPECT_EQ(none.bucket_count + none.disk_bytes, 0u);
    EXPECT_EQ(none.oldest_timestamp, 0);
    EXPECT_EQ(none.newest_timestamp, 0);
}

}  // namespace
}  // namespace vx::recording
