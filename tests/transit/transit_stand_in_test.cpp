// The poll loop and the static import against the loopback stand-in (a child process) over real
// HTTP, with an injected sleep and clock: the feed list with and without keys, a redirect to
// another loopback host that no key follows, milliseconds and future times, pruning at 300 and
// 301 s, every decoder refusal and HTTP failure as the cycle logs it, an all-failed cycle that
// still emits, a tracking-only cycle; and the import of nine archives with one missing, a table
// with a byte-order mark and CRLF, the body and member caps, not a zip, and a keyed archive.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/domain_signals.hpp"
#include "core/domain_switches.hpp"
#include "core/user_prefs.hpp"
#include "net/endpoints.hpp"
#include "support/fakeworld_process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "transit/gtfs_static.hpp"
#include "transit/ground_poll.hpp"
#include "transit/transit_signals.hpp"

namespace vx::transit {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// Sends every request of the built-in transit hosts to the stand-in's service of that host, over
// the real engine; any other URL (the stand-in's other loopback host) goes as it is.
class StandInTransport final : public net::HttpTransport {
public:
    explicit StandInTransport(const test::FakeworldProcess& world) {
        for (const auto& e : net::builtin_endpoints())
            if (e.service.starts_with("transit_") && world.has(std::string(e.service)))
                bases_.emplace_back(std::string(e.url), world.url(std::string(e.service)));
        std::sort(bases_.begin(), bases_.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    }
    void start(net::HttpRequest request, std::shared_ptr<const net::HttpClientConfig> config,
               std::function<void(net::HttpResult)> done) override {
        for (const auto& [from, to] : bases_) {
            if (!request.url.starts_with(from)) continue;
            request.url = to + request.url.substr(from.size());
            break;
        }
        net::default_transport()->start(std::move(request), std::move(config), std::move(done));
    }

private:
    std::vector<std::pair<std::string, std::string>> bases_;
};

bj::value file_json(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return bj::parse(ss.str());
}

struct Tracking : core::TransitHandoff {
    std::vector<std::string> ids;
    std::vector<std::string> tracked_ids_for_domain(std::string_view) override { return ids; }
    bool is_object_tracked(std::string_view) override { return !ids.empty(); }
};

struct LoopEnded {};

class TransitStandIn : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world_ = new test::FakeworldProcess({"--vehicles", "4"}); }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override {
        if (!world_->has("transit_mta_bus")) GTEST_SKIP() << "fakeworld is not built next to the tests";
        world_->control("/control/transit?reset=1");
        state_->data_root.set(dir_.path());
        state_->ground_enabled = true;
    }
    void TearDown() override {
        if (world_->has("transit_mta_bus")) world_->control("/control/transit?reset=1");
    }
    void answer(const std::string& tag, const std::string& what, const std::string& archive = {}) {
        world_->control("/control/transit?tag=" + tag + "&answer=" + what + (archive.empty() ? "" : "&archive=" + archive));
    }
    bj::value report() { return bj::parse(world_->control("/control/transit?report=1")); }
    void save_keys(std::map<std::string, std::string> k) {
        core::UserPrefs p;
        p.transit_agency_keys = std::move(k);
        ASSERT_TRUE(core::save_user_prefs(dir_.path(), p));
    }
    std::shared_ptr<net::HttpTransport> transport() { return std::make_shared<StandInTransport>(*world_); }
    static std::int64_t real_now_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

    static test::FakeworldProcess* world_;
    test::TempDir dir_;
    core::AppStatePtr state_ = std::make_shared<core::AppState>();
};
test::FakeworldProcess* TransitStandIn::world_ = nullptr;

