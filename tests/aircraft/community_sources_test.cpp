// The point-query sweep and the tracked-aircraft refresh on a fake HTTP client and clock: their
// URLs, what they merge and publish, their log cadence, and the status fields they own.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "aircraft/point_sweep.hpp"
#include "aircraft/tracked_refresh.hpp"
#include "aircraft_fakes.hpp"

namespace vx::aircraft {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::FakeHandoff;
using testing::FakeHttp;
using testing::FakeSleeper;
using testing::LogCapture;
using testing::run_sync;

// A whole number of seconds in milliseconds, so dividing it by 1000.0 gives exactly 1,700,000,000.
constexpr std::int64_t kNow = 1'700'000'000'000;

// The comma goes before each record but the first, and an empty list gives {"ac":[]}, which the
// tests use as an answer with no aircraft in it. Each record has the same position and a "seen" of
// 1, so records differ only by hex.
std::string answer_of(std::initializer_list<const char*> hexes) {
    std::string body = R"({"ac":[)";
    bool first = true;
    for (const char* hex : hexes) {
        body += fmt::format(R"({}{{"hex":"{}","lat":10,"lon":20,"seen":1}})", first ? "" : ",", hex);
        first = false;
    }
    return body + "]}";
}

// Records whether an aircraft-status event went out while the status lock was held.
class LockCheckingApp : public FakeApp {
public:
    // Not owned. The rig points it at its own state, and while it is null the lock check is
    // skipped.
    core::AppState* state = nullptr;
    int emitted_under_lock = 0;
    Result<void> emit(std::string_view event, const boost::json::value& payload) override {
        if (state && event == kAircraftStatusEvent) {
            if (state->aircraft_status.mutex().try_lock_shared()) {
                state->aircraft_status.mutex().unlock_shared();
            } else {
                ++emitted_under_lock;
            }
        }
        // The event is passed on whatever the check found, so the counts below include it.
        return FakeApp::emit(event, payload);
    }
    std::size_t count(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& e : events) n += e.name == name;
        return n;
    }
};

// Member order matters: the sleeper and the registry are built from the clock, so the clock must
// be declared before them. The app holds a plain pointer into the state, which the rig keeps alive
// through its shared pointer.
struct Rig {
    FakeClock clock{kNow};
    FakeHttp http;
    FakeSleeper sleeper{clock};
    AircraftRegistry registry{clock};
    FakeHandoff handoff;
    LockCheckingApp app;
    core::AppStatePtr state = std::make_shared<core::AppState>();
    LogCapture log;
    Rig() {
        app.state = state.get();
        // Switched on here because a sweep with the switch off sends no requests; the test for
        // that case turns it off again.
        state->aircraft_enabled = true;
    }
};

// The base address is given with a trailing slash, and the expected URLs still have a single slash
// before "v2". Whole coordinates are written without a decimal point, as in 50 and 140.
TEST(PointSweep, HubUrlsInQueryOrder) {
    const auto feeds = point_sweep_feeds("https://c.test/");
    ASSERT_EQ(feeds.size(), 13u);
    const std::pair<std::size_t, const char*> cases[] = {
        {0, "https://c.test/v2/point/40.6/-73.8/250"},  {5, "https://c.test/v2/point/51.5/-0.45/250"},
        {6, "https://c.test/v2/point/50/8.5/250"},      {11, "https://c.test/v2/point/35.6/140/250"},
        {12, "https://c.test/v2/point/-33.9/151.2/250"},
    };
    for (auto [i, url] : cases) EXPECT_EQ(feeds[i].url, url);
    EXPECT_EQ(feeds[0].label, "NYC");
    EXPECT_EQ(feeds[12].label, "SYD");
}

