/*
 * Holds one TCP connection to an AIS stream open while a shared switch is on, and turns the lines
 * it reads into rows for a sink. The run loop races the connect against a time-out, pulls lines
 * from a reader and puts them through parse, fragment assembly and decode. The product's sink
 * merges positions and static data into the ship table and the static cache. Counters and pending
 * fragments last for one connection, while the back-off and the failing flag outlive it. The start
 * functions wire up configuration, sink ownership and the wake, spawn the loop, then start the
 * Finnish feed.
 */
#include "ships/norway_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/domain_signals.hpp"
#include "core/runtime.hpp"
#include "base/log.hpp"
#include "net/endpoints.hpp"
#include "net/stream_lines.hpp"
#include "ships/finland_feed.hpp"

namespace vx::ships {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Makes an operation return its error code as a value instead of throwing. The races below depend
// on it: the || operator waits for the first side that does not throw, so a read failing by
// exception would leave the race waiting for its timer.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kTag = "ais-no";
constexpr const char* kSource = "kystverket";

class RealWaits final : public StreamWaits {
public:
    asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        // The result is dropped on purpose: a cancelled timer completes with an error code, and
        // ignoring it gives the early, error-free end that StreamWaits asks for.
        co_await timer.async_wait(kTuple);
    }
};

// Lines of the stream read through one fixed buffer; a complete line is handed out as a view into
// it, valid until the next call.
class LineReader {
public:
    enum class Status { Line, TooLong, Closed, Silent };

    LineReader(tcp::socket& socket, const NorwayStreamConfig& config) : socket_(socket), config_(config) {}

    // Takes a line already buffered if there is one, and otherwise reads more until a line is
    // whole or the deadline passes. The deadline is fixed on entry, so bytes that complete no line
    // do not extend it: a fragment arriving after 59 s leaves 1 s for the rest.
    asio::awaitable<Status> next(std::string_view& line) {
        const auto deadline = config_.clock->steady() + KystverketStream::kSilence;
        for (;;) {
            switch (lines_.take(line)) {
                case net::StreamLines::Take::Line: co_return Status::Line;
                // Bytes that are not UTF-8 end the session just as a closed peer does, so the
                // caller reconnects.
                case net::StreamLines::Take::NotUtf8: co_return Status::Closed;
                // A line that fills the whole buffer is no sentence.
                case net::StreamLines::Take::TooLong: co_return Status::TooLong;
                case net::StreamLines::Take::More: break;
            }
            // The cast truncates, so a remainder under one millisecond becomes 0 and counts as
            // silence instead of starting a zero-length wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - config_.clock->steady());
            if (left.count() <= 0) co_return Status::Silent;
            const auto room = lines_.room();
            // Whichever side finishes first cancels the other: index 0 is the read, index 1 the
            // sleep.
            auto got = co_await (socket_.async_read_some(asio::buffer(room.data(), room.size()), kTuple) ||
                                 config_.waits->sleep(left));
            if (got.index() == 1) {
                // The sleep may end before the clock has reached the deadline, so the clock
                // decides; if time is left, the loop works out the remainder and reads again.
                if (config_.clock->steady() >= deadline) co_return Status::Silent;
                continue;
            }
            const auto [ec, n] = std::get<0>(got);
            if (ec || n == 0) co_return Status::Closed;
            lines_.filled(n);
        }
    }

private:
    // Both references must outlive the reader; run() declares the socket before it and keeps the
    // configuration as a member.
    tcp::socket& socket_;
    const NorwayStreamConfig& config_;
    net::StreamLines lines_{KystverketStream::kReadBuffer};
};

asio::awaitable<bool> connect_socket(tcp::socket& socket, const std::string& host, std::uint16_t port) {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    const auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
    if (rec) co_return false;
    const auto [cec, endpoint] = co_await asio::async_connect(socket, results, kTuple);
    co_return !cec;
}

// Turns a flag and value pair into an optional, so a reading flagged unusable reaches the table as
// absent and not as its carried number.
template <class T>
std::optional<T> when(bool valid, T value) {
    if (valid) return value;
    return std::nullopt;
}

std::optional<std::string> text_of(const std::optional<nmea::AisText>& t) {
    if (!t) return std::nullopt;
    return t->str();
}

