/*
 * Drives a KeepAwakeLoop by hand with a fake inhibitor and a fake clock, so neither real time nor
 * the operating system takes part. Each call to check() is one step of the loop. A test changes
 * the recording flag, the setting or the clock, calls check() and then reads the inhibitor's
 * counts, the holding flag, the gap counters or the captured log.
 */
#include "recording/keep_awake.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace vx::recording {
namespace {

// A refused hold() returns before the increment, so holds counts successes, while releases also
// counts calls that fail.
class FakeInhibitor : public platform::SleepInhibitor {
public:
    bool fail_hold = false;
    bool fail_release = false;
    int holds = 0, releases = 0;
    Result<void> hold() override {
        if (fail_hold) return err("The name org.freedesktop.login1 was not provided by any .service files");
        ++holds;
        return ok();
    }
    Result<void> release() override {
        ++releases;
        if (fail_release) return err("Bad file descriptor");
        return ok();
    }
};

// The loop is given pointers to the members above it and a lambda that captures this. Keep loop
// last, and do not copy or move the fixture.
struct KeepAwakeFixture {
    FakeInhibitor inhibitor;
    FakeClock clock{1'700'000'000'000};
    bool active = true;
    std::atomic<bool> setting{true};
    std::atomic<bool> holding{false};
    SleepGapCounters counters;
    test::LogCapture log;
    KeepAwakeLoop loop{{&inhibitor, [this] { return active; }, &clock, &setting, &counters, &holding}};
};

TEST(KeepAwake, SleepGapsAreCountedOnlyWhileRecording) {
    struct Case {
        std::int64_t gap_ms;
        bool active_before;
        bool setting;
        std::uint64_t events;
        std::int64_t last_gap;
        const char* minutes;  // in the log line, when one is expected
    } cases[] = {
        {5'000, true, true, 0, 0, nullptr},
        {60'900, true, true, 0, 0, nullptr},
        {61'000, true, true, 1, 61, "slept 1 min"},
        {89'000, true, true, 1, 89, "slept 1 min"},
        {90'000, true, true, 1, 90, "slept 2 min"},
        {600'000, false, true, 0, 0, nullptr},  // recording started during the gap
        {120'000, true, false, 1, 120, "slept 2 min"},  // the setting does not matter
    };
    // Gaps are stored in whole seconds and logged in rounded minutes: 60'900 ms does not count,
    // 61'000 ms is stored as 61, and 89 s reads as 1 min but 90 s as 2 min.
    for (const auto& c : cases) {
        KeepAwakeFixture f;
        f.setting = c.setting;
        f.active = c.active_before;
        // This check sets the baseline for the next one. Recording must already be active here for
        // the gap to count.
        f.loop.check();
        f.active = true;
        f.clock.advance(std::chrono::milliseconds(c.gap_ms));
        f.loop.check();
        EXPECT_EQ(f.counters.events.load(), c.events) << c.gap_ms;
        EXPECT_EQ(f.counters.last_gap_sec.load(), c.last_gap) << c.gap_ms;
        const auto lines = f.log.matching("during an active recording");
        if (c.minutes) {
            ASSERT_EQ(lines.size(), 1u) << c.gap_ms;
            EXPECT_NE(lines[0].find(c.minutes), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << c.gap_ms;
        }
    }
}

TEST(KeepAwake, TheRequestFollowsRecordingAndTheSetting) {
    KeepAwakeFixture f;
    f.active = false;
    f.loop.check();
    EXPECT_EQ(f.inhibitor.holds, 0);
    f.active = true;
    f.loop.check();
    EXPECT_EQ(f.inhibitor.holds, 1);
    EXPECT_TRUE(f.holding.load());
    f.setting = false;
    f.loop.check();
    EXPECT_EQ(f.inhibitor.releases, 1);
    EXPECT_FALSE(f.holding.load());
    f.setting = true;
    f.loop.check();
    EXPECT_EQ(f.inhibitor.holds, 2);
    // A failed release still clears the holding flag, and the failure is logged once.
    f.inhibitor.fail_release = true;
    f.loop.finish();
    EXPECT_FALSE(f.holding.load());
    EXPECT_EQ(f.log.matching("the clear call reported a failure").size(), 1u);
    EXPECT_EQ(f.log.matching("asked the system to stay awake (recording active)").size(), 2u);
}

TEST(KeepAwake, AMissingLogindIsLoggedOnceAndRetried) {
    KeepAwakeFixture f;
    f.inhibitor.fail_hold = true;
    // Repeated failures share one log line, yet each check tries again, so the hold succeeds once
    // the service answers.
    for (int i = 0; i < 4; ++i) f.loop.check();
    EXPECT_FALSE(f.holding.load());
    const auto failed = f.log.matching("could not ask the system to stay awake");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("org.freedesktop.login1"), std::string::npos);
    f.inhibitor.fail_hold = false;
    f.loop.check();
    EXPECT_TRUE(f.holding.load());
}

}  // namespace
}  // namespace vx::recording
