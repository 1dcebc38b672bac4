/*
 * Exercises the Digitraffic AIS feed from the inside out: parsed JSON turned into sink calls, raw
 * bodies decoded under two size limits, and a poller making whole passes. An in-memory transport
 * answers each request by its URL and records it, while positions and static data land in a
 * recording sink and log lines in a capture. Time comes from a fake clock that the tests advance
 * by hand, so the vessel refresh interval is checked without waiting for it. Replies, sink, clock
 * and request list carry over from one pass to the next within a test.
 */
#include "ships/finland_feed.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <zlib.h>

#include <mutex>

#include "fakeworld/gzip.hpp"
#include "support/log_capture.hpp"

namespace vx::ships {
namespace {

namespace bj = boost::json;
using fakeworld::gzip;

// Nothing here is cleared between calls, so after several passes the vectors hold the results of
// them all, in order of arrival.
struct Sink final : AisSink {
    void position(const nmea::NordicPosition& p, std::string_view source) override {
        positions.push_back(p);
        // The source arrives as a view, so its text is copied to outlive the call.
        sources.emplace_back(source);
    }
    void static_data(const nmea::NordicStatic& s) override { statics.push_back(s); }
    std::vector<nmea::NordicPosition> positions;
    std::vector<std::string> sources;
    std::vector<nmea::NordicStatic> statics;
};

// Both arguments are pasted in as raw JSON, which lets a test pass broken shapes such as "[25.1]"
// with its single coordinate.
std::string feature(const std::string& coords, const std::string& props) {
    return R"({"type":"Feature","geometry":{"type":"Point","coordinates":)" + coords + R"(},"properties":)" + props + "}";
}

// Seven features go in and three come out: the first, the second and the last. A fractional MMSI,
// an MMSI given as a string, a lone coordinate and missing properties each drop their own feature
// without stopping the ones after it.
TEST(DigitrafficLocations, FieldsAndTheirFlags) {
    const std::string doc = std::string(R"({"type":"FeatureCollection","features":[)") +
                            feature("[24.95,60.16]", R"({"mmsi":230012345,"sog":12.5,"cog":84.3,"heading":85,"navStat":0,"rot":127})") + "," +
                            feature("[25.1,60.2]", R"({"mmsi":230012346,"sog":102.3,"cog":360,"heading":511,"navStat":15,"rot":-128})") + "," +
                            feature("[25.1,60.2]", R"({"mmsi":1.5})") + "," +
                            feature("[25.1,60.2]", R"({"mmsi":"230012347"})") + "," +
                            feature("[25.1]", R"({"mmsi":230012348})") + "," +
                            R"({"geometry":{"coordinates":[25.1,60.2]}},)" +
                            feature("[22.0,59.5]", R"({"mmsi":230012349,"sog":-1,"rot":-5})") + "]}";
    Sink sink;
    EXPECT_EQ(apply_digitraffic_locations(bj::parse(doc), sink), 3u);
    ASSERT_EQ(sink.positions.size(), 3u);
    const auto& a = sink.positions[0];
    EXPECT_EQ(a.mmsi, 230012345);
    // GeoJSON puts longitude first, so [24.95,60.16] must come out with the two swapped.
    EXPECT_DOUBLE_EQ(a.lat, 60.16);
    EXPECT_DOUBLE_EQ(a.lon, 24.95);
    EXPECT_TRUE(a.sog_valid && a.cog_valid && a.heading_valid && a.nav_status_valid && a.rot_valid);
    EXPECT_DOUBLE_EQ(a.sog, 12.5);
    EXPECT_DOUBLE_EQ(a.heading, 85);
    // The feed's rate of turn is AIS-encoded: 127 is about 720 degrees per minute, as from NMEA.
    EXPECT_NEAR(a.rot, 720.0, 0.1);
    const auto& b = sink.positions[1];
    // The second feature carries the AIS "not available" values: speed 102.3, course 360, heading
    // 511, status 15 and turn -128. The position is still delivered, only with its flags off.
    EXPECT_FALSE(b.sog_valid || b.cog_valid || b.heading_valid || b.nav_status_valid || b.rot_valid);
    // Index 2 is the seventh feature, as the four before it are dropped. Its speed of -1 is out of
    // range, but turn -5 is a real value whose sign must survive the squaring in the AIS formula:
    // about -1.1 degrees per minute.
    const auto& c = sink.positions[2];
    EXPECT_FALSE(c.sog_valid);
    EXPECT_TRUE(c.rot_valid);
    EXPECT_LT(c.rot, 0);
    EXPECT_EQ(sink.sources[0], "digitraffic");
    // An object where the features array belongs counts as no features and does not throw.
    EXPECT_EQ(apply_digitraffic_locations(bj::parse(R"({"features":{}})"), sink), 0u);
}

// The metadata answer is a bare array, not a feature collection. A record needs a numeric MMSI to
// count, so the last two of the four are dropped.
TEST(DigitrafficVessels, MetadataFields) {
    const std::string doc = R"([
        {"mmsi":230012345,"imo":9074729,"draught":72,"name":" BLUE HERON ","callSign":"OJAB","destination":"FIHEL","shipType":70},
        {"mmsi":230012346,"imo":0,"draught":0,"name":"   ","callSign":5,"shipType":0},
        {"mmsi":"x"},
        {"imo":1}])";
    Sink sink;
    EXPECT_EQ(apply_digitraffic_vessels(bj::parse(doc), sink), 2u);
    ASSERT_EQ(sink.statics.size(), 2u);
    const auto& a = sink.statics[0];
    EXPECT_EQ(a.mmsi, 230012345u);
    EXPECT_EQ(a.imo, 9074729u);
    ASSERT_TRUE(a.draught);
    // Draught comes in tenths of a metre: 72 is 7.2 m.
    EXPECT_DOUBLE_EQ(*a.draught, 7.2);
    EXPECT_EQ(a.name->view(), "BLUE HERON");
    EXPECT_EQ(a.callsign->view(), "OJAB");
    EXPECT_EQ(a.destination->view(), "FIHEL");
    EXPECT_EQ(a.type, 70u);
    EXPECT_FALSE(a.length || a.beam);
    const auto& b = sink.statics[1];
    // Zero numbers, a blank name, a call sign of the wrong type and an absent destination all end
    // up unset, yet the record itself is still delivered for its MMSI.
    EXPECT_FALSE(b.imo || b.draught || b.name || b.callsign || b.destination || b.type);
    EXPECT_EQ(apply_digitraffic_vessels(bj::parse("{}"), sink), 0u);
}

