// The loopback HTTP server every fakeworld service plugs into: services register a path prefix
// and a handler; requests are answered one connection per thread (a test tool, not a product).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fakeworld {

struct Request {
    std::string method;
    std::string path;  // below the service's prefix, without the query
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers;  // names in lower case; a repeated one keeps the last
    std::string body;

    std::string param(const std::string& key, std::string fallback = {}) const {
        auto it = query.find(key);
        return it == query.end() ? fallback : it->second;
    }
};

struct Response {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // each sent, repeats included
    // Faults: when set, these bytes are written as they are instead of a response (a lying
    // Content-Length, a body cut short), or with `drop` nothing at all; the connection then closes.
    std::string raw;
    bool drop = false;
    // A body made piece by piece instead of `body` (for bodies too large to hold): it is sent with
    // Content-Length `stream_size`, each piece from `stream` until an empty one or the client goes.
    std::uint64_t stream_size = 0;
    std::function<std::string()> stream;

    static Response json(std::string body, int status = 200) { return {status, "application/json", std::move(body), {}}; }
    static Response text(int status, std::string body) { return {status, "text/plain", std::move(body), {}}; }
};

using Handler = std::function<Response(const Request&)>;

class Server {
public:
    // Serves on 127.0.0.1 (or another loopback address) only; port 0 picks a free one.
    explicit Server(std::uint16_t port, const char* address = "127.0.0.1");
    ~Server();

    // prefix: "/aggregator-a"; the longest matching prefix wins.
    void route(std::string prefix, Handler handler);
    std::uint16_t port() const;
    // Accepts connections until the process ends.
    void run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace fakeworld
