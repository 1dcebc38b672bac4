/*
 * Runs the ship stream client against real loopback TCP connections while a fake clock decides how
 * long its waits last. The fixture drives the client's coroutine on one io_context thread; the
 * test thread moves time forward, steers a scripted server and checks the log, the recorded sink
 * and the waits the client asked for. Network progress is real and asynchronous, so conditions are
 * polled with a wall-clock limit, while back-off and silence timeouts pass only through the fake
 * clock. The tests at the end need neither socket nor thread: they feed lines straight into the
 * stream or call the endpoint parser.
 */
#include "ships/norway_stream.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "fakeworld/ais_encode.hpp"
#include "support/log_capture.hpp"

namespace vx::ships {
namespace {

namespace enc = fakeworld::ais;
using namespace std::chrono_literals;

// Polls in real time, since sockets and threads do not follow the fake clock. The check after the
// loop catches a condition that became true during the last sleep.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

// Waits that end only when the test moves the fake clock past them.
class ManualWaits final : public StreamWaits {
public:
    ManualWaits(asio::io_context& io, FakeClock& clock) : io_(io), clock_(clock) {}

    asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
        // An expiry at the far end of time means the timer never fires by itself, so only a cancel
        // ends the wait.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
        std::list<Waiter>::iterator it;
        {
            std::lock_guard lock(mutex_);
            requested_.push_back(d);
            it = waiters_.insert(waiters_.end(), Waiter{clock_.steady() + d, &timer});
        }
        // A deadline already reached, as with a zero wait, returns without suspending. There is no
        // gap for a lost wake-up between this check and the wait: advance() does its work in a
        // handler on the same single runtime thread, so it cannot run until this coroutine
        // suspends. as_tuple turns the cancel into a returned error code, so the erase below is
        // reached instead of an exception leaving a dangling entry.
        if (clock_.steady() < it->deadline) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        std::lock_guard lock(mutex_);
        waiters_.erase(it);
    }

    // Moves the clock on the runtime's thread and wakes every wait that is due.
    void advance(std::chrono::milliseconds d) {
        // Call this from the test thread only: it blocks until the posted handler has run, which
        // on the runtime's own thread would be a deadlock. The blocking also keeps the captured
        // references alive.
        std::promise<void> done;
        asio::post(io_, [&] {
            clock_.advance(d);
            std::lock_guard lock(mutex_);
            for (auto& w : waiters_) {
                if (w.deadline <= clock_.steady()) w.timer->cancel();
            }
            done.set_value();
        });
        done.get_future().wait();
        settle();
    }
    // Lets the runtime run what is ready now.
    void settle() {
        // Each round queues behind the handlers that are ready by then, so work started by a woken
        // coroutine gets further rounds to run in. Data still on its way through a socket is not
        // covered, which is why the tests poll as well.
        for (int i = 0; i < 3; ++i) {
            std::promise<void> done;
            asio::post(io_, [&] { done.set_value(); });
            done.get_future().wait();
        }
    }
    // Holds every duration asked for so far, in order, including waits that have long ended.
    std::vector<std::chrono::milliseconds> requested() const {
        std::lock_guard lock(mutex_);
        return requested_;
    }
    // Whether a wait of exactly d is pending.
    bool pending(std::chrono::milliseconds d) const {
        // Compares the time left, not the length first asked for: a 20 s wait after an advance of
        // 15 s counts as pending(5s).
        std::lock_guard lock(mutex_);
        for (const auto& w : waiters_) {
            if (w.deadline - clock_.steady() == d) return true;
        }
        return false;
    }

private:
    // The deadline is in the fake clock's time. The timer lives in the frame of the sleeping
    // coroutine, which removes this entry before the timer goes out of scope.
    struct Waiter {
        std::chrono::steady_clock::time_point deadline;
        asio::steady_timer* timer;
    };
    asio::io_context& io_;
    FakeClock& clock_;
    mutable std::mutex mutex_;
    // A list, because each sleep keeps an iterator to its own entry while others are inserted and
    // erased.
    std::list<Waiter> waiters_;
    std::vector<std::chrono::milliseconds> requested_;
};

// A loopback TCP server whose every connection runs the script given (on its own thread).
class LineServer {
public:
    using Script = std::function<void(int fd, int index, LineServer&)>;