TEST(DigitrafficBody, CeilingsAndDecompression) {
    const std::string json = R"({"features":[]})";
    EXPECT_TRUE(decode_digitraffic_body(json));
    EXPECT_TRUE(decode_digitraffic_body(gzip(json)));
    const std::string big_plain = "[" + std::string(1 << 20, ' ') + "]";
    EXPECT_TRUE(decode_digitraffic_body(big_plain)) << "1 MiB uncompressed is parsed directly";
    // 40 MiB of blanks compresses to far less than the body ceiling, so only the limit on the
    // inflated size can refuse it. The assertion below checks that premise.
    const std::string bomb = gzip(std::string(40u << 20, ' '));
    ASSERT_LT(bomb.size(), kDigitrafficBodyCeiling);
    const auto refused = decode_digitraffic_body(bomb);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "inflated payload exceeds 32 MB — refusing it");
    // One byte over the limit: 8 * 1024 * 1024 + 1 = 8388609, the number the message must show.
    const auto too_big = decode_digitraffic_body(std::string(kDigitrafficBodyCeiling + 1, ' '));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), "body is 8388609 bytes, over the 8 MB ceiling — refused");
    // Half of the stream keeps its leading gzip bytes, so the failure must be reported as a gzip
    // error and not as bad JSON.
    std::string broken = gzip(json);
    broken.resize(broken.size() / 2);
    const auto cut = decode_digitraffic_body(broken);
    ASSERT_FALSE(cut);
    // rfind with position 0 tests for a prefix only; the detail after it is left open.
    EXPECT_EQ(cut.error().rfind("gzip decode failed: ", 0), 0u) << cut.error();
    const auto bad = decode_digitraffic_body("{nope");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("JSON parse failed: ", 0), 0u) << bad.error();
}

