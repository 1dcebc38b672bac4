// The headless shell's door, through the real server on a loopback port: who gets in, how many
// may wait, what happens when descriptors run out, and how a page that misbehaves is answered.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <ctime>
#include <future>
#include <thread>

#include "shell/headless/headless_shell.hpp"
#include "support/log_capture.hpp"

namespace vx::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Polls until pred() holds, for at most 30 s: conditions, never fixed times.
template <class Pred>
bool eventually(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// A headless shell on its own thread whose core answers "ping".
struct Door {
    AppConfig config = build_app_configuration();
    std::unique_ptr<Shell> shell;
    std::thread loop;
    std::uint16_t port = 0;
    std::string token;

    explicit Door(HeadlessLimits limits = {}) {
        std::promise<std::string> ready;
        HeadlessOptions options;
        options.limits = limits;
        options.on_ready = [&ready](const std::string& url) { ready.set_value(url); };
        shell = make_headless_shell(config, std::move(options));
        ShellHooks hooks;
        hooks.commands = [](CallRecord call) {
            if (call.name != "ping") return false;
            call.respond(Reply::success(R"("pong")"));
            return true;
        };
        loop = std::thread([this, hooks] { shell->run(hooks); });
        const std::string url = ready.get_future().get();  // http://127.0.0.1:<port>/<token>/
        const auto colon = url.rfind(':'), slash = url.find('/', colon);
        port = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1)));
        token = url.substr(slash + 1, url.size() - slash - 2);
    }
    ~Door() {
        shell->close_window("main");
        loop.join();
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

// A plain blocking loopback socket with a receive timeout.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the server sent on fd until `marker` arrived (or the stream ended).
std::string read_until(int fd, std::string_view marker) {
    std::string got;
    char buf[4096];
    while (got.find(marker) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Sends one raw request and returns the status code of the answer (0: none).
int status_of(std::uint16_t port, const std::string& request) {
    const int fd = connect_to(port);
    if (fd < 0) return 0;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string got = read_until(fd, "\r\n");
    ::close(fd);
    if (!got.starts_with("HTTP/1.1 ")) return 0;
    return std::stoi(got.substr(9, 3));
}

// True when the server has closed this connection (end of stream or reset).
bool closed_by_server(int fd) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::string get(const std::string& target, const std::string& headers) {
    return "GET " + target + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
}

TEST(HeadlessDoor, AccessTableThroughTheServer) {
    Door door;
    const std::string own = "Host: " + door.host() + "\r\n";
    const std::string page = "/" + door.token + "/";
    const std::string upgrade =
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"own host, secret folder", get(page, own), 200},
        {"localhost, an asset", get(page + "app.js", "Host: localhost:" + std::to_string(door.port) + "\r\n"), 200},
        {"no secret", get("/", own), 403},
        {"a wrong secret", get("/" + std::string(64, '0') + "/", own), 403},
        {"the secret as a query", get("/?token=" + door.token, own), 403},
        {"the secret as a cookie", get("/app.js", own + "Cookie: vantorix_token=" + door.token + "\r\n"), 403},
        {"a foreign host", get(page, "Host: evil.example:" + std::to_string(door.port) + "\r\n"), 403},
        {"no host", get(page, ""), 403},
        {"two hosts, ours first", get(page, own + "Host: evil.example\r\n"), 403},
        {"absolute target, foreign host", get("http://evil.example" + page, own), 403},
        {"absolute target, our host", get("http://" + door.host() + page, own), 200},
        {"a foreign origin", get(page, own + "Origin: http://evil.example\r\n"), 403},
        {"our origin", get(page, own + "Origin: http://" + door.host() + "\r\n"), 200},
        {"socket, own origin", get(page + "ws?window=main", own + upgrade + "Origin: http://" + door.host() + "\r\n"), 101},
        {"socket, foreign origin", get(page + "ws?window=main", own + upgrade + "Origin: http://127.0.0.1:1\r\n"), 403},
        {"socket without the secret", get("/ws?window=main", own + upgrade), 403},
        {"the folder without its slash", get("/" + door.token, own), 308},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_of(door.port, c.request), c.status) << c.what;
    }
}

TEST(HeadlessDoor, EveryPageCarriesTheContentPolicy) {
    Door door;
    const int fd = connect_to(door.port);
    ASSERT_GE(fd, 0);
    const std::string req = get("/" + door.token + "/", "Host: " + door.host() + "\r\n");
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    const std::string got = read_until(fd, "\r\n\r\n");
    ::close(fd);
    EXPECT_NE(got.find("Content-Security-Policy: default-src 'self'; script-src 'self' 'sha256-"), std::string::npos);
    EXPECT_NE(got.find("ws://127.0.0.1:" + std::to_string(door.port)), std::string::npos);
    EXPECT_EQ(got.find("Set-Cookie"), std::string::npos);
}

