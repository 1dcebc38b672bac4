/*
 * A blocking HTTP server that passes each request to the handler with the longest matching path
 * prefix. run() accepts connections and gives each a thread; serve() reads its requests in turn,
 * dispatch() builds the Request and calls the handler, and serve() writes the Response as raw
 * bytes, a stream or a whole body. Routes are read without a lock, so they must all be added
 * before run(). Handlers can run at the same time and must guard what they share, and the Server
 * must outlive its detached threads.
 */
#include "http_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <thread>

#include "base/percent.hpp"

namespace fakeworld {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::map<std::string, std::string> parse_query(std::string_view q) {
    std::map<std::string, std::string> out;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        auto eq = pair.find('=');
        // Decoding comes after the split, so an encoded & or = stays part of its key or value.
        // "a=1&b&a=2" gives a = "2" and b = "".
        out[vx::percent_decode(pair.substr(0, eq), true)] =
            eq == std::string_view::npos ? "" : vx::percent_decode(pair.substr(eq + 1), true);
        // Without this break, npos + 1 would wrap to 0, remove nothing and loop for ever.
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace

struct Server::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::vector<std::pair<std::string, Handler>> routes;

    Response dispatch(const http::request<http::string_body>& req) {
        std::string_view target = req.target();
        auto qpos = target.find('?');
        std::string path(target.substr(0, qpos));
        const Handler* best = nullptr;
        std::size_t best_len = 0;
        for (const auto& [prefix, h] : routes) {
            // Matches whole path segments: "/usgs" takes "/usgs/x" but not "/usgsx".
            const bool match = path.compare(0, prefix.size(), prefix) == 0 &&
                               (path.size() == prefix.size() || path[prefix.size()] == '/' || prefix == "/");
            // With >=, the later of two equal prefixes wins.
            if (match && prefix.size() >= best_len) {
                best = &h;
                best_len = prefix.size();
            }
        }
        if (!best) return Response::text(404, "no such service\n");
        Request r;
        r.method = std::string(req.method_string());
        // "/usgs/a" becomes "/a", but the "/" route keeps the full path, which would otherwise
        // lose its leading slash.
        r.path = best_len == 1 ? path : path.substr(best_len);
        if (r.path.empty()) r.path = "/";
        if (qpos != std::string_view::npos) r.query = parse_query(target.substr(qpos + 1));
        for (const auto& field : req) {
            std::string name(field.name_string());
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            r.headers[name] = std::string(field.value());
        }
        r.body = req.body();
        // An exception that left the connection's thread would end the whole process.
        try {
            return (*best)(r);
        } catch (const std::exception& e) {
            return Response::text(500, std::string("fakeworld handler failed: ") + e.what() + "\n");
        }
    }

    void serve(tcp::socket socket) {
        // Kept across requests, since a read may already hold the start of the next one.
        beast::flat_buffer buffer;
        beast::error_code ec;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // A body over 1 MiB makes the read fail, and the connection closes without an answer.
            parser.body_limit(1 << 20);
            http::read(socket, buffer, parser, ec);
            if (ec) break;
            auto req = parser.release();
            Response out = dispatch(req);
            // drop closes without sending a byte and wins over raw, which goes out as it is, with
            // no head added.
            if (out.drop || !out.raw.empty()) {
                if (!out.drop) asio::write(socket, asio::buffer(out.raw), ec);
                break;
            }
            if (out.stream) {
                http::response<http::empty_body> head{static_cast<http::status>(out.status), req.version()};
                head.set(http::field::server, "fakeworld");
                head.set(http::field::content_type, out.content_type);
                for (const auto& [k, v] : out.headers) head.insert(k, v);
                head.content_length(out.stream_size);
                head.keep_alive(false);
                http::response_serializer<http::empty_body> sr{head};
                http::write_header(socket, sr, ec);
                // An empty piece ends the stream. ec is tested first, so no more pieces are made
                // once a write has failed.
                for (std::string piece; !ec && !(piece = out.stream()).empty();) asio::write(socket, asio::buffer(piece), ec);
                break;
            }
            http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
            res.set(http::field::server, "fakeworld");
            res.set(http::field::content_type, out.content_type);
            for (const auto& [k, v] : out.headers) res.insert(k, v);
            res.keep_alive(req.keep_alive());
            if (req.method() == http::verb::head) {
                // The length the body would have, without the body.
                res.content_length(out.body.size());
            } else {
                res.body() = std::move(out.body);
                res.prepare_payload();
            }
            http::write(socket, res, ec);
            if (ec || !res.keep_alive()) break;
        }
        socket.shutdown(tcp::socket::shutdown_send, ec);
    }
};

// Listening starts here, so port() is known and clients can connect before run(). With port 0 the
// system picks a free one. Failures throw.
Server::Server(std::uint16_t port, const char* address) : impl_(std::make_unique<Impl>()) {
    tcp::endpoint ep(asio::ip::make_address(address), port);
    impl_->acceptor.open(ep.protocol());
    // Has to be set before bind to take effect.
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
}

Server::~Server() = default;

void Server::route(std::string prefix, Handler handler) { impl_->routes.emplace_back(std::move(prefix), std::move(handler)); }

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::run() {
    for (;;) {
        beast::error_code ec;
        tcp::socket socket(impl_->io);
        impl_->acceptor.accept(socket, ec);
        if (ec) continue;
        std::thread([this, s = std::move(socket)]() mutable { impl_->serve(std::move(s)); }).detach();
    }
}

}  // namespace fakeworld
