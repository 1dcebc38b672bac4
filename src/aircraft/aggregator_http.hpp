// The seam between the aircraft pollers and the outside: a small HTTP GET interface (the shared
// HTTP client is adapted to it), so that a test can feed answers without a network; the pollers'
// waits go through net/poll_wait.hpp.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "net/poll_wait.hpp"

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

// The pollers' waits.
using net::PollWake;
using net::Sleeper;
using net::TimerSleeper;

// "503 Service Unavailable": the code and its standard reason phrase (the code alone when it has
// none).
std::string status_line(int status);

}  // namespace vx::aircraft