TEST(HeadlessDoor, IdleConnectionsCannotCrowdOutThePage) {
    HeadlessLimits limits;
    limits.max_pending = 8;
    limits.max_connections = 16;
    Door door(limits);
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) {
        const int fd = connect_to(door.port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    // The page still gets in, and the oldest idle connections were closed to make room.
    EXPECT_EQ(status_of(door.port, get("/" + door.token + "/", "Host: " + door.host() + "\r\n")), 200);
    EXPECT_TRUE(closed_by_server(idle.front()));
    for (int fd : idle) ::close(fd);
}

double thread_cpu_seconds(std::thread& t) {
    clockid_t id;
    pthread_getcpuclockid(t.native_handle(), &id);
    timespec ts{};
    clock_gettime(id, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

TEST(HeadlessDoor, OutOfDescriptorsBacksOffAndRecovers) {
    Door door;
    test::LogCapture logs;
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Use up every descriptor but one, which the client's own socket takes.
    std::vector<int> hog;
    for (int fd; (fd = ::dup(0)) >= 0;) hog.push_back(fd);
    ASSERT_FALSE(hog.empty());
    ::close(hog.back());
    hog.pop_back();
    const int client = connect_to(door.port);
    ASSERT_GE(client, 0);
    const std::string req = get("/" + door.token + "/", "Host: " + door.host() + "\r\n");
    ::send(client, req.data(), req.size(), MSG_NOSIGNAL);

    ASSERT_TRUE(eventually([&] { return !logs.matching("cannot accept a connection").empty(); })) << logs.all();
    const double before = thread_cpu_seconds(door.loop);
    std::this_thread::sleep_for(1s);  // a spinning loop would burn this whole second
    EXPECT_LT(thread_cpu_seconds(door.loop) - before, 0.2);

    for (int fd : hog) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    const std::string got = read_until(client, "\r\n");
    ::close(client);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
}

// A page's socket, over Beast's client.
struct PageClient {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer buffer;

    explicit PageClient(const Door& door) {
        tcp::resolver resolver(ioc);
        beast::get_lowest_layer(ws).connect(resolver.resolve("127.0.0.1", std::to_string(door.port)));
        ws.handshake(door.host(), "/" + door.token + "/ws?window=main");
        ws.read_message_max(256u << 20);
        ws.text(true);
    }
    boost::json::value call(const std::string& text) {
        ws.write(asio::buffer(text));
        return next();
    }
    boost::json::value next() {
        buffer.consume(buffer.size());
        ws.read(buffer);
        return boost::json::parse(beast::buffers_to_string(buffer.data()));
    }
};

TEST(HeadlessDoor, EveryCallWithAnIdGetsOneReply) {
    Door door;
    PageClient page(door);
    const std::string deep = std::string(20000, '[') + std::string(20000, ']');
    struct Case {
        std::string message;
        std::string id;
        bool ok;
    };
    const Case cases[] = {
        {R"({"type":"invoke","id":1,"name":"ping","args":{}})", "1", true},
        {R"({"type":"invoke","id":2,"name":"ping","args":{"a":)" + deep + "}}", "2", false},
        {R"({"type":"invoke","name":"ping","args":)" + deep + R"(,"id":"late"})", "\"late\"", false},
        {R"({"type":"invoke","id":4,"name":"ping","args":{"broken)", "4", false},
        {R"({"type":"invoke","id":5,"args":{}})", "5", false},
    };
    for (const auto& c : cases) {
        const auto reply = page.call(c.message);
        SCOPED_TRACE(c.message.substr(0, 60));
        ASSERT_TRUE(reply.is_object());
        EXPECT_EQ(boost::json::serialize(reply.at("id")), c.id);
        EXPECT_EQ(reply.at("ok").as_bool(), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(reply.at("error").as_string().starts_with("malformed call"));
        }
    }
    // Nothing else was queued for the page: the next reply is the next call's.
    EXPECT_EQ(page.call(R"({"type":"invoke","id":9,"name":"ping"})").at("id").as_int64(), 9);
}

// An event of any size goes to the page as one frame: a large one cut into the stream's default
// 4 KiB frames cost more to send and to take apart than the page's parse of it.
TEST(HeadlessDoor, AnEventGoesOutAsOneFrame) {
    Door door;
    PageClient page(door);
    ASSERT_TRUE(page.call(R"({"type":"invoke","id":1,"name":"plugin:event|listen","args":{"event":"big"}})")
                    .at("ok")
                    .as_bool());
    auto& socket = beast::get_lowest_layer(page.ws).socket();
    const auto read_exactly = [&](std::size_t n) {
        std::string out(n, '\0');
        asio::read(socket, asio::buffer(out));
        return out;
    };
    struct Case {
        std::size_t bytes;
        int opcode;  // 1 text, 2 binary (from 64 KiB)
    };
    // The road of the last large event (the benchmarks' trace): a small one leaves it as it was.
    const auto road = [&] { return door.shell->last_delivery(); };
    for (const Case c : {Case{100, 1}, Case{64 * 1024, 2}, Case{3u << 20, 2}, Case{200, 1}}) {
        SCOPED_TRACE(c.bytes);
        auto payload = std::make_shared<std::string>("\"" + std::string(c.bytes - 2, 'x') + "\"");
        const std::string message = R"({"type":"event","event":"big","payload":)" + *payload + "}";
        const double before = road().posted;
        const double sent_at = wall_ms_now();
        ASSERT_TRUE(door.shell->emit_text("big", payload));
        // The frame's head as RFC 6455 lays it out: FIN and opcode, then the length.
        const std::string head = read_exactly(2);
        const auto b0 = static_cast<unsigned char>(head[0]), b1 = static_cast<unsigned char>(head[1]);
        EXPECT_EQ(b0 & 0x80, 0x80) << "the first frame is the last";
        EXPECT_EQ(b0 & 0x0f, c.opcode);
        std::uint64_t length = b1 & 0x7f;
        if (length >= 126) {
            const std::string ext = read_exactly(length == 126 ? 2 : 8);
            length = 0;
            for (const char ch : ext) length = (length << 8) | static_cast<unsigned char>(ch);
        }
        ASSERT_EQ(length, message.size());
        EXPECT_EQ(read_exactly(length), message);
        if (c.bytes < kTracedEventBytes) {
            EXPECT_EQ(road().posted, before);
            continue;
        }
        // Its last byte was read here, so the write is done once the loop has run its handler.
        ASSERT_TRUE(eventually([&] { return road().written > 0; }));
        const DeliveryMarks m = road();
        EXPECT_GE(m.posted, sent_at);
        EXPECT_LE(m.posted, m.dequeued);
        EXPECT_LE(m.dequeued, m.write_began);
        EXPECT_LE(m.write_began, m.written);
        EXPECT_LE(m.written, wall_ms_now());
    }
}

TEST(HeadlessDoor, APageThatStopsReadingIsDropped) {
    HeadlessLimits limits;
    limits.max_queued_bytes = 1u << 20;
    Door door(limits);
    test::LogCapture logs;
    PageClient page(door);
    ASSERT_TRUE(page.call(R"({"type":"invoke","id":1,"name":"plugin:event|listen","args":{"event":"big"}})")
                    .at("ok")
                    .as_bool());
    // The page reads nothing more; the events pile up behind the full socket buffers.
    const boost::json::value payload(std::string(256 * 1024, 'x'));
    ASSERT_TRUE(eventually([&] {
        (void)door.shell->emit("big", payload);
        return !logs.matching("stopped reading its socket").empty();
    })) << logs.all();
    const auto line = logs.matching("stopped reading its socket").front();
    EXPECT_NE(line.find("dropping its connection"), std::string::npos) << line;
    // Another page is served as before.
    PageClient other(door);
    EXPECT_EQ(other.call(R"({"type":"invoke","id":1,"name":"ping"})").at("value").as_string(), "pong");
}

TEST(HeadlessDoor, OutsideTextReachesTheLogBoundedAndEscaped) {
    Door door;
    test::LogCapture logs;
    const std::string hostile = "/x\x1b[31m\r\n[shell] forged" + std::string(20000, 'a');
    EXPECT_EQ(status_of(door.port, get(hostile, "Host: " + door.host() + "\r\n")), 0);  // not even HTTP
    EXPECT_EQ(status_of(door.port, get("/" + std::string(8000, 'b'), "Host: " + door.host() + "\r\n")), 403);
    door.shell->notify("t\x1b", std::string(20u << 20, 'n'));
    ASSERT_TRUE(eventually([&] { return logs.matching("refused GET").size() == 1; })) << logs.all();
    for (const auto& l : logs.lines()) {
        EXPECT_LT(l.size(), 600u) << l.substr(0, 80);
        EXPECT_EQ(l.find('\x1b'), std::string::npos);
    }
    EXPECT_EQ(logs.matching("notification: t\\x1b: nnn").size(), 1u);
}

}  // namespace
}  // namespace vx::shell
