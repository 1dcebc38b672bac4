// The premium poll's cycles: when it asks (domain on, premium enabled with a key, a box), which
// provider it names, what it merges and emits, how failures reach the aircraft status, and that
// its aircraft age out like every other source's.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "aircraft/aircraft_registry.hpp"
#include "aircraft/premium_poll.hpp"
#include "aircraft_fakes.hpp"
#include "support/log_capture.hpp"

namespace vx::aircraft {
namespace {

using testing::FakeApp;
using testing::FakeSleeper;

// Runs a coroutine to its end on a fresh io_context; its exception comes out here.
void run_sync(asio::awaitable<void> aw) {
    // The completion handler keeps the coroutine's exception, or null after a normal end. run()
    // returns when no work is left, so failure is settled before it is tested. The handler
    // captures it by reference, which holds because run() ends inside this scope.
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

// Scripted answers go in; the requests, merged records, frame count and app events come out. The
// deps lambdas capture this, so a world must not be copied or moved: the copy's lambdas would
// still write to the first one.
struct PollWorld {
    core::AppStatePtr state = std::make_shared<core::AppState>();
    FakeApp app;
    std::vector<std::string> asked;  // "provider key west,south,east,north"
    // Used up from the front, one per fetch. Once empty, a fetch succeeds with a default answer,
    // so a test scripts just the cycles it cares about.
    std::deque<Result<PremiumAnswer>> answers;
    std::vector<AircraftState> merged;
    int frames = 0;
    PremiumPollDeps deps;

    PollWorld() {
        // A coroutine lambda reaches its captures through the lambda object, so deps has to
        // outlive the awaitable. cycle() keeps to this by running each one to its end.
        deps.fetch = [this](const PremiumSelection& s, const core::PremiumBox& b) -> asio::awaitable<Result<PremiumAnswer>> {
            asked.push_back(fmt::format("{} {} {},{},{},{}", s.provider, s.key, b.west, b.south, b.east, b.north));
            Result<PremiumAnswer> r = answers.empty() ? Result<PremiumAnswer>(PremiumAnswer{}) : answers.front();
            if (!answers.empty()) answers.pop_front();
            co_return r;
        };
        deps.merge = [this](std::vector<AircraftState>& r) { merged.insert(merged.end(), r.begin(), r.end()); };
        deps.emit_frame = [this] { ++frames; };
        // The starting state meets every condition for a request. The blanks around the key make
        // trimming visible: the recorded request reads "rb-key".
        state->aircraft_enabled = true;
        core::Credentials c;
        c.premium_enabled = true;
        c.radarbox_key = " rb-key ";
        state->active_credentials.set(c);
        state->premium_bbox.set(core::PremiumBox{-1, 50, 1, 52});
    }
    // Each cycle gets its own io_context; what carries over between cycles lives in state, app and
    // the world itself.
    void cycle() { run_sync(premium_poll_cycle(app, *state, deps)); }
    // Lists premiumLastError from the aircraft-status events in the order they were emitted. A
    // JSON null, meaning the error was cleared, becomes nullopt, so a clearing event still counts
    // as an entry.
    std::vector<std::optional<std::string>> status_errors() const {
        std::vector<std::optional<std::string>> out;
        for (const auto& e : app.events) {
            if (e.name != "aircraft-status") continue;
            const auto& v = e.payload.as_object().at("premiumLastError");
            out.push_back(v.is_null() ? std::nullopt : std::optional<std::string>(std::string(v.as_string())));
        }
        return out;
    }
};

TEST(PremiumPoll, ChoosesTheProviderByItsExactNameAndTheTrimmedKey) {
    struct Case {
        const char* provider;
        const char* chosen;  // nullptr: no selection
        const char* key;
    };
    // Only the exact names pick aeroapi or adsbx here. The empty name, another letter case and a
    // leading blank all fall back to radarbox with its key.
    const Case cases[] = {
        {"aeroapi", "aeroapi", "fa"}, {"adsbx", "adsbx", "ax"}, {"radarbox", "radarbox", "rb"},
        {"", "radarbox", "rb"},       {"AeroAPI", "radarbox", "rb"}, {" adsbx", "radarbox", "rb"},
    };
    for (const auto& c : cases) {
        core::Credentials cr;
        cr.premium_enabled = true;
        cr.premium_provider = c.provider;
        // Trimming covers the no-break space as well as the ASCII blank, so this key comes out as
        // "fa".
        cr.flightaware_key = "\u00a0fa ";
        cr.rapid_api_adsbx_key = "ax";
        cr.radarbox_key = "rb";
        auto sel = premium_selection(cr);
        ASSERT_TRUE(sel) << c.provider;
        EXPECT_EQ(sel->provider, c.chosen) << c.provider;
        EXPECT_EQ(sel->key, c.key) << c.provider;
    }
    // The key is judged after trimming: a blank and a tab leave nothing, so there is no selection
    // even though premium is enabled.
    core::Credentials blank;
    blank.premium_enabled = true;
    blank.radarbox_key = " \t";
    EXPECT_FALSE(premium_selection(blank));
    // A key without the enabled switch is not enough.
    core::Credentials off;
    off.radarbox_key = "rb";
    EXPECT_FALSE(premium_selection(off));
}

TEST(PremiumPoll, AsksOnlyWithDomainKeyAndBoxAndClearsAStaleErrorOnce) {
    PollWorld w;
    w.answers.push_back(err("RadarBox HTTP 401 Unauthorized"));
    w.cycle();
    ASSERT_EQ(w.asked.size(), 1u);
    EXPECT_EQ(w.asked[0], "radarbox rb-key -1,50,1,52");

    // No box yet, no key, the domain off: no request, and the error left over is cleared once.
    PollWorld no_box;
    no_box.state->premium_bbox.set(std::nullopt);
    no_box.cycle();
    EXPECT_TRUE(no_box.asked.empty());

    // The 401 of the first cycle is still in the status. The first cycle with the domain off emits
    // one null; the second finds nothing to clear and emits nothing, which makes two entries in
    // all.
    w.state->aircraft_enabled = false;
    w.cycle();
    w.cycle();
    EXPECT_EQ(w.asked.size(), 1u);
    EXPECT_EQ(w.status_errors(), (std::vector<std::optional<std::string>>{"RadarBox HTTP 401 Unauthorized", std::nullopt}));
    EXPECT_FALSE(w.state->aircraft_status.get().premium_last_error);
}

TEST(PremiumPoll, ThreeFailuresThenTwoSuccessesGiveFourStatusEvents) {
    PollWorld w;
    test::LogCapture log;
    w.answers.push_back(err("one"));
    w.answers.push_back(err("two"));
    w.answers.push_back(err("three"));
    AircraftState s;
    s.id = "abc123";
    // The same record twice: both reach merge, so the poll does not drop duplicates itself.
    w.answers.push_back(PremiumAnswer{{s, s}, 5});
    w.answers.push_back(PremiumAnswer{{}, 0});
    for (int i = 0; i < 5; ++i) w.cycle();
    // Each failure emits its text and the first success emits null. The second success changes
    // nothing in the error and emits no event: 3 + 1 + 0 = 4.
    EXPECT_EQ(w.status_errors(), (std::vector<std::optional<std::string>>{"one", "two", "three", std::nullopt}));
    EXPECT_EQ(w.frames, 2);  // no frame after a failure; one after an empty success
    EXPECT_EQ(w.merged.size(), 2u);
    EXPECT_EQ(log.matching("[premium/radarbox] fetch failed: ").size(), 3u);
    EXPECT_EQ(log.matching("[premium/radarbox] 2 aircraft in view (credits cost 5)").size(), 1u);
    EXPECT_EQ(log.matching("[premium/radarbox] 0 aircraft in view (credits cost 0)").size(), 1u);
    EXPECT_EQ(log.all().find("rb-key"), std::string::npos);
}

TEST(PremiumPoll, TheLoopPausesAMinuteBetweenCycles) {
    PollWorld w;
    FakeClock clock;
    FakeSleeper sleeper(clock);
    int cycles = 0;
    // A copy, captured by value below. Calling w.deps.fetch from inside its own replacement would
    // recurse without end.
    auto fetch = w.deps.fetch;
    w.deps.fetch = [&, fetch](const PremiumSelection& s, const core::PremiumBox& b) -> asio::awaitable<Result<PremiumAnswer>> {
        // The loop has no end of its own, so the third fetch throws. Unlike an err result, which
        // is reported and survived, an exception leaves the loop; by then two cycles and two
        // pauses are done.
        if (++cycles == 3) throw std::runtime_error("stop");
        co_return co_await fetch(s, b);
    };
    EXPECT_THROW(run_sync(premium_poll_loop(w.app, w.state, w.deps, sleeper)), std::runtime_error);
    EXPECT_EQ(sleeper.waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(60), std::chrono::seconds(60)}));
}

TEST(PremiumPoll, PremiumAircraftCarryTheFetchTimeAndAgeOut) {
    FakeClock clock(1'700'000'000'000);
    AircraftRegistry registry(clock);
    auto rb = decode_radarbox_reply(R"({"flights":[{"aircraftModeS":"abc123","latitude":51,"longitude":0}]})");
    ASSERT_TRUE(rb);
    // The mapping takes the fetch time in seconds while the clock counts milliseconds, hence the
    // division.
    auto records = map_radarbox(std::move(*rb), static_cast<double>(clock.unix_ms()) / 1000.0);
    registry.upsert_batch(records);
    ASSERT_TRUE(registry.find("abc123"));
    // The two checks enclose the age limit: live 119 s after the fetch, no longer live at 121 s.
    EXPECT_TRUE(is_live(*registry.find("abc123"), clock.unix_ms() + 119'000));
    EXPECT_FALSE(is_live(*registry.find("abc123"), clock.unix_ms() + 121'000));
    // With a window of 0, an empty tracked set and two hours gone by, nothing holds the record
    // back from prune.
    registry.set_window_ms(0);
    clock.advance(std::chrono::hours(2));
    registry.prune(TrackedSet{});
    EXPECT_FALSE(registry.find("abc123"));
}

}  // namespace
}  // namespace vx::aircraft
