/*
 * Keeps a WebSocket session to the AIS stream going and feeds what it receives into the ship
 * table. The connect loop resolves the key, notes the reconnect epoch and runs one session. The
 * session parses the URL, connects and hands the socket to stream(), which serves the TLS and the
 * plain variant alike. stream() starts a processor coroutine and an epoch watcher, then reads
 * until the socket ends. Shutdown keeps an order: set the stop flag, cancel the watcher's timer,
 * close the queue and, after an orderly end, wait until the processor has drained it.
 */
#include "ships/ais_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <deque>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/api_key_store.hpp"
#include "base/log.hpp"
#include "net/endpoints.hpp"
#include "net/gateway_client.hpp"
#include "ships/ais_decode.hpp"
#include "ships/ships_signals.hpp"

namespace vx::ships {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace bj = boost::json;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

// 4 * 1024 * 1024 = 4,194,304 bytes. A larger message makes the read fail, which ends the whole
// session with an error instead of skipping that one message.
constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;

// host holds an IPv6 address without its brackets, the form the resolver and is_loopback_host work
// with. port stays text because the resolver takes a string.
struct StreamUrl {
    bool tls = true;
    std::string host;
    std::string port;
    std::string target;
};

Result<StreamUrl> parse_url(std::string_view url) {
    StreamUrl u;
    if (url.starts_with("wss://")) {
        url.remove_prefix(6);
        u.port = "443";
    } else if (url.starts_with("ws://")) {
        url.remove_prefix(5);
        u.tls = false;
        u.port = "80";
    } else {
        return err(fmt::format("not a WebSocket URL: {}", url));
    }
    // Without a slash find() returns npos, so substr(0, npos) takes the whole rest as host and
    // port.
    const auto slash = url.find('/');
    std::string_view hostport = url.substr(0, slash);
    u.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    if (hostport.starts_with('[')) {
        const auto close = hostport.find(']');
        if (close == std::string_view::npos) return err("bad host in the stream URL");
        u.host = std::string(hostport.substr(1, close - 1));
        // In "[::1]:8080" the bracket closes at index 4, the colon sits at 5 and the port starts
        // at 6. The size test comes first because "[::1]" ends at the bracket.
        if (close + 1 < hostport.size() && hostport[close + 1] == ':') u.port = std::string(hostport.substr(close + 2));
    } else if (const auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
        // An IPv6 address has to come in brackets to reach the branch above; here the last colon
        // is taken as the port separator.
        u.host = std::string(hostport.substr(0, colon));
        u.port = std::string(hostport.substr(colon + 1));
    } else {
        u.host = std::string(hostport);
    }
    if (u.host.empty()) return err("no host in the stream URL");
    return u;
}

bool is_loopback_host(std::string_view host) {
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// Decodes each sequence to its code point, since the bit patterns alone would let through forms
// UTF-8 forbids. E2 82 AC starts with cp = 2, becomes 0x82 and then 0x20AC, which is valid for
// three bytes. An empty string is valid.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xe0) == 0xc0) len = 2, cp = c & 0x1f;
        else if ((c & 0xf0) == 0xe0) len = 3, cp = c & 0x0f;
        else if ((c & 0xf8) == 0xf0) len = 4, cp = c & 0x07;
        else return false;
        // A sequence cut off by the end of the text is refused here, before the loop below would
        // read past it.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Refuses overlong forms, values above 0x10FFFF and surrogates. C0 AF decodes to 0x2F,
        // which fits in one byte, so its two-byte form fails on cp < 0x80.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

// The bounded hand-over between the socket and the processor: pushing never waits, a full
// queue refuses. A one-slot channel rings the processor awake.
class AisQueue {
public:
    // One slot is enough: a ring means "look at the queue", not "one message", so several pushes
    // may share a single ring.
    explicit AisQueue(const asio::any_io_executor& ex) : bell_(ex, 1) {}

    // False means the new message was dropped, either because the queue is full or because it is
    // closed; messages already queued stay.
    bool try_push(std::string s) {
        {
            std::lock_guard lock(mutex_);
            if (closed_ || queue_.size() >= kAisQueueCapacity) return false;
            queue_.push_back(std::move(s));
        }
        // Rung after the lock is released, so a woken processor does not run into the mutex. A
        // failed send is ignored: the slot then already holds a ring that will wake the taker.
        bell_.try_send(boost::system::error_code{});
        return true;
    }
    // Refuses further pushes but keeps what is queued. The ring wakes a processor waiting on an
    // empty queue, which would otherwise never see closed_.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        bell_.try_send(boost::system::error_code{});
    }
    // Takes up to kAisBatch messages; false once the queue is closed and empty.
    asio::awaitable<bool> take(std::vector<std::string>& out) {
        // The queue is checked under the lock before each wait, and a ring sent between the check
        // and the wait stays in the slot, so no wake-up is lost. A stale ring costs just one more
        // turn of the loop. out should come in empty: its size counts towards kAisBatch, and
        // leftovers make the call return at once.
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                while (!queue_.empty() && out.size() < kAisBatch) {
                    out.push_back(std::move(queue_.front()));
                    queue_.pop_front();
                }
                if (!out.empty()) co_return true;
                if (closed_) co_return false;
            }
            boost::system::error_code ec;
            co_await bell_.async_receive(asio::redirect_error(use_awaitable, ec));
        }
    }

