/*
 * Checks how recordings on disk are recognised and listed, and how their folder is opened or
 * changed. Kind, label and start time come from the file name, while size and modification time
 * come from the file system, and the list is sorted by the latter. Folder actions go through an
 * AppState made for the test and a launcher that is replaced for a while, so no program is
 * started.
 */
#include "recording/recordings_folder.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/user_prefs.hpp"
#include "platform/open_url.hpp"
#include "recording/recorder.hpp"
#include "support/recording_support.hpp"

namespace vx::recording {
namespace {

namespace fs = std::filesystem;

// The time is set last because writing the byte would move it; file_clock has its own epoch, hence
// the conversion.
void touch(const fs::path& p, std::int64_t unix_s) {
    fs::create_directories(p.parent_path());
    test::write_bytes(p, "x");
    fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unix_s))));
}

// A number after the last dash is the start when a label part, even an empty one, comes before it:
// ships--5 has an empty label and start 5, not -5. With one part, as in ships-257123450, that part
// is the label and the start is 0. A number too large for 64 bits also gives 0, but is still cut
// from the label. A prefix that does not match exactly gives unknown and no label.
TEST(RecordingsFolder, TrackedFileNames) {
    struct Case {
        const char* name;
        const char* kind;
        std::optional<std::string> label;
        std::int64_t start;
    } cases[] = {
        {"aircraft-4ca1d3-1709300000.kvexw", "tracked_aircraft", "4ca1d3", 1709300000},
        {"ships-257123450.kvexw", "tracked_ships", "257123450", 0},
        {"ground-bus-42-1709300000.kvexw", "tracked_ground", "bus-42", 1709300000},
        {"ships--5.kvexw", "tracked_ships", "", 5},
        {"satellites-25544-+7.jsonl.gz", "tracked_satellites", "25544", 7},
        {"aircraft-x-99999999999999999999.kvexw", "tracked_aircraft", "x", 0},
        {"boat-1.kvexw", "unknown", std::nullopt, 0},
        {"Aircraft-x-1.kvexw", "unknown", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto k = tracked_kind_of_file(c.name);
        EXPECT_EQ(k.kind, c.kind) << c.name;
        EXPECT_EQ(k.label, c.label) << c.name;
        EXPECT_EQ(k.start, c.start) << c.name;
    }
}

// The files to be skipped carry the newest time, 3000, so one let through would head the list.
TEST(RecordingsFolder, ListsBucketsAndTrackedFilesNewestFirst) {
    test::TempDir dir;
    const fs::path work = dir.path() / "work";
    touch(work / "ses-x" / "rec-20240301-1345.kvexw", 2000);
    touch(work / "ses-x" / "rec-20240301-1345.tmp", 3000);
    touch(work / "ses-x" / "notes.kvexw", 3000);
    touch(work / "tracked" / "aircraft-4ca1d3-1709300000.kvexw", 1999);
    touch(work / "tracked" / "idx-tracked.kvexw", 3000);
    touch(work / "tracked" / "boat-1.kvexw", 3000);
    touch(work / "tracked" / "ships--5.kvexw", 2000);

    const auto got = list_recording_files(dir.path());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(json::to_text(boost::json::value_from(got[0])),
              R"({"path":")" + (work / "ses-x" / "rec-20240301-1345.kvexw").string() +
                  R"(","fileKind":"main_bucket","objectLabel":null,"startTs":1709300700,"sizeBytes":1,"modifiedTs":2000})");
    EXPECT_EQ(got[1].file_kind, "tracked_ships");  // same time as the bucket: collection order
    EXPECT_EQ(got[1].object_label, std::optional<std::string>(""));
    EXPECT_EQ(got[2].file_kind, "tracked_aircraft");
    EXPECT_TRUE(list_recording_files(dir.path() / "missing").empty());
}

TEST(RecordingsFolder, OpeningAndSwitching) {
    test::TempDir dir;
    core::AppState state;
    state.data_root.set(dir.path() / "data");
    std::vector<std::vector<std::string>> started;
    auto previous = platform::set_launcher([&](const std::vector<std::string>& argv) -> Result<void> {
        started.push_back(argv);
        return ok();
    });

    auto early = open_sessions_folder(state);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "Recording folder not initialised yet");
    EXPECT_TRUE(list_recordings(state).empty());

    state.recording_status.write([&](RecordingStatus& s) { s.base_dir = (dir.path() / "rec").string(); });
    ASSERT_TRUE(open_sessions_folder(state));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (std::vector<std::string>{"xdg-open", (dir.path() / "rec" / "sessions").string()}));
    // The replacement refers to the local list of calls, so it must not stay installed after the
    // test.
    platform::set_launcher(std::move(previous));

    // The folder cannot be made under a file: nothing else changes.
    test::write_bytes(dir.path() / "file", "x");
    // The folder is created before the preference is saved, so a failure here leaves recording_dir
    // unset.
    auto bad = set_recording_folder(state, (dir.path() / "file" / "rec").string());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("create dir: ")) << bad.error();
    EXPECT_FALSE(core::load_user_prefs(dir.path() / "data").recording_dir);

    // Without a running recorder the preference is saved but the switch cannot be queued.
    if (!control_sender()) {
        auto r = set_recording_folder(state, (dir.path() / "new").string());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Recording task not initialised");
        EXPECT_EQ(core::load_user_prefs(dir.path() / "data").recording_dir, (dir.path() / "new").string());
    }
}

}  // namespace
}  // namespace vx::recording
