// The seams between the aircraft pollers and the outside: a small HTTP GET interface (the shared
// HTTP client is adapted to it) and a sleeper for the pollers' waits, so that a test can feed
// answers and move time without a network or a real timer.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace vx::aircraft {

namespace asio = boost::asio;

struct HttpReply {
    int status = 0;
    std::string body;
};

struct HttpRequestOptions {
    std::vector<std::pair<std::string, std::string>> headers;
    // A body longer than this fails the request (0: no limit).
    std::size_t max_body_bytes = 0;
};

class AggregatorHttp {
public:
    virtual ~AggregatorHttp() = default;
    // The error is the client's one-line description of a transport failure (connection, TLS,
    // time-out, body over the limit); any HTTP status is a reply.
    virtual asio::awaitable<Result<HttpReply>> get(std::string url, HttpRequestOptions options) = 0;
};

class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual asio::awaitable<void> sleep(std::chrono::milliseconds d) = 0;
};

// Waits on a steady timer of the awaiting coroutine's executor; no worker thread is held.
class TimerSleeper final : public Sleeper {
public:
    asio::awaitable<void> sleep(std::chrono::milliseconds d) override;
};

// Cuts a poll loop's wait short from any thread (a domain was switched on, so the user should not
// wait out the idle interval). A notify() that comes while the loop is busy ends its next wait at
// once, so none is lost. The loop must run on one strand: the cut is posted to it.
class PollWake {
public:
    void notify();
    // The sleeper's wait of `d`, or less when notify() comes before or during it.
    asio::awaitable<void> sleep(Sleeper& sleeper, std::chrono::milliseconds d);

private:
    asio::awaitable<void> signalled(std::shared_ptr<asio::steady_timer> signal);

    std::mutex mutex_;
    bool pending_ = false;
    std::weak_ptr<asio::steady_timer> waiting_;  // the running wait's signal, on the loop's strand
};

// "503 Service Unavailable": the code and its standard reason phrase (the code alone when it has
// none).
std::string status_line(int status);

}  // namespace vx::aircraft