private:
    std::mutex mutex_;
    std::deque<std::string> queue_;
    bool closed_ = false;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

// Runs until take() reports the queue closed and empty, then signals done. The shared pointers
// keep queue, table and cache alive even if the session has already returned; clock is a raw
// pointer and must outlive this coroutine.
asio::awaitable<void> process_ais_messages(std::shared_ptr<AisQueue> queue, ShipTablePtr table,
                                           ShipStaticCachePtr statics, const Clock* clock,
                                           std::function<bool()> hold,
                                           std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>> done) {
    std::vector<std::string> batch;
    batch.reserve(kAisBatch);
    // Held on the heap: the parser's arena is too large for a coroutine frame kept small.
    auto parser = std::make_unique<AisMessageParser>();
    asio::steady_timer hold_timer(co_await asio::this_coro::executor);
    auto& counters = ships_feed_counters;
    for (;;) {
        // An empty std::function tests false, so without a hold the loop is skipped. While held,
        // nothing is taken and the queue fills up to its capacity.
        while (hold && hold()) {
            hold_timer.expires_after(std::chrono::milliseconds(2));
            boost::system::error_code ec;
            co_await hold_timer.async_wait(asio::redirect_error(use_awaitable, ec));
        }
        if (!co_await queue->take(batch)) break;
        // Counted before parsing, so texts the parser then skips are included. The time stamp is
        // set once per batch, not per message.
        counters.messages_received.fetch_add(batch.size());
        counters.last_message_at_ms.store(clock->unix_ms());
        for (const auto& text : batch) {
            parser->parse(text, [&](const bj::value& v) { apply_ais_message(v, *table, *statics, *clock); });
        }
        // Needed before the next take(), which would otherwise see old messages in the vector and
        // return them again.
        batch.clear();
    }
    done->try_send(boost::system::error_code{});
}

std::string describe(const boost::system::error_code& ec) { return ec.message(); }

// Sleeps first and compares afterwards, so a changed epoch is noticed up to one poll interval
// late. stop is a plain bool shared with the reader, which is why both must run on the same
// strand.
template <class Ws>
asio::awaitable<void> watch_epoch(std::shared_ptr<Ws> ws, std::shared_ptr<bool> stop,
                                  std::shared_ptr<asio::steady_timer> tick, std::uint64_t session_epoch,
                                  std::chrono::milliseconds poll) {
    for (;;) {
        tick->expires_after(poll);
        boost::system::error_code ec;
        co_await tick->async_wait(asio::redirect_error(use_awaitable, ec));
        // The reader sets stop and cancels the timer when it ends; the watcher then leaves without
        // touching the socket.
        if (*stop) co_return;
        if (ships_reconnect_epoch.load() != session_epoch) {
            log::info("ships", "reconnect epoch changed, closing socket");
            *stop = true;
            co_await ws->async_close(websocket::close_reason{}, asio::redirect_error(use_awaitable, ec));
            co_return;
        }
    }
}