TEST_F(TransitStandIn, PollLoopThroughKeysRedirectsTimesPruningAndFailures) {
    auto map = std::make_shared<GroundVehicles>();
    auto subway = std::make_shared<SubwayStateMap>();
    auto tracking = std::make_shared<Tracking>();
    FakeClock clock(real_now_ms());
    std::vector<bj::value> frames;
    std::vector<std::chrono::seconds> sleeps;
    test::LogCapture logs;
    auto cycle_lines = [&] { return logs.matching("[ground] cycle:"); };
    std::int64_t kept_ts = 0;
    std::string kept_id;

    // What happens while the loop sleeps after each cycle; the last step ends the loop.
    std::vector<std::function<void()>> steps = {
        [&] {  // after 23 open feeds, the buses' times as the stand-in sent them in ms and the future
            ASSERT_TRUE(cycle_lines().back().starts_with("[ground] cycle: 23/23 feeds ok \xe2\x80\x94 ")) << cycle_lines().back();
            const auto& vs = frames.back().at("vehicles").as_array();
            std::size_t mbta = 0, hsl = 0;
            for (const auto& v : vs) {
                const std::string id(v.at("id").as_string());
                const std::int64_t t = v.at("lastUpdate").as_int64();
                EXPECT_LE(t, clock.unix_s()) << id;
                EXPECT_GT(t, clock.unix_s() - 60) << id;
                if (id.starts_with("MBTA-")) ++mbta;
                if (id.starts_with("HSL-")) {
                    ++hsl;
                    EXPECT_EQ(t, clock.unix_s()) << "a future time reads as the fetch time";
                }
            }
            EXPECT_EQ(mbta, 4u);
            EXPECT_EQ(hsl, 4u);
            save_keys({{"sf_bay_area", "k&1 #%"}});
            world_->control("/control/transit?reset=1");
        },
        [&] {  // 27 feeds with the keyed agency; then its feeds and the NTA's are redirected
            EXPECT_TRUE(cycle_lines().back().starts_with("[ground] cycle: 27/27 feeds ok keyed=[sf_bay_area] \xe2\x80\x94 "))
                << cycle_lines().back();
            EXPECT_TRUE(map->vehicles.contains("ACTRAN-ACTRAN0"));
            save_keys({{"sf_bay_area", "k&1 #%"}, {"nta_dublin", "dublin-key"}});
            answer("NTA", "redirect");
            answer("BART", "redirect");
        },
        [&] {  // the redirected feeds answered from the other host, and no key went there
            EXPECT_TRUE(cycle_lines().back().starts_with("[ground] cycle: 28/28 feeds ok keyed=[sf_bay_area,nta_dublin]"))
                << cycle_lines().back();
            const bj::value r = report();
            EXPECT_EQ(r.at("redirected").as_int64(), 2);
            EXPECT_EQ(r.at("keyFollowed").as_int64(), 0);
            EXPECT_TRUE(map->vehicles.contains("NTA-NTA0"));
            save_keys({});
            world_->control("/control/transit?reset=1");
            answer("*", "204");
            std::shared_lock lock(map->mutex);
            auto it = map->vehicles.find("MBTA-MBTA0");
            ASSERT_NE(it, map->vehicles.end());
            kept_id = it->first;
            kept_ts = it->second.vehicle.lastUpdate;
            clock.set((kept_ts + 300) * 1000);
        },
        [&] {  // exactly 300 s old stays
            EXPECT_TRUE(map->vehicles.contains(kept_id));
            clock.set((kept_ts + 301) * 1000);
        },
        [&] {  // 301 s old is gone; then every feed fails, each in its own way
            EXPECT_FALSE(map->vehicles.contains(kept_id));
            EXPECT_TRUE(map->vehicles.empty());
            clock.set(real_now_ms());
            answer("*", "500");
        },
        [&] {  // the all-failed cycle still emitted its (empty) frame
            EXPECT_TRUE(cycle_lines().back().starts_with("[ground] cycle: 0/23 feeds ok \xe2\x80\x94 ")) << cycle_lines().back();
            EXPECT_EQ(frames.back().at("vehicles").as_array().size(), 0u);
            const GroundStatus s = state_->ground_status.get();
            EXPECT_EQ(s.feeds_failed, 23u);
            EXPECT_EQ(s.count, 0u);
            world_->control("/control/transit?reset=1");
            state_->ground_enabled = false;
            tracking->ids = {"MBTA-MBTA1"};
        },
        [&] {  // Transit off and one vehicle tracked: only that one is kept and counted
            EXPECT_EQ(map->vehicles.size(), 1u);
            EXPECT_TRUE(map->vehicles.contains("MBTA-MBTA1"));
            EXPECT_EQ(state_->ground_status.get().count, 1u);
            throw LoopEnded{};
        },
    };
    answer("MBTA", "ms");
    answer("HSL", "future");

    CycleDeps deps{*ground_http_client(transport()), &clock, tracking, nullptr};
    deps.emit = [&](std::shared_ptr<const std::string> t) { frames.push_back(bj::parse(*t)); };
    Sleep sleep = [&](std::chrono::seconds d) -> asio::awaitable<void> {
        sleeps.push_back(d);
        steps.at(sleeps.size() - 1)();
        co_return;
    };
    asio::io_context io;
    bool ended = false;
    asio::co_spawn(io, ground_poll_loop_with(state_, map, subway, deps, sleep), [&](std::exception_ptr e) {
        try {
            if (e) std::rethrow_exception(e);
        } catch (const LoopEnded&) {
            ended = true;
        }
    });
    io.run();
    EXPECT_TRUE(ended);
    EXPECT_EQ(sleeps.size(), steps.size());
    for (auto d : sleeps) EXPECT_EQ(d, std::chrono::seconds(30));
    EXPECT_EQ(frames.size(), steps.size());
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("dublin-key"), std::string::npos) << line;
}

