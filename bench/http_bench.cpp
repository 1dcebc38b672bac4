// 200 concurrent loopback requests through the HTTP client: throughput and the peak number of
// threads of the process while they run (the client should need its one network thread only).
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "net/http_client.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Reads the kernel's count for the whole process, so the server, the client and the benchmark's
// own thread are all in it. Linux only.
int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind with position 0 tests for a prefix. substr(8) cuts off "Threads:" and stoi skips
        // the tab, so "Threads:\t5" gives 5.
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return 0;
}

// A keep-alive HTTP server on one thread answering every request with a small JSON body.
class BenchServer {
public:
    // Port 0 lets the system pick a free one. The acceptor listens from here on, so clients can
    // connect even before the thread runs.
    BenchServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        // Spawned before the thread starts, because run() returns at once when it has no work.
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~BenchServer() {
        // run() returns without waiting for open sessions; their suspended coroutines are freed
        // later, with io_.
        io_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v2/mil"; }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io_, session(std::move(socket)), asio::detached);
        }
    }
    // The socket is taken by value and so lives in the coroutine's frame, closing when the session
    // ends.
    static asio::awaitable<void> session(tcp::socket socket) {
        // Static, so the bytes outlive each asynchronous write. Content-Length must match the
        // body: 26 characters of JSON and the newline make 27.
        static const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 27\r\n\r\n"
            "{\"ac\":[],\"total\":0,\"ok\":1}\n";
        std::string buf;
        for (;;) {
            auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                           asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            // n ends just after the blank line. Bytes read beyond it belong to the next request
            // and must stay in buf.
            buf.erase(0, n);
            auto [wec, w] = co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
            if (wec) co_return;
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

void BM_ConcurrentLoopbackRequests(benchmark::State& state) {
    const int concurrent = static_cast<int>(state.range(0));
    BenchServer server;
    auto client = vx::net::HttpClient::builder().user_agent("bench/1").timeout(std::chrono::seconds(30)).build();
    if (!client) {
        state.SkipWithError(client.error().c_str());
        return;
    }
    const std::string url = server.url();
    int peak_threads = 0;
    std::int64_t failures = 0;
    for (auto _ : state) {
        // A fresh context for each iteration, since one that has run out of work would need a
        // restart() before it could run again.
        asio::io_context io;
        int pending = concurrent;
        for (int i = 0; i < concurrent; ++i) {
            // Only queues the request; the coroutines start when io.run() is called below.
            asio::co_spawn(io, client->send(vx::net::HttpRequest::get(url)),
                           [&](std::exception_ptr, vx::net::HttpResult r) {
                               // These handlers run on the one thread inside io.run(), so the
                               // counters need no lock.
                               if (!r.ok() || r.response().status != 200) ++failures;
                               // With 200 requests this samples at 180, 160 and so on down to 0
                               // left: ten reads of /proc, not 200.
                               if (--pending % 20 == 0) peak_threads = std::max(peak_threads, thread_count());
                           });
        }
        io.run();
    }
    state.SetItemsProcessed(state.iterations() * concurrent);
    state.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * concurrent), benchmark::Counter::kIsRate);
    state.counters["peak_threads"] = peak_threads;
    state.counters["failures"] = static_cast<double>(failures);
}
// Wall time is used because much of the work happens on other threads, which this thread's CPU
// time would leave out.
BENCHMARK(BM_ConcurrentLoopbackRequests)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
