// The AIS stream session and connect loop against the stand-in: the subscription text, hostile
// frames, a flood beyond the queue, the back-off sequence and a requested reconnect.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <thread>

#include "base/atomic_file.hpp"
#include "core/api_key_store.hpp"
#include "net/gateway_client.hpp"
#include "ships/ais_stream.hpp"
#include "ships/ships_signals.hpp"
#include "support/fakeworld_process.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace vx::ships {
namespace {
namespace asio = boost::asio;

bool wait_for(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return cond();
}

// Records the loop's waits and lets them pass at once (a real post keeps the loop fair).
class RecordingSleeper : public net::Sleeper {
public:
    // The requested length is only written down; the real wait is about 1 ms, so a back-off of 60
    // s costs no more than a poll of 20 ms.
    asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
        {
            // The lock's scope ends before the first co_await. Held across it, the lock would keep
            // backoffs() on the test thread waiting as long as the coroutine sleeps.
            std::lock_guard lock(mutex);
            sleeps.push_back(d);
        }
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
        // The wait is already recorded by now, so a test can see the very wait in which the loop
        // is being held. The flag is looked at again every 2 ms.
        while (hold) {
            t.expires_after(std::chrono::milliseconds(2));
            co_await t.async_wait(asio::use_awaitable);
        }
    }
    // Tells back-offs from the loop's regular polls by length alone, which works because the
    // shortest back-off, 3 s, is far from the 20 ms poll. Returns a copy, since the worker thread
    // may append at any moment.
    std::vector<std::chrono::milliseconds> backoffs() {
        std::lock_guard lock(mutex);
        std::vector<std::chrono::milliseconds> out;
        for (auto d : sleeps) {
            if (d != poll) out.push_back(d);
        }
        return out;
    }
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> sleeps;
    // Must equal the poll in the options given to the loop, or the polls would be counted as
    // back-offs.
    std::chrono::milliseconds poll{20};
    std::atomic<bool> hold{false};  // while set, a wait does not end: the loop stays where it is
};

// gtest builds a new fixture object for each test, so the table, cache, state and sleeper start
// fresh. The server, its directory and its root certificate are static and shared by the suite.
class AisStream : public ::testing::Test {
protected:
    // The stand-in writes its TLS root to the file the variable names, as the demo has it do.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        const auto root_file = (*dir_ / "root.pem").string();
        ::setenv(net::kGatewayTestRootEnv, root_file.c_str(), 1);
        // The variable is set only around this construction: the child process takes its
        // environment when it starts, and the tests then run without the variable in their own
        // process.
        world_ = new test::FakeworldProcess({"--scale", "1"});
        ::unsetenv(net::kGatewayTestRootEnv);
        // A missing or unreadable file becomes an empty string here, which SetUp then reports as a
        // failure.
        root_ = read_file(root_file).value_or("");
    }
    static void TearDownTestSuite() {
        // The process goes first, as its root file lives in the directory removed after it.
        delete world_;
        world_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        // The skip leaves SetUp before the worker thread exists, yet gtest still calls TearDown,
        // which is why the join there asks joinable() first.
        if (!world_->has("aisstream")) GTEST_SKIP() << "fakeworld is not built next to the tests";
        world_->control("/control/ships?reset=1");
        state_ = std::make_shared<core::AppState>();
        state_->api_key_store.write([](auto& store) {
            core::ApiKeyProfile p;
            p.id = "test";
            p.name = "test";
            p.ais_stream_key = "test-key-123";
            store.profiles.push_back(p);
            store.active_profile_id = "test";
        });
        ships_enabled.store(true);
        ASSERT_TRUE(world_->url("aisstream").starts_with("wss://127.0.0.1:"));
        ASSERT_FALSE(root_.empty()) << "the stand-in wrote no root";
        options_.url = world_->url("aisstream") + "/v0/stream";
        options_.extra_root_pem = root_;
        options_.poll = std::chrono::milliseconds(20);
        options_.sleeper = &sleeper_;
        // Started last, once options_ is complete. guard_ keeps run() from returning while no
        // coroutine has been spawned yet.
        worker_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        ships_enabled.store(false);
        guard_.reset();
        // Makes run() return even though the loop may still be suspended in a wait. The join must
        // follow before the members go, because destroying a joinable std::thread ends the
        // program.
        io_.stop();
        if (worker_.joinable()) worker_.join();
    }
    // The loop is detached, so an exception that escapes it is not reported here; a test would
    // notice only because its wait_for runs out.
    void start_loop() {
        asio::co_spawn(asio::make_strand(io_), run_aisstream_connect_loop(state_, table_, statics_, options_),
                       asio::detached);
    }
    // The loop fills the table on the worker thread, so even a count needs the shared lock.
    std::size_t rows() {
        std::shared_lock lock(table_->mutex);
        return table_->map.size();
    }

    // The stand-in's state as JSON.
    static boost::json::value world_state() { return json::parse(world_->control("/control/ships")).value(); }
    static std::int64_t stand_in_sessions() { return world_state().at("connections").to_number<std::int64_t>(); }
    // The stand-in sends a session only what is asked of it once it has read that session's
    // subscription; the client counts itself connected a little before that.
    bool subscribed_after(std::int64_t sessions_before) {
        return wait_for([&] { return state_->ships_status.get().connected && stand_in_sessions() > sessions_before; });
    }

    static test::TempDir* dir_;
    static std::string root_;
    static test::FakeworldProcess* world_;
    asio::io_context io_;
    // Held in an optional so that TearDown can release it early with reset().
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{io_.get_executor()};
    std::thread worker_;
    core::AppStatePtr state_;
    ShipTablePtr table_ = std::make_shared<ShipTable>();
    ShipStaticCachePtr statics_ = std::make_shared<ShipStaticCache>();
    RecordingSleeper sleeper_;
    AisStreamOptions options_;
};
test::FakeworldProcess* AisStream::world_ = nullptr;
test::TempDir* AisStream::dir_ = nullptr;
std::string AisStream::root_;

