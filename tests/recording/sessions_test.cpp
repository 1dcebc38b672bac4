#include "recording/sessions.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/domain_signals.hpp"
#include "recording/kvex_packager.hpp"
#include "recording/recorder.hpp"
#include "recording/recorder_state.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vx::recording {
namespace {

namespace bj = boost::json;

struct SessionsFixture {
    test::TempDir dir;
    FakeClock clock{1709300702'000};  // 2024-03-01 13:45:02 UTC
    SessionsFixture() {
        // Other tests switch domains on; a start here must see every recorder flag off.
        for (auto* flag : {&recorder_domain_flags.aircraft, &recorder_domain_flags.ships,
                           &recorder_domain_flags.satellites, &recorder_domain_flags.ground})
            flag->store(false);
        set_active_session(std::nullopt);
        set_recordings_base_dir(dir.path());
        recording_enabled.store(true);
    }
    ~SessionsFixture() {
        set_active_session(std::nullopt);
        set_recordings_base_dir(std::nullopt);
        recording_enabled.store(true);
    }
};

TEST(RecordingSessions, StartsInOneSecondGetNumberedIdsAndEachStopsTheLast) {
    SessionsFixture f;
    test::LogCapture log;
    auto a = start_recording_session(nullptr, std::nullopt, false, f.clock);
    auto b = start_recording_session(bj::array{1}, std::string("  "), false, f.clock);
    auto c = start_recording_session(*json::parse(R"({"recordedDomains":"x"})"), std::string(" Night "), true, f.clock);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->id, "ses-20240301-134502");
    EXPECT_EQ(b->id, "ses-20240301-134502-2");
    EXPECT_EQ(c->id, "ses-20240301-134502-3");
    EXPECT_EQ(b->name, "Recording 2024-03-01 13:45");
    EXPECT_EQ(c->name, "Night");
    EXPECT_EQ(json::to_text(a->scene), "null");  // not an object: unchanged, no domain list
    EXPECT_EQ(json::to_text(b->scene), "[1]");
    EXPECT_EQ(json::to_text(c->scene), R"({"recordedDomains":[]})");
    EXPECT_EQ(active_session()->id, c->id);

    const auto rows = load_sessions_catalogue(f.dir.path());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].ended_ts, 1709300702);  // stopped by the second start
    EXPECT_EQ(rows[1].ended_ts, 1709300702);
    EXPECT_FALSE(rows[2].ended_ts);
    // The stop of the running session comes before the new one starts.
    const auto starts = log.matching("[record]");
    ASSERT_GE(starts.size(), 6u);
    EXPECT_NE(starts[2].find("enabled = false"), std::string::npos);
    EXPECT_NE(starts[3].find("session stop: ses-20240301-134502 (0 events)"), std::string::npos);
    EXPECT_NE(starts[4].find("enabled = true"), std::string::npos);
}

// A scene too large for a container's header could never be packaged: refused at the start with
// the packager's reason, the running session left running; one just within the bound starts.
TEST(RecordingSessions, AStartWhoseHeaderCouldNeverBeStoredIsRefused) {
    SessionsFixture f;
    ASSERT_TRUE(start_recording_session(bj::object{}, std::string("running"), false, f.clock));
    auto big = start_recording_session(bj::object{{"note", std::string(70'000, 'x')}}, std::nullopt, false, f.clock);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), kHeaderTooLarge);
    EXPECT_EQ(active_session()->name, "running");
    EXPECT_EQ(load_sessions_catalogue(f.dir.path()).size(), 1u);
    EXPECT_TRUE(start_recording_session(bj::object{{"note", std::string(60'000, 'x')}}, std::nullopt, false, f.clock));
}

TEST(RecordingSessions, StopAndTheSwitch) {
    SessionsFixture f;
    EXPECT_FALSE(stop_active_session(f.clock));  // nothing running: null, switch off
    EXPECT_FALSE(recording_enabled.load());
    set_recording_enabled(true);
    EXPECT_TRUE(recording_enabled.load());
    ASSERT_TRUE(start_recording_session(bj::object{}, std::nullopt, false, f.clock));
    set_recording_enabled(false);  // stops the session
    EXPECT_FALSE(active_session());
    EXPECT_FALSE(recording_enabled.load());
    // Camera reports need a running session.
    record_camera_event(1, 2, 3, 4, 5);

    set_recordings_base_dir(std::nullopt);
    auto none = start_recording_session(nullptr, std::nullopt, false, f.clock);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Recording is not initialised yet");
}

TEST(RecordingSessions, SessionsFolderFollowsTheStatusSnapshot) {
    SessionsFixture f;
    core::AppState state;
    auto before = ensure_sessions_dir(state);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), "Recording folder not initialised yet");
    state.recording_status.write([&](RecordingStatus& s) { s.base_dir = f.dir.path().string(); });
    auto p = ensure_sessions_dir(state);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (f.dir.path() / "sessions").string());
    EXPECT_TRUE(std::filesystem::is_directory(*p));
}

}  // namespace
}  // namespace vx::recording