// Three kinds of reply are mixed: the first hub gives two aircraft, two hubs give 503, and the
// other ten all give the same one. That makes 13 - 2 = 11 hubs ok, 2 + 10 = 12 raw records, and 2
// + 1 = 3 distinct aircraft.
TEST(PointSweep, MergesEachAnswerBeforeTheNextHubAndPublishesOnce) {
    Rig r;
    PointSweep sweep(r.app, r.state, "https://c.test", PointSweepDeps{r.http, r.sleeper, r.clock, r.registry, r.handoff});
    std::vector<std::size_t> size_when_asked;
    // The first hub has its own scripted answer further down, so this runs from the second hub on.
    // It notes the registry size at the moment of each request, which is what shows whether
    // earlier answers were merged by then.
    r.http.fallback = [&](const std::string& url) -> Result<HttpReply> {
        size_when_asked.push_back(r.registry.size());
        if (url.find("/51.5/") != std::string::npos || url.find("/50/8.5/") != std::string::npos)
            return HttpReply{503, ""};
        return HttpReply{200, answer_of({"aaa001"})};
    };
    r.http.answer("https://c.test/v2/point/40.6/-73.8/250", 200, answer_of({"bbb001", "bbb002"}));
    run_sync(sweep.step());

    ASSERT_EQ(r.http.requests.size(), 13u);
    // The second hub is asked once the first one's two aircraft are merged.
    ASSERT_FALSE(size_when_asked.empty());
    EXPECT_EQ(size_when_asked[0], 2u);
    // One wait for each hub, the two that failed included, so a refusal does not shorten the
    // spacing.
    EXPECT_EQ(r.sleeper.waits, std::vector<std::chrono::milliseconds>(13, 1100ms));
    EXPECT_EQ(r.app.count(kAircraftUpdateEvent), 1u);
    // The sweep changes the status fields checked below without sending a status event of its own.
    EXPECT_EQ(r.app.count(kAircraftStatusEvent), 0u);
    EXPECT_EQ(r.log.matching("[aggregator-c] sweep: 11/13 hubs ok, raw 12, +3 new, merged total 3").size(), 1u);
    EXPECT_EQ(r.log.matching("[aggregator-c] LHR failed: HTTP 503 Service Unavailable").size(), 1u);
    EXPECT_EQ(r.log.matching("[aggregator-c] FRA failed: HTTP 503 Service Unavailable").size(), 1u);
    const auto st = r.state->aircraft_status.get();
    EXPECT_EQ(st.count, 3u);
    EXPECT_TRUE(st.ok) << "an answering sweep keeps the aircraft feeds healthy";
    EXPECT_EQ(st.last_fetch_at, r.clock.unix_ms());
}

// A sweep in which every hub fails logs 13 lines or none. The index counts from 0, so 0 and 20 are
// the 1st and 21st sweeps: a silent run of 19 lies between two logged ones.
TEST(PointSweep, FailureLinesOnTheFirstAndEveryTwentiethFailedSweep) {
    Rig r;
    r.http.fallback = [](const std::string&) -> Result<HttpReply> { return err("connection refused"); };
    PointSweep sweep(r.app, r.state, "https://c.test", PointSweepDeps{r.http, r.sleeper, r.clock, r.registry, r.handoff});
    std::vector<std::size_t> lines_per_sweep;
    for (int i = 0; i < 21; ++i) {
        const std::size_t before = r.log.lines().size();
        run_sync(sweep.step());
        lines_per_sweep.push_back(r.log.lines().size() - before);
    }
    for (std::size_t i = 0; i < lines_per_sweep.size(); ++i) {
        EXPECT_EQ(lines_per_sweep[i], i == 0 || i == 20 ? 13u : 0u) << "sweep " << i + 1;
    }
    const auto lines = r.log.lines();
    EXPECT_EQ(lines[0], "[aggregator-c] NYC failed: connection refused");
    EXPECT_EQ(lines[1], "[aggregator-c] ATL failed: connection refused");
    // Whole sweeps are counted, not hubs: 21 here, although 21 x 13 = 273 requests failed.
    EXPECT_EQ(sweep.failed_sweeps(), 21u);
    EXPECT_TRUE(r.app.events.empty());

    // One answer resets the count: its frame goes out and the next failure is logged again.
    r.http.answer("https://c.test/v2/point/40.6/-73.8/250", 200, answer_of({}));
    // Only the first hub answers, and with no aircraft; the other twelve are still refused. That
    // is enough to bring the count back to 0 and send a frame, so a sweep counts as failed only
    // when no hub answers.
    run_sync(sweep.step());
    EXPECT_EQ(sweep.failed_sweeps(), 0u);
    EXPECT_EQ(r.app.count(kAircraftUpdateEvent), 1u);
}

