// A small HTTP/1.1 server on 127.0.0.1 (port 0) for tests of network clients. Each connection has
// its own thread; a handler answers each request by writing raw bytes, so a test can script slow
// bodies, odd headers, redirects or a proxy. With a TLS identity it speaks HTTPS.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vx::test {

struct RecordedRequest {
    std::string request_line;  // "GET /path HTTP/1.1"
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::steady_clock::time_point arrived;

    std::optional<std::string> header(std::string_view name) const;
};

struct TlsIdentity {
    std::string cert_pem;
    std::string key_pem;
};

class LoopbackServer;

// The handler's side of one exchange.
class Exchange {
public:
    // Writes bytes as they are; false when the client has gone.
    bool write(std::string_view bytes);
    // A whole response with Content-Length; extra header lines end without a line break.
    bool respond(int status, std::string_view body,
                 const std::vector<std::pair<std::string, std::string>>& headers = {});
    // Waits, returning early (false) when the server stops.
    bool sleep(std::chrono::milliseconds d);
    // Closes the connection after this exchange.
    void close_after() { close_ = true; }

private:
    friend class LoopbackServer;
    struct Conn;
    Exchange(Conn& c, LoopbackServer& s) : conn_(c), server_(s) {}
    Conn& conn_;
    LoopbackServer& server_;
    bool close_ = false;
};

class LoopbackServer {
public:
    using Handler = std::function<void(const RecordedRequest&, Exchange&)>;

    explicit LoopbackServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port><path>" (https with a TLS identity).
    std::string url(std::string_view path = "/") const;

    std::vector<RecordedRequest> requests() const;
    int connections() const { return connections_.load(); }

private:
    friend class Exchange;
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    void* ssl_ctx_ = nullptr;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;
    std::condition_variable stop_cv_;
    std::vector<RecordedRequest> requests_;
    std::vector<int> open_fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace vx::test