    // Without listen_now the port is only bound: connects to it are refused (and no other program
    // can take it) until listen().
    explicit LineServer(Script script, bool listen_now = true) : script_(std::move(script)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "cannot bind";
        // The bind above used port 0, so the system picked a free port; its number is read back
        // here.
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (listen_now) listen();
    }
    void listen() {
        if (::listen(listen_fd_, 16) != 0) ADD_FAILURE() << "cannot listen";
        // Call listen() at most once: assigning a thread over one that is still joinable
        // terminates the process.
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~LineServer() { stop(); }

    // The listener goes first, so that a client reconnecting after its connection ends is refused.
    void stop() {
        {
            // Makes a second call harmless, such as the destructor's after a test has called
            // stop() itself.
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
        }
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        // A server that never listened has no thread to join. Once the accept loop has ended
        // nothing adds to threads_ or open_, so the loops below may walk them without the lock.
        // The lock must not be held while joining, because scripts take it in hold().
        if (accept_thread_.joinable()) accept_thread_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
        // Descriptors are closed only after every script has ended; otherwise a script could write
        // to a number the system had already given to another socket.
        for (int fd : open_) ::close(fd);
    }
    std::uint16_t port() const { return port_; }
    int connections() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    // Blocks a script until the server stops or a `release` lets it pass (each release lets one
    // hold pass, whether it came before or after).
    void hold() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopped_ || permits_ > 0; });
        // When the stop ended the wait there may be no permit to take, so the count must not drop
        // below zero.
        if (permits_ > 0) --permits_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            ++permits_;
        }
        cv_.notify_all();
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test program. The result is ignored because some tests break the connection
    // on purpose.
    static void send(int fd, const std::string& text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            // This is how the loop ends: stop() shuts the listener down and accept fails.
            if (fd < 0) return;
            std::lock_guard lock(mutex_);
            if (stopped_) {
                ::close(fd);
                return;
            }
            // Connections are numbered from 0 in the order accepted, which lets a script treat the
            // first one differently from a reconnect.
            const int index = accepted_++;
            open_.push_back(fd);
            threads_.emplace_back([this, fd, index] {
                // When the script returns, the connection is shut down and the client sees the
                // stream end. A script that wants it kept open has to sit in hold().
                script_(fd, index, *this);
                ::shutdown(fd, SHUT_RDWR);
            });
        }
    }

    Script script_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread accept_thread_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::thread> threads_;
    std::vector<int> open_;
    int accepted_ = 0;
    int permits_ = 0;
    bool stopped_ = false;
};

// Written on the runtime's thread and read by the test, hence the mutex. Entries of positions and
// sources with the same index belong together.
struct RecordingSink final : AisSink {
    void position(const nmea::NordicPosition& p, std::string_view source) override {
        std::lock_guard lock(mutex);
        positions.push_back(p);
        // Stores a copy, since the view need not outlive the call.
        sources.emplace_back(source);
    }
    void static_data(const nmea::NordicStatic& s) override {
        std::lock_guard lock(mutex);
        statics.push_back(s);
    }
    std::size_t position_count() {
        std::lock_guard lock(mutex);
        return positions.size();
    }
    std::mutex mutex;
    std::vector<nmea::NordicPosition> positions;
    std::vector<std::string> sources;
    std::vector<nmea::NordicStatic> statics;
};

// Returns the sentence without a line ending, so each test picks its own.
std::string position_line(std::uint32_t mmsi) {
    enc::PositionFields f;
    f.mmsi = mmsi;
    f.lat = 60.39;
    f.lon = 5.32;
    f.sog_raw = 104;
    return enc::sentences(enc::position_message(f), "")[0];
}