class Poller : public ::testing::Test {
protected:
    struct Reply {
        int status = 200;
        std::string body;
        // When set, the request ends in a connection error and status and body are ignored.
        bool fail = false;
    };
    void SetUp() override {
        // The lambda looks up the replies when a request arrives, so a test can change them
        // between two passes without building a new transport.
        transport = std::make_shared<net::FunctionTransport>([this](const net::HttpRequest& r, const net::HttpClientConfig&) {
            std::lock_guard lock(mutex);
            requests.push_back(r);
            const Reply& reply = r.url.find("/vessels") != std::string::npos ? vessels : locations;
            if (reply.fail) return net::HttpResult(net::HttpError{net::HttpErrorKind::Connect, "could not connect to 127.0.0.1: Connection refused"});
            net::HttpResponse resp;
            resp.status = reply.status;
            resp.body = reply.body;
            return net::HttpResult(std::move(resp));
        });
        FinlandFeedConfig c;
        c.base_url = "http://127.0.0.1:9";
        c.sink = &sink;
        c.clock = &clock;
        // The poller gets raw pointers to sink and clock. Both are declared before it in the
        // fixture and so are destroyed after it.
        poller = std::make_unique<DigitrafficPoller>(c);
    }
    void pass() {
        // With decompression off in the client, a gzip body reaches the poller still packed, and
        // its own decoding is what gets tested.
        auto client = net::HttpClient::builder().transport(transport).decompress(false).build();
        ASSERT_TRUE(client);
        asio::io_context io;
        // The handler receives whatever the coroutine threw; a null pointer means the pass ended
        // normally.
        asio::co_spawn(io, poller->pass(*client), [](std::exception_ptr e) { EXPECT_FALSE(e); });
        io.run();
    }
    // Cuts off scheme and host. It takes no lock, so call it only while no request is being
    // answered.
    std::vector<std::string> urls() {
        std::vector<std::string> out;
        for (const auto& r : requests) out.push_back(r.url.substr(r.url.find("/api")));
        return out;
    }

    test::LogCapture logs;
    FakeClock clock{1'700'000'000'000};
    Sink sink;
    std::mutex mutex;
    std::vector<net::HttpRequest> requests;
    Reply locations{200, R"({"features":[)" + feature("[24.9,60.1]", R"({"mmsi":230000001})") + "]}"};
    Reply vessels{200, R"([{"mmsi":230000001,"name":"AURORA"}])"};
    std::shared_ptr<net::HttpTransport> transport;
    std::unique_ptr<DigitrafficPoller> poller;
};

// The request total tells which fetches went out: 2 after the first pass, 3 when only positions
// were due, 5 when both were, then 6.
TEST_F(Poller, VesselsAtMostEveryTenMinutesAfterThePositions) {
    pass();
    EXPECT_EQ(urls(), (std::vector<std::string>{"/api/ais/v1/locations", "/api/ais/v1/vessels"}));
    ASSERT_FALSE(requests.empty());
    bool user = false, gzip_asked = false;
    for (const auto& h : requests[0].headers) {
        if (h.name == "Digitraffic-User" && h.value == "Vantorix/1.0") user = true;
        if (h.name == "Accept-Encoding" && h.value == "gzip") gzip_asked = true;
    }
    EXPECT_TRUE(user && gzip_asked);
    EXPECT_EQ(logs.matching("[ais-fi] Digitraffic: 1 vessel positions (Finnish waters, CC BY 4.0)").size(), 1u);
    EXPECT_EQ(logs.matching("[ais-fi] Digitraffic: 1 vessel metadata records refreshed").size(), 1u);
    EXPECT_EQ(sink.statics.at(0).name->view(), "AURORA");

    clock.advance(std::chrono::seconds(599));
    pass();
    EXPECT_EQ(urls().size(), 3u) << "positions only";
    // 599 + 1 = 600 s since the first vessels request, so it is due again, and this time it fails.
    clock.advance(std::chrono::seconds(1));
    vessels.fail = true;
    pass();
    EXPECT_EQ(urls().size(), 5u);
    EXPECT_EQ(logs.matching("[ais-fi] vessels fetch failed: could not connect to 127.0.0.1: Connection refused").size(), 1u);
    // Counted from the failed attempt this is one second short. Counted from the last success it
    // would be 1199 s, and a seventh request would show.
    clock.advance(std::chrono::seconds(599));
    pass();
    EXPECT_EQ(urls().size(), 6u) << "a failed vessels request also waits 600 s";
}

