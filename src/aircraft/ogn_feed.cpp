/*
 * Keeps a connection to the beacon stream open while the aircraft domain is enabled, and passes
 * what it hears to the registry. One coroutine loop does the work: it refreshes the device
 * database when due, takes the filter from the current map box, connects, logs in, and reads lines
 * into a batch until the stream ends, the domain is disabled or the view moves. It then closes the
 * socket, asks the backoff how long to wait, and starts over. The database is restored from disk
 * before the first connection, so that opt-outs already known apply from the first beacon.
 */
#include "aircraft/ogn_feed.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "net/stream_lines.hpp"

namespace vx::aircraft {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Completions return their error code in a tuple instead of throwing, so a failed connect, read or
// write is an ordinary result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Meant as one side of an || race. When the other side finishes first, the wait is cancelled, and
// kTuple turns that into a plain return.
asio::awaitable<void> timer_wait(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(kTuple);
}

// Lines through one 8,192-byte buffer; a line that does not fit is skipped to its end.
class LineReader {
public:
    // Silent means that no bytes came within the wait; the connection is still considered open.
    enum class Status { Line, Closed, Silent };

    // Keeps a reference, so the socket must outlive the reader.
    explicit LineReader(tcp::socket& socket) : socket_(socket) {}

    // before_wait runs whenever the buffered lines are used up, before the read that waits.
    template <class F>
    asio::awaitable<Status> next(std::string_view& line, std::chrono::milliseconds wait, F& before_wait) {
        for (;;) {
            // Lines already buffered are handed out before the socket is touched, so one read may
            // serve several calls.
            switch (lines_.take(line)) {
                case net::StreamLines::Take::Line: co_return Status::Line;
                // Bytes that are not UTF-8 end the connection as if the peer had closed it.
                case net::StreamLines::Take::NotUtf8: co_return Status::Closed;
                // This continue goes round the outer loop for the next line, while the break below
                // just leaves the switch and goes on to read.
                case net::StreamLines::Take::TooLong: continue;
                case net::StreamLines::Take::More: break;
            }
            before_wait();
            const auto room = lines_.room();
            // Whichever side finishes first cancels the other. Index 1 is the timer; a failed read
            // also counts as finished, so it ends the race at index 0 with its error.
            auto got = co_await (socket_.async_read_some(asio::buffer(room.data(), room.size()), kTuple) ||
                                 timer_wait(wait));
            if (got.index() == 1) co_return Status::Silent;
            const auto [ec, n] = std::get<0>(got);
            if (ec || n == 0) co_return Status::Closed;
            lines_.filled(n);
        }
    }

private:
    tcp::socket& socket_;
    net::StreamLines lines_{kOgnMaxLineBytes};
};

// False covers a failed lookup as well as a failed connect. There is no time limit in here; run()
// races this against a timer.
asio::awaitable<bool> connect_socket(tcp::socket& socket, const std::string& host, std::uint16_t port) {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    const auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
    if (rec) co_return false;
    const auto [cec, endpoint] = co_await asio::async_connect(socket, results, kTuple);
    co_return !cec;
}

// The text is held by reference until the write completes. The temporaries passed by run() live
// until the co_await expression ends, which is long enough.
asio::awaitable<bool> write_all(tcp::socket& socket, const std::string& text) {
    const auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), kTuple);
    co_return !ec;
}

}  // namespace

bool parse_tcp_endpoint(std::string_view url, std::string& host, std::uint16_t& port) {
    if (!url.starts_with("tcp://")) return false;
    url.remove_prefix(6);
    // The last colon splits host from port, so earlier colons stay in the host.
    const std::size_t colon = url.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    unsigned long p = 0;
    for (char c : url.substr(colon + 1)) {
        if (c < '0' || c > '9') return false;
        p = p * 10 + static_cast<unsigned long>(c - '0');
        // Tested after each digit, so a long run of digits is refused before p can overflow.
        if (p > 65535) return false;
    }
    if (p == 0) return false;
    host = std::string(url.substr(0, colon));
    port = static_cast<std::uint16_t>(p);
    return true;
}