// A wait the test's time never ends: only the loop's wake cuts it short.
class HeldSleeper final : public net::Sleeper {
public:
    asio::awaitable<void> sleep(std::chrono::milliseconds) override {
        asio::steady_timer held(co_await asio::this_coro::executor, std::chrono::hours(1));
        boost::system::error_code ec;
        co_await held.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
};

// Transit switched on (from another thread, as the page's command is) while the loop waits out
// its 30 s with the layer off: the wait ends and the first cycle runs at once.
TEST_F(TransitStandIn, SwitchingTransitOnEndsTheLoopsWait) {
    const core::DomainHooks saved = core::domain_hooks();
    core::domain_hooks() = {};
    core::domain_hooks().wake_ground_poll = wake_ground_poll;
    state_->ground_enabled = false;
    auto map = std::make_shared<GroundVehicles>();
    auto subway = std::make_shared<SubwayStateMap>();
    FakeClock clock(real_now_ms());
    test::LogCapture logs;
    std::vector<bj::value> frames;
    std::size_t waits = 0;
    std::thread page;
    HeldSleeper held;
    CycleDeps deps{*ground_http_client(transport()), &clock, std::make_shared<Tracking>(), nullptr};
    deps.emit = [&](std::shared_ptr<const std::string> t) { frames.push_back(bj::parse(*t)); };
    Sleep sleep = [&](std::chrono::seconds d) -> asio::awaitable<void> {
        if (++waits == 2) throw LoopEnded{};
        EXPECT_TRUE(frames.empty()) << "no cycle while Transit is off";
        page = std::thread([&] { EXPECT_TRUE(core::set_domain_enabled(*state_, "ground", true, {})); });
        co_await ground_poll_wake().sleep(held, d);
    };
    asio::io_context io;
    bool ended = false;
    asio::co_spawn(io, ground_poll_loop_with(state_, map, subway, deps, sleep), [&](std::exception_ptr e) {
        try {
            if (e) std::rethrow_exception(e);
        } catch (const LoopEnded&) {
            ended = true;
        }
    });
    io.run_for(std::chrono::seconds(20));
    if (page.joinable()) page.join();
    (void)core::set_domain_enabled(*state_, "ground", false, {});
    core::domain_hooks() = saved;
    EXPECT_TRUE(ended) << "the first wait never ended after Transit was switched on";
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(frames[0].at("vehicles").as_array().empty());
    ASSERT_FALSE(logs.matching("[ground] cycle:").empty());
}

// Each way a feed fails, as the cycle's line for it says (one cycle, the feeds fetched at once).
TEST_F(TransitStandIn, EachFeedFailureIsNamedInItsLine) {
    const std::string decode = "FAILED: failed to decode Protobuf message: ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"garbage", decode + "invalid varint"},
        {"bad-tag", decode + "invalid tag value: 0"},
        {"bad-wire-type", decode + "invalid wire type value: 6"},
        {"long-varint", decode + "invalid varint"},
        {"underflow", decode + "buffer underflow"},
        {"end-group", decode + "unexpected end group tag"},
        {"deep", decode + "recursion limit reached"},
        {"wrong-type", decode + "VehiclePosition.position: FeedEntity.vehicle: FeedMessage.entity: invalid wire type: "
                                "ThirtyTwoBit (expected LengthDelimited)"},
        {"bad-utf8", decode + "FeedEntity.id: FeedMessage.entity: invalid string value: data is not UTF-8 encoded"},
        {"length-exceeded", decode + "FeedMessage.entity: delimited length exceeded"},
        {"404", "FAILED: HTTP status client error (404 Not Found) for url (" + net::endpoint("transit_hsl_realtime")},
        {"500", "FAILED: HTTP status server error (500 Internal Server Error) for url ("},
        // Past the 15 s a feed may take.
        {"slow", "FAILED: error sending request for url ("},
    };
    const std::vector<std::string> tags = {"MBTA", "MARTA", "RTD", "TTC", "CTRAN", "KCM", "METROTC", "HFX", "SEPTA",
                                           "CAPMET", "HSL", "ENTUR", "PID"};
    ASSERT_EQ(tags.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) answer(tags[i], cases[i].first);
    answer("SEQ", "204");
    FakeClock clock(real_now_ms());
    auto map = std::make_shared<GroundVehicles>();
    SubwayStateMap subway;
    CycleDeps deps{*ground_http_client(transport()), &clock, std::make_shared<Tracking>(), nullptr};
    test::LogCapture logs;
    asio::io_context io;
    asio::co_spawn(io, run_ground_cycle(*state_, *map, subway, deps), asio::detached);
    io.run();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto lines = logs.matching("[ground] " + tags[i] + " FAILED");
        ASSERT_EQ(lines.size(), 1u) << tags[i];
        EXPECT_NE(lines[0].find(cases[i].second), std::string::npos) << cases[i].first << ": " << lines[0];
    }
    // 204 is an empty feed, not a failure.
    EXPECT_NE(logs.matching("[ground] cycle:").at(0).find(" SEQ=0"), std::string::npos);
    EXPECT_EQ(state_->ground_status.get().feeds_failed, cases.size());
}