TEST_F(AisStream, SubscribesOverTlsAndFillsTheTableWithoutLoggingTheKey) {
    test::LogCapture logs;
    // Read before the loop starts, so the comparison below counts only this test's connection.
    const auto tls0 = world_state().at("tlsConnections").to_number<int>();
    start_loop();
    ASSERT_TRUE(wait_for([&] { return rows() > 100; }));
    const auto state = json::parse(world_->control("/control/ships"));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->at("tlsConnections").to_number<int>(), tls0 + 1) << "the position reports came over TLS";
    const auto& subs = state->at("subscriptions").as_array();
    ASSERT_FALSE(subs.empty());
    EXPECT_EQ(subs[0].as_string(), R"({"APIKey":"test-key-123","BoundingBoxes":[[[-90.0,-180.0],[90.0,180.0]]]})");
    EXPECT_TRUE(state_->ships_status.get().connected);
    // The log gives the length of the key in place of the key: "test-key-123" has 12 characters.
    EXPECT_FALSE(logs.matching("[ships] attempting AISStream connection (key_len=12)").empty());
    EXPECT_EQ(logs.all().find("test-key-123"), std::string::npos) << "the key is never logged";
    // Names of the stand-in arrive padded and are stored trimmed.
    std::shared_lock lock(table_->mutex);
    const auto first = state->at("first").as_array()[0].at("mmsi").to_number<std::int64_t>();
    ASSERT_TRUE(wait_for([&] { return table_->map.contains(first); }));
    EXPECT_EQ(table_->map.at(first).name, std::string(state->at("first").as_array()[0].at("name").as_string()));
}

// With the queue's consumer held, 10000 messages meet room for 8192, so exactly 10000 - 8192 =
// 1808 are dropped and the rest are processed after the release.
TEST_F(AisStream, FloodBeyondTheQueueDropsExactlyTheSurplus) {
    // Paused first, because messages besides the flood would shift the exact counts.
    world_->control("/control/ships?pause=1");
    std::atomic<bool> hold{true};
    options_.hold_processor = [&] { return hold.load(); };
    const auto dropped0 = ships_feed_counters.dropped_messages.load();
    const auto received0 = ships_feed_counters.messages_received.load();
    const auto sessions0 = stand_in_sessions();
    start_loop();
    ASSERT_TRUE(subscribed_after(sessions0));
    world_->control("/control/ships?flood=10000");
    // The hold must last until the whole surplus has been dropped. Released sooner, the processor
    // would free places in the queue during the flood and fewer messages would be lost.
    ASSERT_TRUE(wait_for([&] { return ships_feed_counters.dropped_messages.load() - dropped0 >= 10000 - 8192; }));
    hold = false;
    ASSERT_TRUE(wait_for([&] { return ships_feed_counters.messages_received.load() - received0 == 8192; }));
    // Both counters already match here. The pause gives a late extra message time to show before
    // they are compared once more.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ships_feed_counters.dropped_messages.load() - dropped0, 10000u - 8192u);
    EXPECT_EQ(ships_feed_counters.messages_received.load() - received0, 8192u);
}