// Each step with the switch off is a single 15 s wait and no request, so turning it on is noticed
// at the next step.
TEST(PointSweep, DomainOffOnlyRechecksTheSwitch) {
    Rig r;
    r.state->aircraft_enabled = false;
    PointSweep sweep(r.app, r.state, "https://c.test", PointSweepDeps{r.http, r.sleeper, r.clock, r.registry, r.handoff});
    run_sync(sweep.step());
    run_sync(sweep.step());
    EXPECT_TRUE(r.http.requests.empty());
    EXPECT_EQ(r.sleeper.waits, (std::vector<std::chrono::milliseconds>{15s, 15s}));
}

// A null second member means the id must be refused. Surrounding spaces are dropped and letters
// lowered; fewer than six digits will do ("a1"), but seven are too many, and a letter beyond f or
// a colon rules the id out.
TEST(TrackedRefresh, Icao24Addresses) {
    const std::pair<const char*, const char*> cases[] = {
        {"ABC123 ", "abc123"}, {"3c6444", "3c6444"}, {" a1", "a1"}, {"ABCDEFG", nullptr},
        {"N123AB", nullptr},   {"", nullptr},        {"  ", nullptr}, {"flr:dd1234", nullptr},
    };
    for (auto [id, want] : cases) {
        const auto got = normalize_icao24(id);
        if (want) {
            EXPECT_EQ(got, std::optional<std::string>(want)) << id;
        } else {
            EXPECT_FALSE(got) << id;
        }
    }
}

TEST(TrackedRefresh, OverflowIsSentOnlyWhenItChanges) {
    Rig r;
    TrackedRefresh refresh(r.app, r.state, "https://a.test",
                           TrackedRefreshDeps{r.http, r.sleeper, r.clock, r.registry, r.handoff});
    std::vector<std::string> twelve;
    // Gives A00001 to A0000C in upper case, while the URLs checked below are in lower case, so the
    // ids pass through normalisation on the way.
    for (int i = 1; i <= 12; ++i) twelve.push_back(fmt::format("A000{:02X}", i));
    struct Pass {
        std::size_t tracked;
        std::optional<std::uint64_t> overflow;
        std::size_t status_events;  // in total so far
        std::size_t lookups;        // this pass
    };
    // The overflow value is the full number tracked, 12, not the 4 beyond the limit of eight. Pass
    // 1 sends nothing because there was no overflow before it either; pass 3 repeats pass 2 and
    // adds no event; passes 4, 5 and 6 clear, set and clear it, taking the total from 1 to 4.
    const Pass passes[] = {{0, std::nullopt, 0, 0}, {12, 12, 1, 8}, {12, 12, 1, 8}, {8, std::nullopt, 2, 8},
                           {12, 12, 3, 8},          {0, std::nullopt, 4, 0}};
    for (std::size_t p = 0; p < std::size(passes); ++p) {
        const Pass& want = passes[p];
        // Takes the first ids of the list, so the order in which recordings started stays the same
        // from pass to pass.
        r.handoff.tracked.assign(twelve.begin(), twelve.begin() + static_cast<long>(want.tracked));
        const std::size_t before = r.http.requests.size();
        run_sync(refresh.pass());
        SCOPED_TRACE(fmt::format("pass {}", p + 1));
        EXPECT_EQ(r.state->aircraft_status.get().tracked_overflow, want.overflow);
        EXPECT_EQ(r.app.count(kAircraftStatusEvent), want.status_events);
        EXPECT_EQ(r.http.requests.size() - before, want.lookups);
    }
    // The earliest started eight, by their addresses.
    EXPECT_EQ(r.http.requests[0], "https://a.test/v2/hex/a00001");
    EXPECT_EQ(r.http.requests[7], "https://a.test/v2/hex/a00008");
    // Logged in passes 2 and 5, when the overflow appears, and not in pass 3, where it merely
    // continues.
    EXPECT_EQ(r.log.matching("12 aircraft recordings need a per-hex refresh - only the 8 oldest are being updated").size(),
              2u);
    EXPECT_EQ(r.app.emitted_under_lock, 0) << "the status is copied under its lock and sent after it";
    // The eight lookups of a pass overlap, but no more than four are open at once.
    EXPECT_EQ(r.http.max_in_flight_by_prefix["https://a.test"], 4u);
}