template <class T>
std::optional<std::int64_t> signed_of(const std::optional<T>& v) {
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

class ShipTableSink final : public AisSink {
public:
    ShipTableSink(ShipTablePtr table, ShipStaticCachePtr statics) : table_(std::move(table)), statics_(std::move(statics)) {}

    void position(const nmea::NordicPosition& p, std::string_view source) override {
        NordicPosition row;
        row.sog = when(p.sog_valid, p.sog);
        row.cog = when(p.cog_valid, p.cog);
        row.hdg = when(p.heading_valid, p.heading);
        row.nav_status = when(p.nav_status_valid, static_cast<std::int64_t>(p.nav_status));
        row.rate_of_turn = when(p.rot_valid, p.rot);
        row.mmsi = p.mmsi;
        row.lat = p.lat;
        row.lon = p.lon;
        apply_nordic_position(*table_, *statics_, row, source);
    }

    void static_data(const nmea::NordicStatic& s) override {
        NordicStatic values;
        values.name = text_of(s.name);
        values.callsign = text_of(s.callsign);
        values.type = signed_of(s.type);
        values.destination = text_of(s.destination);
        values.imo = signed_of(s.imo);
        values.draft_m = s.draught;
        values.length_m = signed_of(s.length);
        values.beam_m = signed_of(s.beam);
        apply_nordic_static(*statics_, static_cast<std::int64_t>(s.mmsi), values);
    }

private:
    ShipTablePtr table_;
    ShipStaticCachePtr statics_;
};

// A missing switch counts as off, so a default configuration idles and never connects.
bool enabled(const NorwayStreamConfig& c) { return c.ships_enabled && c.ships_enabled->load(); }

// The unnamed sink parameter is there for ownership: the configuration holds only a raw pointer,
// and the copy in this coroutine's frame keeps the sink alive as long as the loop runs.
asio::awaitable<void> run_kystverket_stream(std::shared_ptr<KystverketStream> stream, std::shared_ptr<AisSink>) {
    co_await stream->run();
}

}  // namespace

StreamWaits& real_stream_waits() {
    static RealWaits waits;
    return waits;
}

namespace {
// The stream's waits as a poll loop's sleeper, for the wake.
class WaitsSleeper final : public net::Sleeper {
public:
    explicit WaitsSleeper(StreamWaits& waits) : waits_(waits) {}
    asio::awaitable<void> sleep(std::chrono::milliseconds d) override { co_await waits_.sleep(d); }

private:
    StreamWaits& waits_;
};
}  // namespace

asio::awaitable<void> idle_wait(StreamWaits& waits, net::PollWake* wake, std::chrono::milliseconds d) {
    if (!wake) {
        co_await waits.sleep(d);
        co_return;
    }
    // Lives in this coroutine's frame, so it stays valid for the whole of the awaited sleep that
    // borrows it.
    WaitsSleeper sleeper(waits);
    co_await wake->sleep(sleeper, d);
}

net::PollWake& nordic_stream_wake() {
    static net::PollWake wake;
    return wake;
}

net::PollWake& finland_feed_wake() {
    static net::PollWake wake;
    return wake;
}

void wake_ship_feeds() {
    nordic_stream_wake().notify();
    finland_feed_wake().notify();
}