// Expects a socket whose WebSocket handshake is done. The processor starts before the subscription
// is sent, so it is ready when the first message arrives, and each later exit must close the queue
// or the processor would wait forever.
template <class Ws>
asio::awaitable<Result<void>> stream(std::shared_ptr<Ws> ws, const std::string& key, ShipTablePtr table,
                                     ShipStaticCachePtr statics, core::AppStatePtr state, std::uint64_t session_epoch,
                                     const AisStreamOptions& options) {
    auto ex = co_await asio::this_coro::executor;
    auto& counters = ships_feed_counters;
    auto queue = std::make_shared<AisQueue>(options.processor_executor ? *options.processor_executor : ex);
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    // The single slot keeps the processor's signal if it finishes before the reader starts to
    // wait. The channel is the concurrent kind because the processor may run on another executor.
    auto done = std::make_shared<Done>(ex, 1);
    asio::co_spawn(options.processor_executor ? *options.processor_executor : ex,
                   process_ais_messages(queue, table, statics, options.clock, options.hold_processor, done),
                   asio::detached);
    // Keeps the running total at connection time, so messages of this connection can be told from
    // earlier ones by subtraction.
    counters.received_before_connection.store(counters.messages_received.load());
    counters.connected_at_ms.store(options.clock->unix_ms());

    boost::system::error_code ec;
    const std::string subscription = aisstream_subscription_text(key, StreamBox{});
    ws->text(true);
    co_await ws->async_write(asio::buffer(subscription), asio::redirect_error(use_awaitable, ec));
    if (ec) {
        queue->close();
        co_return err(fmt::format("sending the subscription failed: {}", describe(ec)));
    }
    // Set only once the subscription has been written; a socket that is merely open does not count
    // as connected.
    state->ships_status.write([](auto& s) {
        s.connected = true;
        s.last_error.reset();
    });
    log::info("ships", "AISStream connected, subscribed to {}", "the whole world");

    // The epoch watcher runs beside the reader on the same strand; a close it sends ends the read.
    auto stop = std::make_shared<bool>(false);
    // Held by shared pointer, like stop and the socket, because the detached watcher can outlive
    // this coroutine's frame.
    auto tick = std::make_shared<asio::steady_timer>(ex);
    asio::co_spawn(ex, watch_epoch(ws, stop, tick, session_epoch, options.poll), asio::detached);

    beast::flat_buffer buffer;
    Result<void> outcome = ok();
    for (;;) {
        // async_read appends to the buffer, so without clearing it each text would begin with the
        // messages before it.
        buffer.clear();
        co_await ws->async_read(buffer, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            // A close frame, an end of stream or a close started by the watcher leaves outcome as
            // success. The watcher sets stop before closing, so whatever error its close causes
            // here also counts as orderly.
            if (ec == websocket::error::closed || ec == asio::error::eof || *stop) break;
            outcome = err(describe(ec));
            break;
        }
        std::string text = beast::buffers_to_string(buffer.data());
        // Binary messages are accepted as well when their bytes are valid UTF-8. Text messages
        // skip the check because Beast validates those while reading.
        if (!ws->got_text() && !valid_utf8(text)) continue;
        if (!queue->try_push(std::move(text))) counters.dropped_messages.fetch_add(1);
    }
    *stop = true;
    tick->cancel();
    queue->close();
    // After an orderly end the session returns once the queued messages have been applied. After a
    // read error it returns at once, and the processor may still be working through the queue.
    if (outcome) {
        boost::system::error_code dec;
        co_await done->async_receive(asio::redirect_error(use_awaitable, dec));
    }
    co_return outcome;
}