class NorwayStream : public ::testing::Test {
protected:
    // Set anything the first step of run() depends on, such as enabled = false, before calling
    // this: the coroutine starts as soon as the thread does.
    void start(std::uint16_t port) {
        NorwayStreamConfig c;
        c.host = "127.0.0.1";
        c.port = port;
        // Passed as a pointer, so a test can flip the switch while the stream runs; the flag is
        // atomic for that reason.
        c.ships_enabled = &enabled;
        c.sink = &sink;
        c.clock = &clock;
        c.waits = &waits;
        stream = std::make_unique<KystverketStream>(std::move(c));
        asio::co_spawn(io, stream->run(), asio::detached);
        runner = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        // run() is not asked to finish. Stopping the context leaves it suspended where it is, and
        // joining makes sure nothing touches the fixture's members while they are destroyed.
        guard.reset();
        io.stop();
        if (runner.joinable()) runner.join();
    }

    test::LogCapture logs;
    FakeClock clock;
    std::atomic<bool> enabled{true};
    RecordingSink sink;
    // Declared before io and so destroyed after it: a suspended run() is torn down with the
    // context while the stream, sink and clock it uses still exist.
    std::unique_ptr<KystverketStream> stream;
    asio::io_context io;
    // Keeps io.run() from returning in moments when no handler is outstanding.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io.get_executor()};
    ManualWaits waits{io, clock};
    std::thread runner;
};

TEST_F(NorwayStream, StaysDisconnectedWhileShipsAreOff) {
    LineServer server([](int, int, LineServer& s) { s.hold(); });
    enabled = false;
    start(server.port());
    // With ships off the stream asks for a 5 s wait again and again, and each round must find a
    // new one.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(eventually([&] { return waits.pending(5s); })) << "poll " << i;
        waits.advance(5s);
    }
    EXPECT_EQ(server.connections(), 0);
    enabled = true;
    // The switch is noticed at the next poll, so the time has to move before a connection can
    // appear.
    waits.advance(5s);
    ASSERT_TRUE(eventually([&] { return server.connections() == 1; }));
    EXPECT_TRUE(eventually([&] {
        return logs.matching("[ais-no] connected to Kystverket 127.0.0.1:" + std::to_string(server.port()) +
                             " (NLOD open AIS, Norwegian waters)").size() == 1;
    }));
}

TEST_F(NorwayStream, FailedConnectsBackOffAndASuccessResetsTheWait) {
    LineServer server([](int fd, int, LineServer& s) {
        LineServer::send(fd, position_line(257000005) + "\n");
        s.hold();
    }, false);
    start(server.port());
    for (int wait : {5, 10, 20}) {
        const std::string line = "[ais-no] Kystverket connect failed — retry in " + std::to_string(wait) + "s";
        ASSERT_TRUE(eventually([&] { return logs.matching(line).size() == 1; })) << line;
        ASSERT_TRUE(eventually([&] { return waits.pending(std::chrono::seconds(wait)); }));
        // The 20 s wait is left pending, so that the server is listening before the retry comes.
        if (wait == 20) break;
        waits.advance(std::chrono::seconds(wait));
    }
    // The server comes up, sends a valid sentence and goes away again: the next failure waits 5 s.
    server.listen();
    waits.advance(20s);
    ASSERT_TRUE(eventually([&] { return logs.matching("connected to Kystverket").size() == 1; }));
    // Stopping before the sentence has arrived would test something else: it is the valid
    // sentence, not the bare connect, that resets the back-off.
    ASSERT_TRUE(eventually([&] { return sink.position_count() == 1; }));
    server.stop();
    ASSERT_TRUE(eventually([&] { return logs.matching("stream closed — reconnecting").size() == 1; }));
    // Two matches: the very first failure and the one after the reset. Without the reset the
    // doubling 5, 10, 20 would go on to 40.
    EXPECT_TRUE(eventually([&] { return logs.matching("connect failed — retry in 5s").size() == 2; }));
    EXPECT_EQ(logs.matching("retry in 40s").size(), 0u);
}

