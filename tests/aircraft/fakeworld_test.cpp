// The aircraft pipeline against the loopback stand-in: real-shaped answers, rate refusals,
// malformed answers and emergencies, end to end through fetch, decode, merge and frame.
#include <gtest/gtest.h>

#include <cmath>

#include "aircraft/adsb_decode.hpp"
#include "aircraft/adsb_tick.hpp"
#include "aircraft_fakes.hpp"
#include "support/fakeworld_process.hpp"

namespace vx::aircraft {
namespace {
using testing::run_sync;

// Plain HTTP to 127.0.0.1 only; the call blocks the test's single thread, which is enough here.
class LoopbackHttp : public AggregatorHttp {
public:
    // The coroutine never suspends, so a request is finished before the caller goes on. A body
    // limit of 0 means none was given and becomes 64 MiB. Only a failed transfer is returned as an
    // error; a refusal such as 429 comes back as an ordinary reply with its status, which the
    // retry logic needs to see.
    asio::awaitable<Result<HttpReply>> get(std::string url, HttpRequestOptions options) override {
        auto r = test::loopback_get(url, options.headers, options.max_body_bytes ? options.max_body_bytes : 64u << 20);
        if (!r) co_return std::move(r).take_error();
        co_return HttpReply{r->first, std::move(r->second)};
    }
};

using test::FakeworldProcess;

class Fakeworld : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world_ = new FakeworldProcess(); }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override {
        if (!world_->has("adsb_lol") || !world_->has("adsb_fi")) GTEST_SKIP() << "fakeworld is not built next to the tests";
        // Refusals and emergencies set by one test live in the shared process and would otherwise
        // carry over into the next.
        world_->control("/control/aircraft?reset=1");
    }

    // Time is read from the system clock but waits go to the fake sleeper, so a retry is recorded
    // in its list of waits.
    Result<std::vector<AircraftState>> fetch(const std::string& url) {
        return run_sync(fetch_adsb_feed(AdsbFetch{http_, sleeper_, system_clock()}, url));
    }

    static FakeworldProcess* world_;
    LoopbackHttp http_;
    FakeClock fake_clock_;
    // Built from the fake clock, which must therefore be declared first.
    testing::FakeSleeper sleeper_{fake_clock_};
    testing::LogCapture log_;
};
FakeworldProcess* Fakeworld::world_ = nullptr;

TEST_F(Fakeworld, FullCycleFillsTheRegistryWithSaneAircraft) {
    AircraftRegistry registry;
    testing::FakeHandoff handoff;
    testing::FakeApp app;
    auto state = std::make_shared<core::AppState>();
    state->aircraft_enabled = true;
    AdsbTick tick(app, state, AdsbEndpoints{world_->url("adsb_lol"), world_->url("adsb_fi")},
                  AdsbTickDeps{http_, sleeper_, system_clock(), registry, handoff});
    EXPECT_EQ(run_sync(tick.step()), kTickInterval);
    EXPECT_GT(registry.size(), 500u);
    // An ASSERT inside the lambda leaves only the lambda, so the checks after this call still run
    // when a record fails.
    registry.read([](const AircraftMap& m) {
        for (const auto& [id, s] : m) {
            ASSERT_EQ(id.size(), 6u);
            ASSERT_TRUE(std::isfinite(s.lat) && std::fabs(s.lat) <= 90);
            ASSERT_TRUE(s.time_pos.has_value());
            ASSERT_TRUE(s.callsign.has_value());
        }
    });
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].payload.at("states").as_array().size(), registry.size());
    EXPECT_EQ(state->aircraft_status.get().count, registry.size());
}

// With one refusal the retry succeeds. With two, both attempts are used up and the 429 becomes the
// error; a third attempt would have succeeded, so this also shows that there is none. The
// sleeper's list covers both fetches, one wait each.
TEST_F(Fakeworld, RateRefusalIsRetriedOnce) {
    const std::string mil = world_->url("adsb_lol") + "/v2/mil";
    world_->control("/control/aircraft?refuse=1");
    auto once = fetch(mil);
    ASSERT_TRUE(once.ok()) << once.error();
    EXPECT_FALSE(once->empty());
    world_->control("/control/aircraft?refuse=2");
    auto twice = fetch(mil);
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error(), "HTTP 429 Too Many Requests");
    EXPECT_EQ(sleeper_.waits, (std::vector<std::chrono::milliseconds>{kRateRetryDelay, kRateRetryDelay}));
}

TEST_F(Fakeworld, MalformedAnswersAreRejectedOrSanitised) {
    struct Case {
        const char* kind;
        bool ok;
        // Compared only when the answer is accepted; for rejected ones it is just a filler.
        std::size_t kept;
    };
    const Case cases[] = {
        {"not-json", false, 0},     {"truncated", false, 0}, {"null-ac", false, 0},      {"wrong-type", false, 0},
        {"duplicate-key", false, 0}, {"deep", false, 0},     {"huge-string", true, 1},   {"nan-position", true, 1},
        {"huge-array", true, kMaxRecordsPerAnswer},
    };
    // The three accepted kinds each leave a "kept" line in the log, which is where the count of 3
    // after the loop comes from. An oversized text or array is cut to its limit rather than
    // refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        auto r = fetch(world_->url("adsb_lol") + "/v2/mil?fw_malformed=" + c.kind);
        ASSERT_EQ(r.ok(), c.ok) << (r ? "" : r.error());
        if (r) {
            EXPECT_EQ(r->size(), c.kept);
        }
        if (r && std::string_view(c.kind) == "huge-string") {
            EXPECT_EQ(r->front().callsign->size(), kMaxCallsignBytes);
        }
    }
    // The sanitised ones said so in the log.
    EXPECT_EQ(log_.matching("[adsb] " + world_->url("adsb_lol") + "/v2/mil: kept").size(), 3u);
}

// The switch is left at its default here, and the step returns the emergency interval instead of
// the normal one. The aircraft found go out in a frame and to auto-recording, but the registry
// stays empty.
TEST_F(Fakeworld, EmergenciesReachAutoRecordWhileTheDomainIsOff) {
    world_->control("/control/aircraft?emergency=7700&count=3");
    world_->control("/control/aircraft?emergency=7600&count=1");  // the first one squawks 7600 now
    AircraftRegistry registry;
    testing::FakeHandoff handoff;
    testing::FakeApp app;
    auto state = std::make_shared<core::AppState>();
    AdsbTick tick(app, state, AdsbEndpoints{world_->url("adsb_lol"), world_->url("adsb_fi")},
                  AdsbTickDeps{http_, sleeper_, system_clock(), registry, handoff});
    EXPECT_EQ(run_sync(tick.step()), kEmergencySweepInterval);
    EXPECT_EQ(registry.size(), 0u);
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].payload.at("states").as_array().size(), 3u);
    ASSERT_EQ(handoff.auto_records.size(), 1u);
    const auto& candidates = handoff.auto_records[0];
    ASSERT_EQ(candidates.size(), 3u);
    // Two aircraft still squawk 7700 and one 7600; the radio failure comes last among the
    // candidates, although it was set on the first aircraft.
    EXPECT_EQ(candidates[2].kind, EmergencyKind::radio_failure);
}

}  // namespace
}  // namespace vx::aircraft