// Both paths wait for d. redirect_error turns a cancelled timer into an early return instead of an
// exception.
asio::awaitable<void> wait(const AisStreamOptions& o, std::chrono::milliseconds d) {
    if (o.sleeper) {
        co_await o.sleeper->sleep(d);
        co_return;
    }
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
}

// Reads the store afresh on every call, so the loop's wait for a key notices one stored in the
// meantime. An empty string means there is no key.
std::string resolve_key(const core::AppState& state) {
    return state.api_key_store.read([](const auto& store) { return core::resolve_ais_stream_key(store); });
}

}  // namespace

AisStreamOptions default_ais_stream_options() {
    AisStreamOptions o;
    // The two texts are joined as they are: the path brings its own leading slash, so the endpoint
    // should end after host and port.
    o.url = net::endpoint("aisstream") + std::string(kAisStreamPath);
    o.extra_root_pem = net::loopback_test_root("aisstream");
    if (o.extra_root_pem) {
        log::info("ships", "AISStream TLS trusts the loopback stand-in's root beside the system store");
    }
    return o;
}

asio::awaitable<Result<void>> run_aisstream_session(std::string key, ShipTablePtr table, ShipStaticCachePtr statics,
                                                   core::AppStatePtr state, std::uint64_t session_epoch,
                                                   const AisStreamOptions& options) {
    auto url = parse_url(options.url);
    if (!url) co_return std::move(url).take_error();
    // Checked on the parsed host before any lookup, so a refused URL opens no connection.
    if (!url->tls && !is_loopback_host(url->host)) {
        co_return err(fmt::format("refusing to send the AIS stream key to {} without TLS", url->host));
    }
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(url->host, url->port, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return err(fmt::format("cannot resolve {}: {}", url->host, describe(ec)));
    const std::string host_header = url->host + ":" + url->port;

    // Generic because the two socket types differ; both branches call it before the WebSocket
    // handshake so that the handshake timeout already applies. Without automatic fragmentation the
    // subscription goes out as a single frame.
    auto configure = [](auto& ws) {
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        ws.read_message_max(kMaxMessageBytes);
        ws.auto_fragment(false);
    };

    if (!url->tls) {
        auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(ex);
        co_await beast::get_lowest_layer(*ws).async_connect(endpoints, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return err(fmt::format("cannot connect to {}: {}", url->host, describe(ec)));
        configure(*ws);
        co_await ws->async_handshake(host_header, url->target, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return err(fmt::format("WebSocket handshake with {} failed: {}", url->host, describe(ec)));
        co_return co_await stream(ws, key, table, statics, state, session_epoch, options);
    }

    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_verify_mode(ssl::verify_peer);
    ctx->set_default_verify_paths(ec);
    if (ec) co_return err(fmt::format("system root store: {}", describe(ec)));
    if (options.extra_root_pem) {
        // Added after the default paths, so the system roots stay trusted beside it.
        ctx->add_certificate_authority(asio::buffer(*options.extra_root_pem), ec);
        if (ec) co_return err(fmt::format("stand-in root: {}", describe(ec)));
    }
    using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
    // The context outlives the stream: it is captured by the deleter.
    auto ws = std::shared_ptr<TlsWs>(new TlsWs(ex, *ctx), [ctx](TlsWs* p) { delete p; });
    co_await beast::get_lowest_layer(*ws).async_connect(endpoints, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return err(fmt::format("cannot connect to {}: {}", url->host, describe(ec)));
    // The server name travels in the first handshake message, so it must be set before
    // async_handshake; a server with several hosts picks its certificate by it.
    if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), url->host.c_str())) {
        co_return err(fmt::format("cannot set the TLS server name {}", url->host));
    }
    // verify_peer alone accepts any certificate that chains to a trusted root; this callback also
    // requires it to be issued for the host.
    ws->next_layer().set_verify_callback(ssl::host_name_verification(url->host));
    co_await ws->next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
    if (ec) {
        // OpenSSL's reason alone ("certificate verify failed") hides which check refused the peer.
        const long verify = SSL_get_verify_result(ws->next_layer().native_handle());
        if (verify != X509_V_OK) {
            co_return err(fmt::format("TLS handshake with {} failed: {}: {}", url->host, describe(ec),
                                      X509_verify_cert_error_string(verify)));
        }
        co_return err(fmt::format("TLS handshake with {} failed: {}", url->host, describe(ec)));
    }
    configure(*ws);
    co_await ws->async_handshake(host_header, url->target, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return err(fmt::format("WebSocket handshake with {} failed: {}", url->host, describe(ec)));
    co_return co_await stream(ws, key, table, statics, state, session_epoch, options);
}

// Each turn of the loop checks the switch, then the key, then runs one session, and every wait
// leads back to the top so that both are read again.
asio::awaitable<void> run_aisstream_connect_loop(core::AppStatePtr state, ShipTablePtr table, ShipStaticCachePtr statics,
                                                 AisStreamOptions options) {
    std::chrono::seconds backoff = options.backoff_start;
    bool failing = false;
    for (;;) {
        if (!ships_enabled.load()) {
            state->ships_status.write([](auto& s) {
                s.enabled = false;
                s.connected = false;
            });
            const auto epoch = ships_reconnect_epoch.load();
            // Leaves on a changed epoch or once the domain is on. If only the epoch changed, the
            // next turn lands here again.
            do {
                co_await wait(options, options.poll);
            } while (ships_reconnect_epoch.load() == epoch && !ships_enabled.load());
            continue;
        }
        std::string key = resolve_key(*state);
        if (key.empty()) {
            // Reported as not enabled although ships_enabled is on; last_error carries the reason.
            state->ships_status.write([](auto& s) {
                s.enabled = false;
                s.connected = false;
                s.last_error = "no_api_key";
            });
            const auto epoch = ships_reconnect_epoch.load();
            for (;;) {
                co_await wait(options, options.poll);
                if (ships_reconnect_epoch.load() != epoch) break;
                if (!resolve_key(*state).empty()) break;
            }
            continue;
        }
        state->ships_status.write([](auto& s) {
            s.enabled = true;
            s.last_error.reset();
        });
        // After a failed session the attempt is not logged again: the failure's own line, once per
        // wait, tells of each retry.
        if (!failing) log::info("ships", "attempting AISStream connection (key_len={})", key.size());
        // Taken before connecting, so a reconnect requested during the handshake is seen by the
        // watcher's first tick: noted 7, now 8, close.
        const std::uint64_t session_epoch = ships_reconnect_epoch.load();
        Result<void> outcome = ok();
        try {
            outcome = co_await run_aisstream_session(std::move(key), table, statics, state, session_epoch, options);
        } catch (const std::exception& e) {
            // Turns an exception from the session into an ordinary failure; otherwise it would end
            // the loop for good.
            outcome = err(e.what());
        }
        state->ships_status.write([&](auto& s) {
            s.connected = false;
            if (outcome) s.last_error.reset();
            else s.last_error = outcome.error();
        });
        log::info("ships", "AISStream disconnected: {}, retry in {}s",
                  outcome ? std::string("None") : "Some(" + outcome.error() + ")", backoff.count());
        failing = !outcome;
        // A requested reconnect skips the wait and starts the next attempt with the shortest
        // back-off.
        if (ships_reconnect_epoch.load() != session_epoch) {
            backoff = options.backoff_start;
            continue;
        }
        co_await wait(options, backoff);
        // Doubled after orderly ends too. With the defaults 48 s would become 96 s and is capped
        // at 60 s.
        backoff = std::min(backoff * 2, options.backoff_cap);
    }
}

}  // namespace vx::ships