TEST_F(NorwayStream, AnAbruptCloseReconnectsAtOnce) {
    LineServer server([](int fd, int index, LineServer& s) {
        // Connections 0, 1 and 2 send one sentence and end; the fourth stays open, which gives
        // exactly three closes and four connections.
        if (index >= 3) return s.hold();
        LineServer::send(fd, position_line(257000001) + "\r\n");
    });
    start(server.port());
    ASSERT_TRUE(eventually([&] { return logs.matching("[ais-no] stream closed — reconnecting").size() == 3; }));
    EXPECT_TRUE(eventually([&] { return server.connections() == 4; }));
    EXPECT_TRUE(logs.matching("connect failed").empty());
    // The list includes waits already over, so a back-off step of 5, 10 or 20 s taken at any time
    // would show up here.
    for (auto d : waits.requested()) EXPECT_TRUE(d == 15s || d == 60s) << "no back-off, got " << d.count() << " ms";
    EXPECT_GE(sink.position_count(), 3u);
    std::lock_guard lock(sink.mutex);
    EXPECT_EQ(sink.sources.front(), "kystverket");
    EXPECT_EQ(sink.positions.front().mmsi, 257000001);
}

TEST_F(NorwayStream, ASilentStreamIsDroppedSixtySecondsAfterTheLastLine) {
    LineServer server([](int fd, int index, LineServer& s) {
        if (index == 0) LineServer::send(fd, position_line(257000002) + "\n" + position_line(257000003) + "\n");
        // Holding keeps the connection open, so only the silence can end the session.
        s.hold();
    });
    start(server.port());
    ASSERT_TRUE(eventually([&] { return sink.position_count() == 2; }));
    ASSERT_TRUE(eventually([&] { return waits.pending(60s); }));
    // 59 s and then 1 s pin the limit to exactly 60 s. The clock stood still while both lines
    // arrived, so the full 60 s are left at this point.
    waits.advance(59s);
    EXPECT_TRUE(logs.matching("60s silence").empty());
    EXPECT_EQ(server.connections(), 1);
    waits.advance(1s);
    ASSERT_TRUE(eventually([&] { return logs.matching("[ais-no] 60s silence — reconnecting").size() == 1; }));
    EXPECT_TRUE(eventually([&] { return server.connections() == 2; }));
}