std::optional<TcpEndpoint> parse_tcp_endpoint(std::string_view url) {
    constexpr std::string_view scheme = "tcp://";
    if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
    url.remove_prefix(scheme.size());
    const auto colon = url.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == url.size()) return std::nullopt;
    unsigned port = 0;
    for (char c : url.substr(colon + 1)) {
        // The range is tested before the next digit is added, so the number cannot overflow
        // however long the text: "655360" reaches 65536 after five digits and is refused at the
        // sixth. An excess made by the final digit is caught after the loop.
        if (c < '0' || c > '9' || port > 65535) return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    return TcpEndpoint{std::string(url.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

// Successive calls return 5, 10, 20, 40, 80, 160 and then 300, since 320 is capped.
std::uint64_t KystverketStream::take_backoff() {
    const std::uint64_t wait = backoff_s_;
    backoff_s_ = std::min(2 * backoff_s_, kMaxBackoffS);
    return wait;
}

void KystverketStream::reset_session() {
    valid_ = positions_ = refused_ = skipped_ = 0;
    assembler_.clear();
}

// Must be called straight after exactly one of the three counters has grown. A call without growth
// would repeat the log line at the same multiple, or log at zero.
void KystverketStream::counted() {
    if ((positions_ + refused_ + skipped_) % kStatsEvery != 0) return;
    log::info(kTag,
              "{} positions ingested, {} sentences REFUSED (bad/absent checksum, illegal armour, short read), {} "
              "skipped as unrendered message types",
              positions_, refused_, skipped_);
}

void KystverketStream::handle_line(std::string_view line) {
    const auto sentence = nmea::parse_nmea_sentence(line);
    if (!sentence) {
        ++refused_;
        counted();
        return;
    }
    ++valid_;
    const auto payload = assembler_.assemble(sentence->total, sentence->number, sentence->key, sentence->payload,
                                             config_.clock->unix_ms());
    // The message still waits for other fragments; the sentence counts as valid but as no outcome
    // yet.
    if (!payload) return;
    // The fill bits of the sentence that completes the message pad the end of its payload.
    const nmea::DecodedAis decoded = nmea::decode_aivdm_payload(*payload, sentence->fill_bits);
    if (const auto* p = std::get_if<nmea::NordicPosition>(&decoded)) {
        if (config_.sink) config_.sink->position(*p, kSource);
        ++positions_;
    } else if (const auto* s = std::get_if<nmea::NordicStatic>(&decoded)) {
        if (config_.sink) config_.sink->static_data(*s);
        // Static data touches none of the three counters, so it returns before the statistics
        // check.
        return;
    } else if (std::holds_alternative<nmea::Skipped>(decoded)) {
        ++skipped_;
    } else {
        ++refused_;
    }
    counted();
}

// Each pass is one connection attempt and, if it succeeds, one session. The end of a session
// decides the next step: idle if switched off, reconnect at once if a valid sentence was read,
// otherwise back off.
asio::awaitable<void> KystverketStream::run() {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        if (!enabled(config_)) {
            co_await idle_wait(*config_.waits, config_.wake, kIdlePoll);
            continue;
        }
        tcp::socket socket(executor);
        const auto attempt = co_await (connect_socket(socket, config_.host, config_.port) ||
                                       config_.waits->sleep(kConnectTimeout));
        // A non-zero index means the time-out won; it is tested first because std::get<0> would
        // throw on that result.
        if (attempt.index() != 0 || !std::get<0>(attempt)) {
            const std::uint64_t wait = take_backoff();
            log::info(kTag, "Kystverket connect failed — retry in {}s", wait);
            boost::system::error_code ignored;
            socket.close(ignored);
            co_await config_.waits->sleep(std::chrono::seconds(wait));
            continue;
        }
        if (!failing_)
            log::info(kTag, "connected to Kystverket {}:{} (NLOD open AIS, Norwegian waters)", config_.host, config_.port);
        connected();
        LineReader reader(socket, config_);
        for (;;) {
            // Read between lines, so switching off takes effect once the pending next() has
            // returned.
            if (!enabled(config_)) {
                log::info(kTag, "ships domain disabled — disconnecting ({} msgs this session)", positions_);
                break;
            }
            std::string_view line;
            const auto status = co_await reader.next(line);
            if (status == LineReader::Status::Closed) {
                if (!failing_ || valid_ > 0) log::info(kTag, "stream closed — reconnecting");
                break;
            }
            if (status == LineReader::Status::Silent) {
                log::info(kTag, "60s silence — reconnecting");
                break;
            }
            if (status == LineReader::Status::TooLong) {
                ++refused_;
                counted();
                // An overlong line costs one refusal but keeps the connection.
                continue;
            }
            handle_line(line);
        }
        boost::system::error_code ignored;
        socket.close(ignored);
        assembler_.clear();
        // A session ended by the switch is no failure, so the back-off and the failing flag stay
        // as they were.
        if (!enabled(config_)) continue;
        if (valid_ > 0) {
            backoff_s_ = kFirstBackoffS;
            failing_ = false;
            continue;
        }
        failing_ = true;
        // Nothing usable came: waited for as after a failed connect, one line per wait.
        const std::uint64_t wait = take_backoff();
        log::info(kTag, "the stream ended without a valid sentence — retry in {}s", wait);
        co_await config_.waits->sleep(std::chrono::seconds(wait));
    }
}

std::shared_ptr<AisSink> ship_table_sink(ShipTablePtr table, ShipStaticCachePtr statics) {
    return std::make_shared<ShipTableSink>(std::move(table), std::move(statics));
}

void start_nordic_ais(ShipTablePtr table, ShipStaticCachePtr statics) {
    start_nordic_ais(ship_table_sink(std::move(table), std::move(statics)), ships_enabled);
}

void start_nordic_ais(std::shared_ptr<AisSink> sink, const std::atomic<bool>& ships_enabled) {
    const std::string url = net::endpoint("kystverket_ais");
    const auto endpoint = parse_tcp_endpoint(url);
    if (!endpoint) {
        log::info(kTag, "endpoint {} is not tcp://host:port - the Norwegian stream is not started", url);
        start_finland_feed(std::move(sink), ships_enabled);
        return;
    }
    NorwayStreamConfig config;
    config.host = endpoint->host;
    config.port = endpoint->port;
    // Only the address is kept, so the switch must outlive the spawned stream.
    config.ships_enabled = &ships_enabled;
    config.sink = sink.get();
    config.wake = &nordic_stream_wake();
    auto stream = std::make_shared<KystverketStream>(std::move(config));
    // The sink is copied here and moved only in the next call, so both feeds share ownership of
    // it.
    asio::co_spawn(runtime().executor(), run_kystverket_stream(std::move(stream), sink), asio::detached);
    start_finland_feed(std::move(sink), ships_enabled);
}

}  // namespace vx::ships