TEST_F(AisStream, HostileFramesChangeNothingButBinaryUtf8Applies) {
    world_->control("/control/ships?pause=1");
    const auto sessions0 = stand_in_sessions();
    start_loop();
    ASSERT_TRUE(subscribed_after(sessions0));
    // Taken only after the subscription, so that the difference covers just the frames sent below.
    const auto received0 = ships_feed_counters.messages_received.load();
    for (const char* kind : {"binary-invalid", "not-json", "truncated", "trailing", "wrong-type", "deep",
                             "huge-string", "huge-dimension", "sentinel"}) {
        world_->control(std::string("/control/ships?malformed=") + kind);
    }
    // Sent last as a marker: frames on one WebSocket arrive in order, so once its row appears the
    // nine before it have arrived too. A count of exactly one row shows that none of them created
    // a ship.
    world_->control("/control/ships?malformed=binary-utf8");
    ASSERT_TRUE(wait_for([&] { return rows() == 1; }));
    EXPECT_EQ(ships_feed_counters.messages_received.load() - received0, 9u)
        << "the invalid binary frame is not counted; the eight text frames and the valid binary one are";
    std::shared_lock lock(table_->mutex);
    EXPECT_EQ(table_->map.begin()->second.name, "FW BINARY");
}

// The wait doubles from 3 s to 48 s, and the next doubling, 96 s, is cut to 60 s. A session that
// subscribed and was then closed does not set it back to 3 s.
TEST_F(AisStream, BackoffDoublesToSixtyAcrossClosedSessions) {
    world_->control("/control/ships?closeAfterSubscribe=1");
    test::LogCapture logs;
    start_loop();
    ASSERT_TRUE(wait_for([&] { return sleeper_.backoffs().size() >= 8; }));
    const auto b = sleeper_.backoffs();
    const std::vector<std::chrono::milliseconds> want{std::chrono::seconds(3),  std::chrono::seconds(6),
                                                      std::chrono::seconds(12), std::chrono::seconds(24),
                                                      std::chrono::seconds(48), std::chrono::seconds(60),
                                                      std::chrono::seconds(60), std::chrono::seconds(60)};
    // Only the first eight are compared, because the loop keeps running and may have added more by
    // now.
    EXPECT_EQ(std::vector(b.begin(), b.begin() + 8), want);
    // None stands for a session that ended without an error; a failed one is logged as Some(...)
    // with its text.
    EXPECT_FALSE(logs.matching("[ships] AISStream disconnected: None, retry in 3s").empty());
    EXPECT_FALSE(logs.matching("[ships] AISStream disconnected: None, retry in 60s").empty());
}

TEST_F(AisStream, EpochChangeClosesWithinATickAndReconnectsAtOnce) {
    test::LogCapture logs;
    // The stand-in counts connections over the whole suite: this test's two come on top.
    const auto connections0 = world_state().at("connections").to_number<int>();
    start_loop();
    ASSERT_TRUE(wait_for([&] { return state_->ships_status.get().connected; }));
    // A changed number is the whole request; the running session notices it when it next polls.
    ships_reconnect_epoch.fetch_add(1);
    ASSERT_TRUE(wait_for([&] { return !logs.matching("[ships] reconnect epoch changed, closing socket").empty(); },
                         std::chrono::seconds(2)));
    ASSERT_TRUE(wait_for([&] {
        auto s = json::parse(world_->control("/control/ships"));
        // The close frame shows that the client ended the WebSocket properly and did not just drop
        // the connection. The two connections are the first session and the one after the request.
        return s && s->at("closeFramesReceived").to_number<int>() >= 1 && s->at("connections").to_number<int>() >= connections0 + 2;
    }));
    EXPECT_TRUE(sleeper_.backoffs().empty()) << "a requested reconnect does not back off";
    // The log line still names a retry in 3s although no such wait was recorded, so the text alone
    // does not prove that the loop backed off.
    EXPECT_FALSE(logs.matching("[ships] AISStream disconnected: None, retry in 3s").empty());
}