// Waits that end only when their wait is cancelled: a feed's idle wait never runs out by itself.
struct EndlessWaits final : StreamWaits {
    asio::awaitable<void> sleep(std::chrono::milliseconds) override {
        // The requested duration is ignored. One hour is far beyond the roughly ten seconds this
        // test can run, so only a cancellation ends the wait.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        boost::system::error_code ec;
        // redirect_error puts the cancellation into ec, so sleep returns normally instead of
        // throwing.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
};

// A switched-off poller is in its idle wait when the ships domain comes on: the switch alone is
// seen only once the wait ends, the wake of the switch-on ends it and the first pass goes out.
TEST_F(Poller, TheSwitchOnsWakeEndsTheIdleWait) {
    std::atomic<bool> on{false};
    net::PollWake wake;
    EndlessWaits waits;
    FinlandFeedConfig c;
    c.base_url = "http://127.0.0.1:9";
    c.sink = &sink;
    c.clock = &clock;
    c.ships_enabled = &on;
    c.waits = &waits;
    c.wake = &wake;
    c.transport = transport;
    DigitrafficPoller idle(c);
    // Declared after the poller, so it is destroyed first and takes the suspended run() with it
    // while the poller still exists.
    asio::io_context io;
    asio::co_spawn(io, idle.run(), asio::detached);
    const auto requested = [&] {
        std::lock_guard lock(mutex);
        return !requests.empty();
    };
    // Runs in slices of 20 ms and stops at the first request: 10 tries give up after about 200 ms,
    // 500 after about 10 s, which leaves room for a slow machine.
    const auto run_until_requested = [&](int tries) {
        for (int i = 0; i < tries && !requested(); ++i) io.run_for(std::chrono::milliseconds(20));
    };
    // Lets run() reach its idle wait while the switch is still off. Were it on from the start, the
    // first request could go out without any wake.
    io.run_for(std::chrono::milliseconds(50));
    on = true;
    run_until_requested(10);
    EXPECT_FALSE(requested()) << "the switch alone waits for the idle wait's end";
    wake.notify();
    run_until_requested(500);
    ASSERT_TRUE(requested());
    EXPECT_EQ(urls().front(), "/api/ais/v1/locations");
}

TEST_F(Poller, FailuresAndEmptyAnswers) {
    locations = {503, "busy"};
    vessels = {200, "[]"};
    pass();
    EXPECT_EQ(logs.matching("[ais-fi] locations HTTP 503 Service Unavailable").size(), 1u);
    // A failed locations request does not keep the same pass from fetching vessels, and zero
    // records are still logged there, unlike zero positions.
    EXPECT_EQ(logs.matching("[ais-fi] Digitraffic: 0 vessel metadata records refreshed").size(), 1u);
    locations = {200, R"({"features":[]})"};
    clock.advance(std::chrono::seconds(60));
    pass();
    EXPECT_TRUE(logs.matching("vessel positions").empty()) << "no line for zero positions";
    // The body is valid JSON, but the status decides and the answer is logged as a failure.
    locations = {404, R"({"error":"x"})"};
    pass();
    EXPECT_EQ(logs.matching("[ais-fi] locations HTTP 404 Not Found").size(), 1u);
    locations = {200, gzip(R"({"features":[)" + feature("[24.9,60.1]", R"({"mmsi":230000002})") + "]}")};
    pass();
    EXPECT_EQ(logs.matching("Digitraffic: 1 vessel positions").size(), 1u) << "gzip bodies are inflated";
}

}  // namespace
}  // namespace vx::ships
