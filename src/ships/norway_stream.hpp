// The Norwegian coastal AIS stream (Kystverket): an open TCP stream of NMEA sentences, kept
// connected while the ships domain is on, each line decoded in place and handed to an AisSink with
// the source "kystverket". Log lines carry the tag "ais-no".
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "net/poll_wait.hpp"
#include "ships/nmea_decode.hpp"
#include "ships/ship_table.hpp"

namespace vx::ships {

namespace asio = boost::asio;

// Where the national AIS feeds hand what they decoded: the ship table's merge of a position and the
// static cache's merge of static data. Called on the feed's task, one message at a time.
class AisSink {
public:
    virtual ~AisSink() = default;
    virtual void position(const nmea::NordicPosition& position, std::string_view source) = 0;
    virtual void static_data(const nmea::NordicStatic& data) = 0;
};

// The stream's waits (idle polls, back-off, connect and silence time-outs), so that tests run them
// on a clock they move by hand. A wait must end early, without error, when its awaiting operation
// is cancelled.
class StreamWaits {
public:
    virtual ~StreamWaits() = default;
    virtual asio::awaitable<void> sleep(std::chrono::milliseconds d) = 0;
};

// Steady-clock timers on the awaiting coroutine's executor.
StreamWaits& real_stream_waits();

// A switched-off feed's idle wait of `d`: cut short by `wake` (when given) as the ships domain is
// switched on, so the feed connects then instead of at the end of its poll.
asio::awaitable<void> idle_wait(StreamWaits& waits, net::PollWake* wake, std::chrono::milliseconds d);

// The wakes of the Norwegian stream's and the Finnish poller's idle waits, and the call that cuts
// both short (the ships domain was switched on).
net::PollWake& nordic_stream_wake();
net::PollWake& finland_feed_wake();
void wake_ship_feeds();

struct NorwayStreamConfig {
    std::string host;  // from the endpoint "tcp://host:port"
    std::uint16_t port = 0;
    const std::atomic<bool>* ships_enabled = nullptr;
    AisSink* sink = nullptr;
    const Clock* clock = &system_clock();  // Unix ms for fragment timing
    StreamWaits* waits = &real_stream_waits();
    net::PollWake* wake = nullptr;  // cuts the idle wait short; none: the whole poll
};

// Host and port of a "tcp://host:port" endpoint; none when it is not one.
struct TcpEndpoint {
    std::string host;
    std::uint16_t port = 0;
};
std::optional<TcpEndpoint> parse_tcp_endpoint(std::string_view url);

// The stream task's state in plain sight.
class KystverketStream {
public:
    static constexpr std::uint64_t kFirstBackoffS = 5;
    static constexpr std::uint64_t kMaxBackoffS = 300;
    static constexpr std::chrono::seconds kIdlePoll{5};
    static constexpr std::chrono::seconds kConnectTimeout{15};
    static constexpr std::chrono::seconds kSilence{60};
    static constexpr std::size_t kReadBuffer = 8192;
    static constexpr std::uint64_t kStatsEvery = 5000;

    explicit KystverketStream(NorwayStreamConfig config) : config_(std::move(config)) {}

    // Runs until the process ends (or the executor stops).
    asio::awaitable<void> run();

    // Handles one line of the stream: parse, assemble, decode, hand on, count.
    void handle_line(std::string_view line);
    // Forgets the connection's pending fragments and zeroes its counters.
    void reset_session();

    std::uint64_t backoff_s() const { return backoff_s_; }
    std::uint64_t positions() const { return positions_; }
    std::uint64_t refused() const { return refused_; }
    std::uint64_t skipped() const { return skipped_; }

    // Connect-failure bookkeeping: the wait to take now, and the next one doubled (at most 300 s).
    std::uint64_t take_backoff();
    // A connection is no success by itself: the wait goes back to its first step only once a
    // session has read a valid sentence (a peer that accepts and closes is backed off from).
    void connected() { reset_session(); }

private:
    void counted();

    NorwayStreamConfig config_;
    std::uint64_t backoff_s_ = kFirstBackoffS;
    std::uint64_t valid_ = 0;  // sentences of this session that passed their checks
    // The last session ended without a valid sentence: while that repeats, only the wait before
    // each retry is logged, not each connect and close (a failed connect logs one line anyway).
    bool failing_ = false;
    std::uint64_t positions_ = 0;
    std::uint64_t refused_ = 0;
    std::uint64_t skipped_ = 0;
    nmea::FragmentAssembler assembler_;
};

// The sink of the product: positions through apply_nordic_position (valid flags become present
// values), static data through apply_nordic_static.
std::shared_ptr<AisSink> ship_table_sink(ShipTablePtr table, ShipStaticCachePtr statics);

// Starts the Norwegian stream ("kystverket_ais" endpoint), then the Finnish poller, on the runtime.
void start_nordic_ais(std::shared_ptr<AisSink> sink, const std::atomic<bool>& ships_enabled);
// The same into the ship tables, while the ships domain switch is on.
void start_nordic_ais(ShipTablePtr table, ShipStaticCachePtr statics);

}  // namespace vx::ships