// Trailing slashes are cut from the base address because refresh_device_db appends a path that
// starts with one.
OgnFeed::OgnFeed(core::AppStatePtr state, OgnFeedConfig config, OgnFeedDeps deps)
    : state_(std::move(state)), config_(std::move(config)), deps_(deps) {
    while (!config_.ddb_base.empty() && config_.ddb_base.back() == '/') config_.ddb_base.pop_back();
}

std::filesystem::path OgnFeed::db_path() const {
    const std::filesystem::path root = state_->data_root.get();
    // An empty path means that there is no place to keep the database; callers then skip the disk.
    if (root.empty()) return {};
    return root / kOgnDeviceDbFile;
}

void OgnFeed::restore_device_db() {
    const auto path = db_path();
    // A database that already has entries is left as it is, so an older copy from disk does not
    // replace it.
    if (path.empty() || deps_.db.size() > 0) return;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return;
    auto text = read_file(path);
    if (!text) return;
    auto map = parse_ogn_device_db(*text);
    if (!map) {
        log::info("ogn", "kept device database unreadable ({}) - waiting for a download", map.error());
        return;
    }
    const std::size_t n = map->size();
    // Time 0 makes the restored map due at once: it serves until the first download succeeds.
    deps_.db.replace(std::move(*map), 0);
    log::info("ogn", "device database restored from disk: {} devices", n);
}

asio::awaitable<void> OgnFeed::refresh_device_db(std::int64_t now_s) {
    auto client = net::HttpClient::builder().user_agent("vantorix/1.0").timeout(config_.ddb_timeout).build();
    // Each early return leaves the old map and its time in place, so the database stays due and is
    // tried again before the next connection.
    if (!client) co_return;
    auto res = co_await client->get(config_.ddb_base + "/download/?j=1");
    if (!res) {
        log::info("ogn", "DDB fetch failed (will retry next cycle)");
        co_return;
    }
    // Only a good answer replaces the database: an error page or an empty document would show
    // every device that opted out until the next day.
    if (!res->success()) {
        log::info("ogn", "DDB fetch failed: HTTP {} (will retry next cycle)", status_line(res->status));
        co_return;
    }
    auto map = parse_ogn_device_db(res->body);
    if (!map) {
        log::info("ogn", "DDB parse failed");
        co_return;
    }
    const std::size_t n = map->size();
    deps_.db.replace(std::move(*map), now_s);
    log::info("ogn", "DDB refreshed: {} devices (privacy flags + registrations)", n);
    // The body is kept as received, and just after it has parsed, so a bad download does not
    // overwrite the copy on disk. Failing to write is logged but does not undo the refresh in
    // memory.
    if (const auto path = db_path(); !path.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (auto w = write_file_atomic(path, res->body); !w) log::info("ogn", "cannot keep the device database: {}", w.error());
    }
}