TEST_F(NorwayStream, SwitchingShipsOffDisconnectsBeforeTheNextLine) {
    LineServer server([](int fd, int index, LineServer& s) {
        if (index != 0) return s.hold();
        LineServer::send(fd, position_line(257000010) + "\n" + position_line(257000011) + "\n" +
                                 position_line(257000012) + "\n");
        s.hold();
        LineServer::send(fd, position_line(257000013) + "\n" + position_line(257000014) + "\n");
        s.hold();
    });
    start(server.port());
    ASSERT_TRUE(eventually([&] { return sink.position_count() == 3; }));
    // Switched off before the release, so both remaining lines arrive with the flag already false.
    // The first of them is still taken, giving 3 + 1 = 4 messages, and the second never reaches
    // the sink.
    enabled = false;
    server.release();
    ASSERT_TRUE(eventually([&] {
        return logs.matching("[ais-no] ships domain disabled — disconnecting (4 msgs this session)").size() == 1;
    }));
    EXPECT_EQ(sink.position_count(), 4u);
    ASSERT_TRUE(eventually([&] { return waits.pending(5s); }));
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(NorwayStream, BadLinesAndTooLongLinesAreCountedNotFatal) {
    LineServer server([](int fd, int, LineServer& s) {
        // The valid sentence comes last, so its arrival shows that the stream got past both bad
        // lines.
        LineServer::send(fd, std::string(20000, 'x') + "\n" + "!AIVDM,garbage*00\n" + position_line(257000020) + "\n");
        s.hold();
    });
    start(server.port());
    ASSERT_TRUE(eventually([&] { return sink.position_count() == 1; }));
    EXPECT_TRUE(logs.matching("stream closed").empty());
}

TEST_F(NorwayStream, InvalidUtf8EndsTheSession) {
    LineServer server([](int fd, int index, LineServer& s) {
        // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte.
        if (index == 0) LineServer::send(fd, "\xC3\x28 not text\n" + position_line(257000030) + "\n");
        s.hold();
    });
    start(server.port());
    ASSERT_TRUE(eventually([&] { return logs.matching("stream closed — reconnecting").size() == 1; }));
    // Nothing valid came before the fault: the reconnect waits its back-off.
    ASSERT_TRUE(eventually([&] { return waits.pending(5s); }));
    EXPECT_EQ(server.connections(), 1);
    waits.advance(5s);
    EXPECT_TRUE(eventually([&] { return server.connections() == 2; }));
    // The valid sentence sent right behind the bad bytes is dropped with its session.
    EXPECT_EQ(sink.position_count(), 0u);
}

// A peer that accepts and closes at once draws one connection per back-off step, and one log line
// for each, not a reconnect loop.
TEST_F(NorwayStream, APeerThatAcceptsAndClosesIsBackedOffFrom) {
    // An empty script returns at once, so each connection is accepted and then shut down without a
    // byte.
    LineServer server([](int, int, LineServer&) {});
    start(server.port());
    int steps = 0;
    for (int wait : {5, 10, 20, 40}) {
        ASSERT_TRUE(eventually([&] { return waits.pending(std::chrono::seconds(wait)); })) << wait;
        ++steps;
        // One connection comes before each wait: the first before 5 s, the fourth before 40 s.
        EXPECT_EQ(server.connections(), steps) << wait;
        EXPECT_EQ(logs.matching("the stream ended without a valid sentence — retry in " + std::to_string(wait) + "s").size(), 1u);
        waits.advance(std::chrono::seconds(wait));
    }
    EXPECT_TRUE(eventually([&] { return server.connections() == 5; }));
    EXPECT_LE(logs.matching("[ais-no]").size(), 3u * 5u);
    // The first failure is told whole; its repeats only by the wait before each retry.
    EXPECT_TRUE(eventually([&] { return waits.pending(80s); }));
    EXPECT_EQ(logs.matching("connected to Kystverket").size(), 1u);
    EXPECT_EQ(logs.matching("stream closed").size(), 1u);
    // Two lines for the first connect and its close, plus one retry line for each of the waits 5,
    // 10, 20, 40 and 80 s.
    EXPECT_EQ(logs.matching("[ais-no]").size(), 2u + 5u);
}

TEST(NorwayStreamCounters, OneStatsLineAtEveryFiveThousandCountedMessages) {
    test::LogCapture logs;
    RecordingSink sink;
    FakeClock clock;
    NorwayStreamConfig c;
    c.sink = &sink;
    c.clock = &clock;
    KystverketStream stream(c);
    const std::string pos = position_line(257000040);
    enc::StaticFields f;
    f.mmsi = 257000040;
    f.name = "NORDLYS";
    const auto voyage = enc::sentences(enc::static_voyage_message(f), "3");
    for (int i = 0; i < 4999; ++i) {
        stream.handle_line(pos);
        // True for i = 0, 500, up to 4500, so ten complete static messages are fed in, matching
        // the ten statics expected below.
        if (i % 500 == 0) {
            stream.handle_line(voyage[0]);  // incomplete: not counted
            stream.handle_line(voyage[1]);  // static: not counted
        }
    }
    EXPECT_TRUE(logs.matching("positions ingested").empty());
    // The refused sentence is the 5000th counted message, after 4999 positions, and so it triggers
    // the line.
    stream.handle_line("!AIVDM,1,1,,A,BAD,0*00");
    const auto lines = logs.matching("positions ingested");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "[ais-no] 4999 positions ingested, 1 sentences REFUSED (bad/absent checksum, illegal armour, short "
              "read), 0 skipped as unrendered message types");
    EXPECT_EQ(sink.statics.size(), 10u);
    EXPECT_EQ(sink.statics[0].name->view(), "NORDLYS");
    stream.handle_line(enc::sentences(enc::other_message(4, 2570001, 168), "")[0]);
    EXPECT_EQ(stream.skipped(), 1u);
    stream.reset_session();
    EXPECT_EQ(stream.positions() + stream.refused() + stream.skipped(), 0u);
}