TEST_F(AisStream, NoKeyWaitsAndReports) {
    // Cleared before the loop starts, so that it never sees the key SetUp stored.
    state_->api_key_store.write([](auto& store) { store.profiles.clear(); });
    const auto before = json::parse(world_->control("/control/ships"))->at("connections").to_number<int>();
    start_loop();
    // This error is the sign that the loop has looked for a key; only after it does an unchanged
    // connection count mean anything.
    ASSERT_TRUE(wait_for([&] { return state_->ships_status.get().last_error == "no_api_key"; }));
    // False even though SetUp switched the global ships_enabled on: without a key the status
    // reports the feed as disabled.
    EXPECT_FALSE(state_->ships_status.get().enabled);
    auto s = json::parse(world_->control("/control/ships"));
    EXPECT_EQ(s->at("connections").to_number<int>(), before);
}

// The one session against the stand-in, run to its end on its own io_context.
Result<void> run_session_to_end(const AisStreamOptions& o, ShipTablePtr table, core::AppStatePtr state) {
    asio::io_context io;
    Result<void> out = ok();
    // The completion handler runs inside io.run() on the calling thread, so out needs no lock and
    // is set by the time run() returns. An exception becomes the error "threw", which cannot pass
    // for an expected message.
    asio::co_spawn(io, run_aisstream_session("test-key-123", table, std::make_shared<ShipStaticCache>(), state, 0, o),
                   [&](std::exception_ptr e, Result<void> r) {
                       out = e ? Result<void>(err("threw")) : std::move(r);
                   });
    io.run();
    return out;
}

TEST_F(AisStream, CertificateTheClientCannotVerifyIsRefusedBeforeTheKeyIsSent) {
    // Without the stand-in's root only the system store is trusted; with another test root the
    // stand-in's chain still does not verify. Either way the key is never sent.
    const std::optional<std::string> cases[] = {std::nullopt, test::make_test_pki("another root").root_pem};
    for (const auto& extra : cases) {
        // Reset for each case, since the checks below expect an empty subscription list and
        // exactly one refused handshake.
        world_->control("/control/ships?reset=1");
        AisStreamOptions o = options_;
        o.extra_root_pem = extra;
        auto table = std::make_shared<ShipTable>();
        const Result<void> out = run_session_to_end(o, table, state_);
        ASSERT_FALSE(out);
        // rfind with position 0 matches only at the start of the text, so this is a prefix test.
        EXPECT_EQ(out.error().rfind("TLS handshake with 127.0.0.1 failed: certificate verify failed", 0), 0u) << out.error();
        EXPECT_NE(out.error().find("unable to get local issuer certificate"), std::string::npos) << out.error();
        const auto s = world_state();
        EXPECT_TRUE(s.at("subscriptions").as_array().empty()) << "no subscription (and no key) reached the stand-in";
        EXPECT_TRUE(wait_for([] { return world_state().at("tlsRefused").to_number<int>() == 1; }))
            << "the stand-in saw the client break the handshake off";
        EXPECT_EQ(table->map.size(), 0u);
    }
}

TEST_F(AisStream, RefusedCertificateIsTheStatusErrorAndTheLoopBacksOff) {
    options_.extra_root_pem.reset();
    test::LogCapture logs;
    // Set before the start, so the loop stops in its first back-off and the status read below
    // cannot be changed by another attempt.
    sleeper_.hold = true;
    start_loop();
    ASSERT_TRUE(wait_for([&] { return !sleeper_.backoffs().empty(); }));
    EXPECT_FALSE(logs.matching("[ships] AISStream disconnected: Some(TLS handshake with 127.0.0.1 failed: certificate "
                               "verify failed")
                     .empty());
    const auto status = state_->ships_status.get();
    EXPECT_FALSE(status.connected);
    ASSERT_TRUE(status.last_error);
    EXPECT_NE(status.last_error->find("certificate verify failed"), std::string::npos) << *status.last_error;
    EXPECT_EQ(sleeper_.backoffs().front(), std::chrono::seconds(3));
    sleeper_.hold = false;
}

