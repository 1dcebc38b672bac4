// Feeds that fail alone: a flood of ids, hidden characters and impossible values, a switch-off in
// the middle of a cycle and one slow aggregator, each through the real tick and decoder.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include "aircraft/adsb_decode.hpp"
#include "aircraft/adsb_tick.hpp"
#include "aircraft_fakes.hpp"

namespace vx::aircraft {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kNow = 1'700'000'000'000;
const AdsbEndpoints kEndpoints{"https://a.test", "https://b.test"};

// Builds an answer with n aircraft under consecutive ids: first = 0xa00000 and n = 2 give a00000
// and a00001. Padding keeps smaller ids at six hex digits too.
std::string ids_answer(std::size_t first, std::size_t n) {
    std::string body = R"({"ac":[)";
    for (std::size_t i = 0; i < n; ++i) {
        body += fmt::format(R"({}{{"hex":"{:06x}","lat":10,"lon":20,"seen":1}})", i ? "," : "", first + i);
    }
    return body + "]}";
}

// Members are built in declaration order: the sleeper and the registry need the clock, and the
// tick needs everything above it, so it stays last and is destroyed first.
struct Tick {
    explicit Tick(std::size_t ceiling = kRegistryCeiling) : registry(clock, ceiling) {}
    FakeClock clock{kNow};
    testing::FakeHttp http;
    testing::FakeSleeper sleeper{clock};
    AircraftRegistry registry;
    testing::FakeHandoff handoff;
    testing::FakeApp app;
    core::AppStatePtr state = std::make_shared<core::AppState>();
    testing::LogCapture log;
    AdsbTick tick{app, state, kEndpoints, AdsbTickDeps{http, sleeper, clock, registry, handoff}};
};

// Feeds that repeat the same 300 ids stay at 300. 60 feeds with 300 new ids each offer 18,000 and
// stop at 1000. In the third case a single answer of 5000 already exceeds the ceiling of 2000.
TEST(FeedFaults, OneCycleCannotGrowTheRegistryPastItsCeiling) {
    struct Case {
        const char* what;
        bool distinct_per_feed;
        std::size_t records;
        std::size_t ceiling;
        std::size_t peak;
    };
    const Case cases[] = {
        {"60 feeds, the same 300 ids", false, 300, 1000, 300},
        {"60 feeds, 300 new ids each", true, 300, 1000, 1000},
        {"60 feeds, 5000 new ids each", true, 5000, 2000, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tick t(c.ceiling);
        t.state->aircraft_enabled = true;
        std::size_t feed = 0;
        std::size_t peak = 0;
        // The size is sampled at each request, so growth past the ceiling in the middle of the
        // cycle would show even if it were trimmed before the end.
        t.http.fallback = [&](const std::string&) {
            peak = std::max(peak, t.registry.size());
            const std::size_t first = c.distinct_per_feed ? 0x100000 + (feed++) * c.records : 0x100000;
            return Result<HttpReply>(HttpReply{200, ids_answer(first, c.records)});
        };
        testing::run_sync(t.tick.step());
        peak = std::max(peak, t.registry.size());
        EXPECT_EQ(peak, c.peak);
        EXPECT_EQ(t.app.events.size(), 1u);
        // Refusals are expected only where new ids outnumber the ceiling, and then as one line for
        // the whole cycle, not one per aircraft or answer.
        if (c.peak < c.records * 60 && c.distinct_per_feed) {
            EXPECT_EQ(t.log.matching("new aircraft refused this cycle").size(), 1u);
        }
    }
}

TEST(FeedFaults, TextsLoseHiddenCharactersAndNumbersTheirImpossibleValues) {
    struct Case {
        std::string members;
        std::string callsign;  // "-" for absent
        std::optional<double> alt, vel, hdg;
    };
    const Case cases[] = {
        {R"("flight":"AB\u0007C")", "ABC", {}, {}, {}},                        // C0
        {R"("flight":"AB\u0085\u009bC")", "ABC", {}, {}, {}},                  // C1
        {R"("flight":"\u202eCBA\u202c")", "CBA", {}, {}, {}},                  // bidi override
        {R"("flight":"\u2067AB\u2069\u200f")", "AB", {}, {}, {}},              // isolates, mark
        {R"("flight":"A\u200bB\u200dC\u2060\ufeff")", "ABC", {}, {}, {}},      // zero-width, BOM
        {R"("flight":"\u200b\u200b")", "-", {}, {}, {}},                       // nothing left
        {R"("flight":"Caf\u00e9 \u00a0")", "Caf\xc3\xa9", {}, {}, {}},          // kept letters
        {R"("alt_geom":35000,"gs":450,"track":359.5)", "-", 10668.0, 450 * kKnotsToMetresPerSecond, 359.5},
        {R"("alt_geom":1e9,"gs":-5,"track":361)", "-", {}, {}, {}},
        {R"("alt_baro":-20000,"gs":1e7,"track":-0.5)", "-", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        AdsbDecodeReport report;
        // Each case extends an otherwise complete record, so the size of 1 below also shows that a
        // bad member costs only itself and not the aircraft.
        const std::string body = R"({"ac":[{"hex":"abc123","lat":1,"lon":2,)" + c.members + "}]}";
        auto r = decode_adsb_response(body, 1'700'000'000.0, &report);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->size(), 1u);
        const AircraftState& s = r->front();
        EXPECT_EQ(s.callsign.value_or("-"), c.callsign);
        EXPECT_EQ(s.alt, c.alt);
        EXPECT_EQ(s.vel, c.vel);
        EXPECT_EQ(s.hdg, c.hdg);
    }
    // A squawk that only looks like an emergency code with its hidden characters is one.
    auto r = decode_adsb_response(R"({"ac":[{"hex":"abc123","lat":1,"lon":2,"squawk":"77\u200b00"}]})", 1e9);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->front().squawk, "7700");
}

TEST(FeedFaults, SwitchedOffDuringACycleMergesAndEmitsNothing) {
    Tick t;
    t.state->aircraft_enabled = true;
    std::size_t requests = 0;
    t.http.fallback = [&](const std::string&) {
        // The flag drops while the first answer is still on its way, so even that answer's five
        // aircraft must not be merged.
        if (++requests == 1) t.state->aircraft_enabled = false;  // the user switches off meanwhile
        return Result<HttpReply>(HttpReply{200, ids_answer(0x200000, 5)});
    };
    testing::run_sync(t.tick.step());
    EXPECT_EQ(t.registry.size(), 0u);
    EXPECT_TRUE(t.app.events.empty());
    EXPECT_TRUE(t.handoff.recorded.empty());
    EXPECT_EQ(t.state->aircraft_status.get().count, 0u);
}

// Aggregator-a answers at once; aggregator-b's answers wait until the test lets them go.
class OneSlowAggregator : public AggregatorHttp {
public:
    // An expiry at the end of time never comes, so cancel() is what ends a wait on this timer.
    explicit OneSlowAggregator(asio::any_io_executor ex) : gate_(ex, std::chrono::steady_clock::time_point::max()) {}
    asio::awaitable<Result<HttpReply>> get(std::string url, HttpRequestOptions) override {
        if (url.starts_with("https://b.test")) {
            // Counts requests started and is never lowered, so an unchanged value after a cycle
            // means that no new request went out.
            ++waiting;
            boost::system::error_code ec;
            // Cancelling completes the wait with an error. redirect_error puts it in ec, where it
            // is ignored; thrown, it would end the request without its answer.
            co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            co_return HttpReply{200, ids_answer(0xb00000, 3)};
        }
        co_return HttpReply{200, url.ends_with("/v2/mil") ? ids_answer(0xa00000, 2) : R"({"ac":[]})"};
    }
    void release() { gate_.cancel(); }
    std::size_t waiting = 0;

private:
    asio::steady_timer gate_;
};

TEST(FeedFaults, OneSlowAggregatorDelaysTheOthersByOneDeadlineAtMost) {
    asio::io_context io;
    OneSlowAggregator http(io.get_executor());
    FakeClock clock{kNow};
    testing::FakeSleeper sleeper{clock};
    AircraftRegistry registry{clock};
    testing::FakeHandoff handoff;
    testing::FakeApp app;
    testing::LogCapture log;
    auto state = std::make_shared<core::AppState>();
    state->aircraft_enabled = true;
    AdsbTick tick{app, state, kEndpoints, AdsbTickDeps{http, sleeper, clock, registry, handoff}};
    tick.set_cycle_deadline(1s);

    std::optional<std::chrono::milliseconds> wait;
    // The captures live in this closure, not in the coroutine's frame, so it has to be a named
    // object that outlasts io.run().
    auto two_cycles = [&]() -> asio::awaitable<void> {
        wait = co_await tick.step();
        EXPECT_EQ(app.events.size(), 1u);  // published while aggregator-b still had not answered
        EXPECT_EQ(registry.size(), 2u);
        EXPECT_EQ(http.waiting, kAggregatorBInFlight);
        // The next cycle starts no request to aggregator-b while its two are still out.
        co_await tick.step();
        EXPECT_EQ(http.waiting, kAggregatorBInFlight);
        http.release();
    };
    asio::co_spawn(io, two_cycles(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    // Returns once no work is left, which includes the two released answers, so the checks below
    // see the registry after they arrived. Each brings ids b00000 to b00002, and merging them
    // would make the size 5.
    io.run();
    EXPECT_EQ(wait, kTickInterval);
    EXPECT_EQ(app.events.size(), 2u);
    EXPECT_EQ(registry.size(), 2u) << "answers of a cut-off cycle are dropped";
    EXPECT_EQ(log.matching("cycle published after 1 s without 2 answers still in flight").size(), 1u);
}

}  // namespace
}  // namespace vx::aircraft