TEST_F(TransitStandIn, ImportsArchivesWithinTheirCaps) {
    auto download = [&](const std::string& id) {
        asio::io_context io;
        std::optional<Result<TransitDownloadSummary>> out;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await download_transit_static(dir_.path(), id, transport())); },
                       asio::detached);
        io.run();
        return std::move(*out);
    };
    test::LogCapture logs;

    // Nine archives, one missing: the eight others merged.
    answer("mta_nyc", "404", "/developers/data/nyct/bus/google_transit_bronx.zip");
    auto mta = download("mta_nyc");
    ASSERT_TRUE(mta) << mta.error();
    EXPECT_GT(mta->stops, 50u);
    EXPECT_NE(logs.matching("mta_nyc done:").back().find(" 8 URLs ok, 1 failed, "), std::string::npos);
    const bj::value stops = file_json(dir_ / "mta_nyc-stops.json");
    EXPECT_EQ(stops.as_object().size(), mta->stops);

    // A byte-order mark and CRLF line ends: the first column's name and the last field are clean.
    auto hsl = download("hsl_helsinki");
    ASSERT_TRUE(hsl) << hsl.error();
    const bj::value h = file_json(dir_ / "hsl_helsinki-stops.json");
    ASSERT_TRUE(h.as_object().contains("hsl_helsinki-S0_0"));
    EXPECT_EQ(h.at("hsl_helsinki-S0_0").at("name").as_string(), "Stop 0, line 0");
    EXPECT_EQ(file_json(dir_ / "hsl_helsinki-route-types.json").at("hsl_helsinki-R0").as_int64(), 1);

    // A body past 512 MiB and a member that inflates past 2 GiB under a header that says 1 MiB:
    // the first fails the archive, the second leaves its table empty and nothing is written.
    answer("cta_chicago", "oversize");
    auto big = download("cta_chicago");
    ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().starts_with("all static URLs failed:\n - ")) << big.error();
    answer("via_sanantonio", "zipbomb");
    auto bomb = download("via_sanantonio");
    ASSERT_TRUE(bomb) << bomb.error();
    EXPECT_EQ(bomb->stops, 0u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "via_sanantonio-stops.json"));
    answer("dart_dallas", "notzip");
    auto notzip = download("dart_dallas");
    ASSERT_FALSE(notzip);
    EXPECT_NE(notzip.error().find(": zip: "), std::string::npos) << notzip.error();

    // A keyed archive redirected to another host: the key header stays home.
    save_keys({{"tfnsw_sydney", "sydney-key"}});
    answer("tfnsw_sydney", "redirect");
    auto sydney = download("tfnsw_sydney");
    ASSERT_TRUE(sydney) << sydney.error();
    EXPECT_GT(sydney->stops, 0u);
    EXPECT_EQ(report().at("keyFollowed").as_int64(), 0);
    EXPECT_GE(report().at("redirected").as_int64(), 1);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("sydney-key"), std::string::npos) << line;
}

}  // namespace
}  // namespace vx::transit