TEST_F(AisStream, PlainWebSocketStillServesALoopbackStandIn) {
    options_.url = std::string(world_state().at("plainUrl").as_string()) + "/v0/stream";
    const auto tls0 = world_state().at("tlsConnections").to_number<int>();
    start_loop();
    ASSERT_TRUE(wait_for([&] { return rows() > 100; }));
    EXPECT_EQ(world_state().at("tlsConnections").to_number<int>(), tls0);
}

TEST(AisStreamUrl, KeyNeverTravelsInTheClearToAnotherHost) {
    AisStreamOptions o;
    o.url = "ws://192.0.2.1:9/v0/stream";
    asio::io_context io;
    Result<void> out = ok();
    asio::co_spawn(io, run_aisstream_session("k", std::make_shared<ShipTable>(), std::make_shared<ShipStaticCache>(),
                                             std::make_shared<core::AppState>(), 0, o),
                   [&](std::exception_ptr, Result<void> r) { out = std::move(r); });
    io.run();
    // out starts as a success, so this also fails if the session never delivered a result.
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "refusing to send the AIS stream key to 192.0.2.1 without TLS");
}

// A peer that takes the connection and closes it before the WebSocket handshake: one connection
// per back-off step, the waits doubling to their cap, and the repeated failure logged once per
// wait (no real time passes: the sleeper records each wait and ends it at once).
TEST(AisStreamAgainstAPeerThatCloses, OneConnectionPerBackoffStep) {
    test::LoopbackServer peer([](const test::RecordedRequest&, test::Exchange& x) { x.close_after(); });
    auto state = std::make_shared<core::AppState>();
    state->api_key_store.write([](auto& store) {
        core::ApiKeyProfile p;
        p.id = "test";
        p.name = "test";
        p.ais_stream_key = "test-key-123";
        store.profiles.push_back(p);
        store.active_profile_id = "test";
    });
    RecordingSleeper sleeper;
    AisStreamOptions options;
    options.url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/v0/stream";
    options.poll = std::chrono::milliseconds(20);
    options.sleeper = &sleeper;
    test::LogCapture logs;
    ships_enabled.store(true);
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    asio::co_spawn(asio::make_strand(io),
                   run_aisstream_connect_loop(state, std::make_shared<ShipTable>(), std::make_shared<ShipStaticCache>(),
                                              options),
                   asio::detached);
    std::thread worker([&] { io.run(); });
    // Kept in a variable so that the loop is put on hold first, whatever the outcome.
    const bool stepped = wait_for([&] { return sleeper.backoffs().size() >= 7; });
    sleeper.hold = true;  // the loop stops in its next wait
    ASSERT_TRUE(stepped);
    // Each attempt opens one connection and then records one wait, so the two counts differ by one
    // while an attempt is under way. They agree once the loop rests in a held wait.
    ASSERT_TRUE(wait_for([&] {
        return static_cast<std::size_t>(peer.connections()) == sleeper.backoffs().size();
    })) << peer.connections() << " connections for " << sleeper.backoffs().size() << " waits";
    const auto b = sleeper.backoffs();
    const std::vector<std::chrono::milliseconds> want{std::chrono::seconds(3),  std::chrono::seconds(6),
                                                      std::chrono::seconds(12), std::chrono::seconds(24),
                                                      std::chrono::seconds(48), std::chrono::seconds(60),
                                                      std::chrono::seconds(60)};
    EXPECT_EQ(std::vector(b.begin(), b.begin() + 7), want);
    // Seven or more connections were made, yet the attempt is logged once, while the line below
    // finds one disconnect message for each wait.
    EXPECT_EQ(logs.matching("[ships] attempting AISStream connection").size(), 1u);
    // Comparing with the full size of b works only because the loop is held and can add no further
    // wait.
    EXPECT_EQ(logs.matching("[ships] AISStream disconnected: Some(").size(), b.size());
    ships_enabled.store(false);
    sleeper.hold = false;
    guard.reset();
    io.stop();
    // The thread must be joined before the locals it uses, among them io and sleeper, go out of
    // scope.
    worker.join();
}

}  // namespace
}  // namespace vx::ships