TEST(NorwayStreamEndpoint, ParsesTcpEndpoints) {
    EXPECT_EQ(parse_tcp_endpoint("tcp://153.44.253.27:5631")->host, "153.44.253.27");
    EXPECT_EQ(parse_tcp_endpoint("tcp://127.0.0.1:40001")->port, 40001);
    // In order: wrong scheme, no port, empty host, port zero, a port above 65535, and a port with
    // a trailing letter.
    for (const char* bad : {"http://127.0.0.1:80", "tcp://host", "tcp://:5631", "tcp://h:0", "tcp://h:70000", "tcp://h:5x"})
        EXPECT_FALSE(parse_tcp_endpoint(bad)) << bad;
}

}  // namespace
}  // namespace vx::ships

namespace vx::ships {
namespace {

TEST(NorwayStreamIntoTheTable, StaticThenPositionMakesOneNamedRow) {
    auto table = std::make_shared<ShipTable>();
    auto statics = std::make_shared<ShipStaticCache>();
    NorwayStreamConfig c;
    // The config takes a raw pointer, so this owner is declared before the stream and outlives it.
    const auto sink = ship_table_sink(table, statics);
    c.sink = sink.get();
    KystverketStream stream(c);
    enc::StaticFields f;
    f.mmsi = 257000050;
    f.name = "NORDLYS";
    f.callsign = "LHCW";
    f.imo = 9247728;
    f.ship_type = 60;
    // Length and beam are sums of the distances to the four sides: 100 + 23 = 123 m and 10 + 9 =
    // 19 m. Draught and speed are sent in tenths, so 49 becomes 4.9 and 150 becomes 15.0.
    f.bow = 100;
    f.stern = 23;
    f.port = 10;
    f.starboard = 9;
    f.draught_raw = 49;
    // The static message goes first, when the table has no row for this ship, so its fields have
    // to be kept until the position arrives.
    for (const auto& l : enc::sentences(enc::static_voyage_message(f), "2")) stream.handle_line(l);
    enc::PositionFields p;
    p.mmsi = 257000050;
    p.lat = 62.47;
    p.lon = 6.15;
    p.sog_raw = 150;
    p.cog_raw = 455;
    // 511 for heading and -128 for rate of turn are the AIS values for "not available"; both must
    // end up absent in the row, not as numbers.
    p.heading = 511;
    p.rot_raw = -128;
    p.nav_status = 0;
    stream.handle_line(enc::sentences(enc::position_message(p), "")[0]);

    // Held to the end of the test, because s below refers to the row inside the table.
    std::shared_lock lock(table->mutex);
    ASSERT_EQ(table->map.count(257000050), 1u);
    const Ship& s = table->map.at(257000050);
    EXPECT_EQ(s.source, "kystverket");
    EXPECT_EQ(s.name, "NORDLYS");
    EXPECT_EQ(s.callsign, "LHCW");
    EXPECT_EQ(s.imo, 9247728);
    EXPECT_EQ(s.length_m, 123);
    EXPECT_EQ(s.beam_m, 19);
    ASSERT_TRUE(s.draft_m);
    EXPECT_DOUBLE_EQ(*s.draft_m, 4.9);
    EXPECT_NEAR(s.lat, 62.47, 1e-6);
    ASSERT_TRUE(s.sog);
    EXPECT_DOUBLE_EQ(*s.sog, 15.0);
    EXPECT_FALSE(s.hdg) << "heading 511 is not taken";
    EXPECT_FALSE(s.rate_of_turn) << "rate of turn -128 is not taken";
    EXPECT_EQ(s.nav_status, 0);
}

}  // namespace
}  // namespace vx::ships
