/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, which parses
 * requests, records them and lets the handler write the answer. The request list, open sockets and
 * connection threads are shared under one mutex, and the stop flag is raised under it as well. A
 * socket is shut down when its thread ends but closed only by the destructor. Teardown depends on
 * its order: raise the flag and wake blocked threads, join the acceptor, join the connection
 * threads, then close the sockets.
 */
#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

namespace vx::test {

// One connection's byte stream, plain while ssl is null and TLS otherwise. It owns neither handle:
// serve frees ssl, and the server's destructor closes fd.
struct Exchange::Conn {
    int fd = -1;
    SSL* ssl = nullptr;

    long read_some(char* buf, std::size_t n) {
        if (ssl != nullptr) {
            int r = SSL_read(ssl, buf, static_cast<int>(n));
            // End of stream and errors both become -1, so callers need only test for a positive
            // count.
            return r > 0 ? r : -1;
        }
        ssize_t r = ::recv(fd, buf, n, 0);
        return r > 0 ? r : -1;
    }
    bool write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            // A write may take only part of the bytes, hence the loop. MSG_NOSIGNAL covers the
            // plain path; SSL_write has no such flag and relies on SIGPIPE being ignored by the
            // constructor.
            long w = ssl != nullptr ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                                    : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (w <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(w));
        }
        return true;
    }
};

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter because tolower is undefined for negative char values other than EOF.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Names compare without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

bool Exchange::write(std::string_view bytes) { return conn_.write_all(bytes); }

bool Exchange::respond(int status, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    bool has_length = false;
    for (const auto& [k, v] : headers) {
        out += k + ": " + v + "\r\n";
        if (iequals(k, "content-length")) has_length = true;
    }
    // A Content-Length passed by the caller is kept as given, even if it disagrees with the body,
    // so a handler can announce a length it does not send.
    if (!has_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return write(out);
}

bool Exchange::sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(server_.mu_);
    // wait_for returns the predicate's value, so the negation yields true after the full wait and
    // false once the server is stopping. The lock is released while waiting, so other connections
    // carry on.
    return !server_.stop_cv_.wait_for(lock, d, [this] { return server_.stopping_.load(); });
}

LoopbackServer::LoopbackServer(Handler handler, std::optional<TlsIdentity> tls)
    : handler_(std::move(handler)) {
    // A TLS goodbye written to a client that already left must not kill the test program.
    std::signal(SIGPIPE, SIG_IGN);
    if (tls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        BIO* cb = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
        X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        BIO_free(cb);
        BIO* kb = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        BIO_free(kb);
        if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
            SSL_CTX_use_PrivateKey(ctx, key) != 1) {
            throw std::runtime_error("test server: bad TLS identity");
        }
        // The context holds its own references to certificate and key, so the local ones can be
        // released here.
        X509_free(cert);
        EVP_PKEY_free(key);
        ssl_ctx_ = ctx;
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one, for url()
    // and port().
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 256) != 0) {
        throw std::runtime_error("test server: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop uses the listening socket and the connection threads use the
    // TLS context.
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard lock(mu_);
        // Raising the flag under the mutex leaves no gap: a new connection is either already in
        // open_fds_ and shut down here, or accept_loop sees the flag and closes it. It also keeps
        // a handler about to wait in Exchange::sleep from missing the wake-up.
        stopping_ = true;
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    stop_cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // Once the acceptor is joined, no further connection threads can appear, so the swap below
    // takes them all.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        threads.swap(threads_);
    }
    // Joined without the mutex, because each serve takes it on its way out and would deadlock
    // against a holder. The sockets are closed only afterwards, so no thread can touch a
    // descriptor number that has been reused.
    for (auto& t : threads) t.join();
    for (int fd : open_fds_) ::close(fd);
    if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string LoopbackServer::url(std::string_view path) const {
    return std::string(ssl_ctx_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void LoopbackServer::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A failed accept ends the loop only during teardown; otherwise it is simply tried
            // again.
            if (stopping_) return;
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Held until the thread is stored, so the destructor sees the socket and its thread
        // together or not at all.
        std::lock_guard lock(mu_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        ++connections_;
        open_fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void LoopbackServer::serve(int fd) {
    Exchange::Conn conn;
    conn.fd = fd;
    if (ssl_ctx_ != nullptr) {
        conn.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
        SSL_set_fd(conn.ssl, fd);
        // A client that fails the handshake still counts in connections() but leaves no recorded
        // request.
        if (SSL_accept(conn.ssl) != 1) {
            SSL_free(conn.ssl);
            conn.ssl = nullptr;
            ERR_clear_error();
            std::lock_guard lock(mu_);
            ::shutdown(fd, SHUT_RDWR);
            return;  // the fd is closed with the others at the end
        }
    }
    std::string buf;
    char chunk[16384];
    for (;;) {
        // One request: the head up to the blank line, then a Content-Length body.
        std::size_t end;
        // buf outlives one request, so bytes of a following request that arrived early are used
        // before reading again.
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            long n = conn.read_some(chunk, sizeof chunk);
            if (n <= 0) goto done;
            buf.append(chunk, static_cast<std::size_t>(n));
        }
        RecordedRequest req;
        req.arrived = std::chrono::steady_clock::now();
        std::string head = buf.substr(0, end);
        buf.erase(0, end + 4);
        std::size_t line_end = head.find("\r\n");
        req.request_line = head.substr(0, line_end);
        auto sp1 = req.request_line.find(' ');
        // The target is what lies between the first and last space: "GET /a HTTP/1.1" has them at
        // 3 and 6, giving "/a". With fewer than two spaces it is empty.
        auto sp2 = req.request_line.rfind(' ');
        req.method = req.request_line.substr(0, sp1);
        req.target = sp2 > sp1 ? req.request_line.substr(sp1 + 1, sp2 - sp1 - 1) : "";
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t e = head.find("\r\n", pos);
            // The last header line has no line break of its own, since head was cut just before
            // the blank line.
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            // Splitting at the first colon keeps later ones in the value, so "Host: a:80" gives
            // "a:80". Lines without a colon are dropped.
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string v = line.substr(colon + 1);
                while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                req.headers.emplace_back(line.substr(0, colon), v);
            }
            pos = e + 2;
        }
        std::size_t body_len = 0;
        // Without a Content-Length the body is taken as empty; chunked request bodies are not
        // decoded.
        if (auto cl = req.header("content-length")) body_len = std::stoul(*cl);
        while (buf.size() < body_len) {
            long n = conn.read_some(chunk, sizeof chunk);
            if (n <= 0) goto done;
            buf.append(chunk, static_cast<std::size_t>(n));
        }
        req.body = buf.substr(0, body_len);
        buf.erase(0, body_len);
        {
            // Recorded before the handler runs, so requests() already shows a request whose answer
            // is still being written. One cut off before its body is complete is not recorded.
            std::lock_guard lock(mu_);
            requests_.push_back(req);
        }
        Exchange ex(conn, *this);
        handler_(req, ex);
        // The connection otherwise stays open for another request.
        if (ex.close_ || stopping_) break;
    }
done:
    if (conn.ssl != nullptr) {
        SSL_shutdown(conn.ssl);
        SSL_free(conn.ssl);
    }
    std::lock_guard lock(mu_);
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace vx::test