asio::awaitable<void> OgnFeed::run() {
    restore_device_db();
    for (;;) {
        // While the domain is off, the loop looks again after each off_wait, with no socket open.
        if (!state_->aircraft_enabled.load()) {
            co_await deps_.sleeper.sleep(config_.off_wait);
            continue;
        }
        const std::int64_t now_s = deps_.clock.unix_s();
        // Checked between connections, not during one, so a long session keeps the map it started
        // with.
        if (deps_.db.due(now_s)) co_await refresh_device_db(now_s);
        filter_ = ogn_filter_from_bbox(*state_);

        auto ex = co_await asio::this_coro::executor;
        tcp::socket socket(ex);
        const auto attempt =
            co_await (connect_socket(socket, config_.host, config_.port) || timer_wait(config_.connect_timeout));
        // The index is tested first because std::get<0> throws when the timer won the race.
        if (attempt.index() == 1 || !std::get<0>(attempt)) {
            const auto wait = backoff_.after_failed_connect();
            log::info("ogn", "connect failed — retry in {}s", wait.count());
            co_await deps_.sleeper.sleep(wait);
            continue;
        }
        ++connects_;
        const auto connected_at = deps_.clock.steady();
        std::uint64_t beacons = 0;
        bool deliberate = false;
        // A failed login skips the reading and lands at the backoff below with no beacons, so a
        // quick failure counts as a failed connect.
        if (co_await write_all(socket, ogn_login_line(filter_))) {
            log::info("ogn", "connected to {}:{} (filter r/{:.1f}/{:.1f}/{}km)", config_.host, config_.port, filter_.lat,
                      filter_.lon, filter_.radius_km);
            LineReader reader(socket);
            auto last_keepalive = deps_.clock.steady();
            auto last_view_check = last_keepalive;
            // The beacons of one burst of the stream are merged together, before the reader waits
            // for more (so none waits longer than before) or the connection ends.
            OgnBeaconBatch batch;
            // Handed to the reader, which calls it before each wait for more bytes.
            auto flush = [&] { batch.flush(deps_.db, deps_.registry); };
            for (;;) {
                std::string_view line;
                // A Silent result falls through to the checks below, so the switch, the keepalive
                // and the view are looked at on a quiet stream too, at least about every
                // line_wait.
                const auto status = co_await reader.next(line, config_.line_wait, flush);
                if (status == LineReader::Status::Closed) {
                    flush();
                    log::info("ogn", "stream closed — reconnecting");
                    break;
                }
                if (status == LineReader::Status::Line) {
                    if (auto b = parse_ogn_beacon(line)) {
                        batch.add(std::move(*b), deps_.clock.unix_s(), deps_.db, deps_.registry);
                        // Counts beacons that were parsed, including those the database or the
                        // category later hides. The backoff therefore sees a working stream even
                        // if nothing from it is shown.
                        if (++beacons % 500 == 0) log::info("ogn", "{} beacons ingested", beacons);
                    }
                }
                if (!state_->aircraft_enabled.load()) {
                    flush();
                    log::info("ogn", "aircraft domain disabled — disconnecting ({} beacons this session)", beacons);
                    deliberate = true;
                    break;
                }
                const auto now = deps_.clock.steady();
                if (now - last_keepalive >= config_.keepalive) {
                    // The write may suspend, so held beacons go out first. This also leaves the
                    // batch empty if the write fails and the loop ends.
                    flush();
                    last_keepalive = now;
                    if (!co_await write_all(socket, "# keepalive\r\n")) break;
                }
                if (now - last_view_check >= config_.view_check) {
                    last_view_check = now;
                    const OgnFilter next = ogn_filter_from_bbox(*state_);
                    // Compared with the filter sent at login, not with the last check, so a slow
                    // drift adds up until it crosses the limit.
                    if (ogn_view_moved(filter_, next)) {
                        flush();
                        log::info("ogn", "viewport moved → reconnecting with filter r/{:.1f}/{:.1f}/{}km", next.lat,
                                  next.lon, next.radius_km);
                        // Tells the backoff not to wait; the top of the loop then works out the
                        // new filter afresh.
                        deliberate = true;
                        break;
                    }
                }
            }
        }
        boost::system::error_code ignored;
        // The overload with an error code does not throw, and a failed close changes nothing here.
        socket.close(ignored);
        const auto wait = backoff_.after_connection(deps_.clock.steady() - connected_at, beacons, deliberate);
        if (wait.count() > 0) {
            log::info("ogn", "connection ended within a minute without a beacon — retry in {}s", wait.count());
            co_await deps_.sleeper.sleep(wait);
        }
    }
}

asio::awaitable<void> run_ogn_feed(core::AppStatePtr state) {
    OgnFeedConfig config;
    if (!parse_tcp_endpoint(net::endpoint("ogn_aprs"), config.host, config.port)) {
        log::info("ogn", "the APRS-IS endpoint is no tcp://host:port address - gliders are not shown");
        // Without a usable address the feed ends here for good; nothing in it tries again.
        co_return;
    }
    config.ddb_base = net::endpoint("ogn_ddb");
    // The sleeper and the feed live in this coroutine's frame. run() loops without an exit, so
    // they last as long as it is being awaited.
    TimerSleeper sleeper;
    OgnFeed feed(std::move(state), std::move(config),
                 OgnFeedDeps{aircraft_registry(), ogn_device_db(), system_clock(), sleeper});
    co_await feed.run();
}

}  // namespace vx::aircraft