TEST(TrackedRefresh, LooksUpStaleAddressesAndMergesTheAnswers) {
    Rig r;
    TrackedRefresh refresh(r.app, r.state, "https://a.test",
                           TrackedRefreshDeps{r.http, r.sleeper, r.clock, r.registry, r.handoff});
    const double now_s = kNow / 1000.0;
    AircraftState fresh;
    fresh.id = "c00059";
    // The two records sit on either side of the age limit: at 59 s one is still fresh and is not
    // asked for, at 60 s the other is stale and is.
    fresh.time_pos = now_s - 59;
    AircraftState old = fresh;
    old.id = "c00060";
    old.time_pos = now_s - 60;
    r.registry.upsert(fresh);
    r.registry.upsert(old);
    // One id for each path: fresh in the registry, stale in the registry, absent from it and
    // needing to be trimmed and lowered, and not a hex address at all. Only the middle two lead to
    // a request.
    r.handoff.tracked = {"C00059", "C00060", "ABC123 ", "N123AB"};
    r.http.answer("https://a.test/v2/hex/abc123", 200, answer_of({"abc123"}));
    r.http.answer("https://a.test/v2/hex/c00060", 200, answer_of({"c00060", "abc123"}));
    run_sync(refresh.pass());

    std::vector<std::string> asked = r.http.requests;
    // Sorted because lookups may overlap, so the test does not depend on their order.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"https://a.test/v2/hex/abc123", "https://a.test/v2/hex/c00060"}));
    EXPECT_TRUE(r.registry.find("abc123").has_value());
    EXPECT_EQ(r.app.count(kAircraftUpdateEvent), 1u);
    // abc123 came twice: collected once.
    EXPECT_EQ(r.log.matching("[adsb] tracked refresh: 2 of 2 recorded aircraft re-fetched by hex").size(), 1u);
    EXPECT_EQ(r.log.matching("1 aircraft recording(s) have an object id that is not an ICAO24 hex").size(), 1u);
    // The fresh record, the refreshed one and the newly found abc123.
    EXPECT_EQ(r.state->aircraft_status.get().count, 3u);

    // The non-hex id alone stays stale: no lookup, the zero line each pass, the report only once.
    r.handoff.tracked = {"N123AB"};
    r.http.requests.clear();
    run_sync(refresh.pass());
    run_sync(refresh.pass());
    EXPECT_TRUE(r.http.requests.empty());
    EXPECT_EQ(r.log.matching("[adsb] tracked refresh: 0 hex lookup(s), no aircraft reporting").size(), 2u);
    EXPECT_EQ(r.log.matching("not an ICAO24 hex").size(), 1u);
}

// Two addresses over three passes make six failures with the same text, and one line in the log.
TEST(TrackedRefresh, TheSameFailureIsLoggedOnce) {
    Rig r;
    TrackedRefresh refresh(r.app, r.state, "https://a.test",
                           TrackedRefreshDeps{r.http, r.sleeper, r.clock, r.registry, r.handoff});
    r.handoff.tracked = {"a00001", "a00002"};
    r.http.fallback = [](const std::string&) -> Result<HttpReply> { return HttpReply{502, ""}; };
    for (int i = 0; i < 3; ++i) run_sync(refresh.pass());
    EXPECT_EQ(r.log.matching("[adsb] tracked-aircraft refresh failed: HTTP 502 Bad Gateway").size(), 1u);
    EXPECT_EQ(r.app.count(kAircraftUpdateEvent), 0u);
    // A pass that answers forgets the error: the next failure is logged again.
    r.http.fallback = [](const std::string&) -> Result<HttpReply> { return HttpReply{200, R"({"ac":[]})"}; };
    // The answer holds no aircraft, yet it counts as a success and clears the remembered error.
    run_sync(refresh.pass());
    r.http.fallback = [](const std::string&) -> Result<HttpReply> { return HttpReply{502, ""}; };
    run_sync(refresh.pass());
    // The capture spans the whole test: one line from the first three passes and one from the
    // last.
    EXPECT_EQ(r.log.matching("tracked-aircraft refresh failed").size(), 2u);
}

}  // namespace
}  // namespace vx::aircraft
