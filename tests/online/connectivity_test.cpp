// The connectivity monitor against loopback probe hosts and a loopback TLS gateway, with a fake
// clock, a fake sleep and every emitted event captured.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "net/gateway_client.hpp"
#include "online/connectivity.hpp"
#include "online/gateway.hpp"
#include "online/online_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/net_test_support.hpp"
#include "support/test_pki.hpp"

namespace vx::online {
namespace {

using namespace std::chrono_literals;
using test::Answer;

struct ProbeHosts {
    test::NoProxyEnvironment no_proxy;
    std::mutex mutex;
    Answer first{200, R"({"ac":[],"msg":"No error"})"};
    Answer second{404, ""};
    std::atomic<int> second_hits{0};
    test::LoopbackServer server{[this](const test::RecordedRequest& req, test::Exchange& ex) {
        std::lock_guard lock(mutex);
        if (req.target == "/agg/v2/sqk/7700" && req.method == "GET") return test::give(ex, first);
        if (req.target == "/map/gl/dark-matter-gl-style/style.json" && req.method == "HEAD") {
            ++second_hits;
            return test::give(ex, second);
        }
        ex.respond(500, "unexpected " + req.request_line);
    }};

    void set(Answer a, Answer b) {
        std::lock_guard lock(mutex);
        first = std::move(a);
        second = std::move(b);
    }
    ProbeTargets targets() const {
        return {server.url("/agg/v2/sqk/7700"), server.url("/map/gl/dark-matter-gl-style/style.json"), 6000ms};
    }
};

TEST(ConnectivityProbe, FoldsEachAnswerOfTheTwoHosts) {
    struct Case {
        const char* what;
        Answer first, second;
        bool public_ok;
        std::vector<TriState> probes;
        bool captive_line;
    };
    const Case cases[] = {
        {"its own JSON", {200, R"({"ac":[]})"}, {404, ""}, true, {true, std::nullopt}, false},
        {"JSON followed by white space", {200, "[1, 2]\n  "}, {404, ""}, true, {true, std::nullopt}, false},
        {"an HTML page with 200", {200, "<html><body>Sign in to the Wi-Fi</body></html>"}, {404, ""}, false, {false, std::nullopt}, true},
        {"an empty 200", {200, ""}, {404, ""}, false, {false, std::nullopt}, true},
        {"503, the second answers 404", {503, R"({"ac":[]})"}, {404, ""}, true, {false, true}, false},
        {"no answer, the second answers 404", {0, ""}, {404, ""}, true, {false, true}, false},
        {"no answer from either", {0, ""}, {0, ""}, false, {false, false}, false},
    };
    ProbeHosts hosts;
    for (const auto& c : cases) {
        hosts.set(c.first, c.second);
        hosts.second_hits = 0;
        test::LogCapture logs;
        auto out = test::run_awaitable(probe_public_internet(hosts.targets()));
        EXPECT_EQ(out.public_ok, c.public_ok) << c.what;
        EXPECT_EQ(out.probes_ok, c.probes) << c.what;
        EXPECT_EQ(hosts.second_hits.load(), c.probes[1].has_value() ? 1 : 0) << c.what;
        auto captive = logs.matching("treating as a captive portal / interceptor");
        ASSERT_EQ(captive.size(), c.captive_line ? 1u : 0u) << c.what;
        if (c.captive_line) {
            EXPECT_EQ(captive[0], "[net] " + hosts.targets().aggregator_url +
                                      " answered with something that is not its own payload - treating as a captive portal / interceptor");
        }
    }
}

TEST(ConnectivityRecord, DerivesStateAndSelectiveBlockFromTheReports) {
    FakeClock clock(1'700'000'000'000);
    Connectivity record(clock);
    auto s = record.snapshot();
    EXPECT_EQ(json::to_text(boost::json::value_from(s)),
              R"({"state":"init","publicOk":null,"gatewayOk":null,"gatewayFailStreak":0,"selectiveBlock":false,"lastChecked":0,"probesOk":[]})");

    test::CapturingApp app;
    record.report_gateway_failure(app);  // publicOk still unknown
    EXPECT_EQ(record.snapshot().state, "gateway-down");
    EXPECT_EQ(app.states(), std::vector<std::string>{"gateway-down"});
    EXPECT_EQ(record.snapshot().last_checked, 1'700'000'000);

    record.report_gateway_ok(app);
    record.report_gateway_failure(app);
    record.report_gateway_failure(app);
    EXPECT_FALSE(record.snapshot().selective_block);
    record.report_gateway_failure(app);  // three in a row with the internet answering
    auto blocked = record.snapshot();
    EXPECT_EQ(blocked.gateway_fail_streak, 3u);
    EXPECT_TRUE(blocked.selective_block);
    EXPECT_EQ(app.states(), (std::vector<std::string>{"online", "gateway-down", "gateway-down"}));

    record.report_gateway_ok(app);
    EXPECT_EQ(record.snapshot().gateway_fail_streak, 0u);
    EXPECT_EQ(record.snapshot().public_ok, true);
    EXPECT_FALSE(record.is_offline());

    EXPECT_EQ(derive_state(false, false), "offline");
    EXPECT_EQ(derive_state(false, std::nullopt), "gateway-down");
    EXPECT_EQ(derive_state(std::nullopt, false), "init");
}

// The monitor's rounds with the real gateway session against a TLS stand-in that can go away.
class MonitorTest : public ::testing::Test {
protected:
    FakeClock clock_{1'700'000'000'000};
    Connectivity record_{clock_};
    ProbeHosts hosts_;
    test::TestPki pki_ = test::make_test_pki("Vantorix Test Root");
    std::atomic<bool> gateway_up_{true};
    std::string session_answer_ = R"({"token":"t-1","expiresIn":3600})";
    test::LoopbackServer gateway_{[this](const test::RecordedRequest& req, test::Exchange& ex) {
                                      if (!gateway_up_) {
                                          ex.close_after();
                                      } else if (req.target == "/v1/session" && req.method == "POST") {
                                          ex.respond(200, session_answer_);
                                      } else {
                                          ex.respond(404, R"({"error":"no such route"})");
                                      }
                                  },
                                  test::TlsIdentity{pki_.leaf_pem, pki_.leaf_key_pem}};
    GatewaySession session_{record_, clock_,
                            [this](std::chrono::nanoseconds t) {
                                std::array<std::string_view, 1> roots{pki_.root_pem};
                                return net::build_gateway_client_trusting(t, roots);
                            },
                            [this] { return gateway_.url("/v1"); }};
    std::vector<std::chrono::seconds> slept_;
    test::CapturingApp app_;

    MonitorDeps deps() {
        return {record_,
                [this](std::chrono::seconds d) -> asio::awaitable<void> {
                    slept_.push_back(d);
                    clock_.advance(d);
                    co_return;
                },
                [this](shell::AppHandle& app) -> asio::awaitable<void> { (void)co_await session_.refresh(app); },
                hosts_.targets()};
    }
    void round() {
        auto one = [this]() -> asio::awaitable<bool> {
            co_await monitor_round(app_, deps());
            co_return true;
        };
        test::run_awaitable(one());
    }
    void down() {
        hosts_.set({0, ""}, {0, ""});
        gateway_up_ = false;
    }
    void up() {
        hosts_.set({200, R"({"ac":[]})"}, {404, ""});
        gateway_up_ = true;
    }
};

TEST_F(MonitorTest, NothingIsProbedBeforeTheSessionReports) {
    round();
    round();
    EXPECT_EQ(slept_, (std::vector<std::chrono::seconds>{60s, 60s}));
    EXPECT_TRUE(hosts_.server.requests().empty());
    EXPECT_EQ(record_.snapshot().state, "init");
    EXPECT_TRUE(app_.taken().empty());
}

TEST_F(MonitorTest, LosingEverythingWhileOnlineReachesThePageAndComingBackClearsIt) {
    test::LogCapture logs;
    ASSERT_TRUE(test::run_awaitable(session_.refresh(app_)).has_value());
    EXPECT_EQ(session_.token(), "t-1");
    EXPECT_EQ(app_.states(), std::vector<std::string>{"online"});

    down();
    round();  // the probes fail; only the session's re-check can take the state out of online
    EXPECT_EQ(app_.states(), std::vector<std::string>{"offline"});
    EXPECT_TRUE(record_.is_offline());
    EXPECT_EQ(logs.matching("[net] online -> offline").size(), 1u);
    EXPECT_EQ(session_.token(), "t-1") << "a token that has not expired survives a network failure";

    round();  // offline rounds are 20 s and find nothing new
    EXPECT_EQ(slept_, (std::vector<std::chrono::seconds>{60s, 20s}));
    EXPECT_TRUE(app_.states().empty());

    up();
    round();
    EXPECT_EQ(app_.states(), (std::vector<std::string>{"gateway-down", "online"}));
    EXPECT_EQ(record_.snapshot().gateway_fail_streak, 0u);
}

TEST_F(MonitorTest, TheTokenLastsItsLifetime) {
    ASSERT_TRUE(test::run_awaitable(session_.refresh(app_)).has_value());
    clock_.advance(3599s);
    EXPECT_EQ(session_.token(), "t-1");
    clock_.advance(1s);
    EXPECT_EQ(session_.token(), std::nullopt);
}

// The token travels in every gateway request's header: an answer of any size, or a token that is
// long or holds other than visible ASCII, is refused and leaves no token behind.
TEST_F(MonitorTest, OnlyAShortPrintableTokenIsTaken) {
    const std::string longest(4096, 'a');
    struct Case {
        const char* what;
        std::string answer;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {"4096 characters", R"({"token":")" + longest + R"(","expiresIn":3600})", longest},
        {"4097 characters", R"({"token":")" + longest + R"(a","expiresIn":3600})", std::nullopt},
        {"a space inside", R"({"token":"t 1","expiresIn":3600})", std::nullopt},
        {"a control character", R"({"token":"t","expiresIn":3600})", std::nullopt},
        {"an answer of 8 MB", R"({"token":")" + std::string(8 << 20, 'a') + R"(","expiresIn":3600})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        session_answer_ = R"({"token":"t-1","expiresIn":3600})";
        ASSERT_TRUE(test::run_awaitable(session_.refresh(app_)).has_value());
        session_answer_ = c.answer;
        const auto lifetime = test::run_awaitable(session_.refresh(app_));
        EXPECT_EQ(lifetime.has_value(), c.token.has_value());
        EXPECT_EQ(session_.token(), c.token);
    }
}

TEST_F(MonitorTest, AFailedProbeWhileOnlineWithTheGatewayUpChangesNothing) {
    ASSERT_TRUE(test::run_awaitable(session_.refresh(app_)).has_value());
    app_.taken();
    hosts_.set({0, ""}, {0, ""});
    round();
    EXPECT_TRUE(app_.taken().empty());
    EXPECT_EQ(record_.snapshot().state, "online");
    EXPECT_EQ(record_.snapshot().probes_ok, (std::vector<TriState>{false, false}));
}

TEST_F(MonitorTest, GatewayDownWithTheInternetGoneTurnsOffline) {
    gateway_up_ = false;
    (void)test::run_awaitable(session_.refresh(app_));
    EXPECT_EQ(app_.states(), std::vector<std::string>{"gateway-down"});
    test::LogCapture logs;
    hosts_.set({0, ""}, {0, ""});
    round();
    EXPECT_EQ(app_.states(), std::vector<std::string>{"offline"});
    EXPECT_EQ(logs.matching("[net] gateway-down -> offline (streak 1, publicOk Some(false))").size(), 1u);
}

TEST_F(MonitorTest, RecheckAsksTheSessionWhenOnlyTheGatewayIsInDoubt) {
    gateway_up_ = false;
    (void)test::run_awaitable(session_.refresh(app_));
    gateway_up_ = true;
    auto s = test::run_awaitable(connectivity_recheck(app_, deps()));
    EXPECT_EQ(s.state, "online");
    EXPECT_EQ(app_.states(), (std::vector<std::string>{"gateway-down", "online"}));
}

TEST(GatewaySessionWait, RenewsBeforeExpiryAndRetriesAfterFailure) {
    EXPECT_EQ(GatewaySession::next_wait(std::nullopt), 30s);
    EXPECT_EQ(GatewaySession::next_wait(3600s), 300s);
    EXPECT_EQ(GatewaySession::next_wait(200s), 150s);
    EXPECT_EQ(GatewaySession::next_wait(10s), 30s);
}

}  // namespace
}  // namespace vx::online
