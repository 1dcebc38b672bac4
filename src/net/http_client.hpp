// The one HTTP client layer of the backend. Every source builds its own client with its own
// User-Agent, time-outs and redirect rule, then awaits requests from its coroutine:
//
//     auto client = net::HttpClient::builder().user_agent("Vantorix/1.0").timeout(10s).build();
//     auto res = co_await client->get(url);            // Result<HttpResponse>
//     auto out = co_await client->send(request);       // HttpResult, with the failure's details
//
// Transfers run on one shared network thread that drives libcurl's multi interface; the awaiting
// coroutine resumes on its own executor, so no runtime worker ever blocks on the network and one
// slow server never delays another transfer. Clients are cheap handles that share that thread and
// its connection pool; a client may serve many requests at once and outlive none of them.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace vx::net {

namespace asio = boost::asio;

// 64 MiB: generous for every feed, small enough that a hostile server cannot exhaust memory.
inline constexpr std::size_t kDefaultBodyLimit = 64u * 1024u * 1024u;

// Response headers in arrival order, looked up by name without regard to ASCII case.
class HttpHeaders {
public:
    struct Entry {
        std::string name;
        std::string value;
    };

    void add(std::string name, std::string value);
    void clear() { entries_.clear(); }

    // The first value of the header, or nothing.
    std::optional<std::string_view> get(std::string_view name) const;
    // Every value of the header in arrival order (Set-Cookie comes as several headers).
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<Entry> entries_;
};

enum class HttpMethod { Get, Head, Post, Put, Patch, Delete };
std::string_view method_name(HttpMethod m);

struct BasicAuth {
    std::string user;
    std::string password;
};

struct RequestHeader {
    std::string name;
    std::string value;  // an empty value is sent as an empty header, not dropped
    bool sensitive = false;  // never written to a log line or an error text
};

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    std::vector<RequestHeader> headers;  // sent in this order, after the client's User-Agent
    std::string body;                    // sent when not empty
    std::optional<BasicAuth> basic_auth; // replaces the client's credentials for this request
    // Overrides the client's total time-out for this one request.
    std::optional<std::chrono::milliseconds> timeout;
    // Most bytes of (decoded) body kept; more fails the request with BodyTooLarge.
    std::optional<std::size_t> body_limit;
    // A Content-Length announcing more than this is refused before any body is read
    // (defaults to the body limit).
    std::optional<std::size_t> declared_limit;
    // The URL's query carries a secret (an API key): it is never logged.
    bool sensitive_query = false;

    static HttpRequest get(std::string url);
    static HttpRequest head(std::string url);
    static HttpRequest post(std::string url, std::string body, std::string content_type);

    HttpRequest& header(std::string name, std::string value);
    HttpRequest& sensitive_header(std::string name, std::string value);
    HttpRequest& bearer(std::string_view token);  // Authorization: Bearer <token>, sensitive
    HttpRequest& with_timeout(std::chrono::milliseconds t);
    HttpRequest& with_body_limit(std::size_t limit);
    HttpRequest& with_sensitive_query();
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    std::string body;       // raw bytes, already decoded from gzip/brotli/deflate
    std::string final_url;  // after redirects

    bool success() const { return status >= 200 && status <= 299; }
    // The announced Content-Length, when the server sent a valid one.
    std::optional<std::uint64_t> content_length() const;
};

enum class HttpErrorKind {
    InvalidRequest,   // malformed URL or header; nothing was sent
    SchemeRefused,    // a scheme the client does not speak (https-only clients); nothing was sent
    Resolve,          // host (or proxy) name not found
    Connect,          // connection refused or unreachable
    Tls,              // handshake failed or certificate not trusted
    Timeout,          // the total (or connect) time-out ran out
    TooManyRedirects,
    BodyTooLarge,
    Transfer,         // the connection failed while sending or receiving
    Cancelled,
};
std::string_view kind_name(HttpErrorKind k);

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Transfer;
    // One English sentence naming the host; never a sensitive header, credential or query.
    std::string message;
    // The final response's headers had arrived: the failure came while its body was read.
    bool headers_received = false;
    int status = 0;  // that response's status, when headers_received
    // BodyTooLarge: the announced length when the refusal came from it (nothing was read).
    std::optional<std::uint64_t> declared_length;
    std::size_t limit = 0;  // BodyTooLarge: the limit that was exceeded
};

// The outcome of one exchange: a response (of any status) or a failure.
class HttpResult {
public:
    // An exchange that never took place (so that the result can sit in completion handlers).
    HttpResult() : v_(HttpError{HttpErrorKind::Cancelled, "no exchange took place"}) {}
    HttpResult(HttpResponse r) : v_(std::move(r)) {}
    HttpResult(HttpError e) : v_(std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    HttpResponse& response() { return std::get<0>(v_); }
    const HttpResponse& response() const { return std::get<0>(v_); }
    const HttpError& error() const { return std::get<1>(v_); }
    Result<HttpResponse> to_result() &&;

private:
    std::variant<HttpResponse, HttpError> v_;
};

// "503 Service Unavailable"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(int status);
// The standard reason phrase, or empty for a code without one.
std::string_view reason_phrase(int status);

// Percent-encodes every byte except ASCII letters, digits and "-._~" (one URL component).
std::string url_encode(std::string_view s);
// application/x-www-form-urlencoded: blanks become "+", everything else as url_encode.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
// The host of an absolute URL (lower case, IPv6 without brackets), or nothing.
std::optional<std::string> url_host(std::string_view url);

struct HttpClientConfig {
    std::string user_agent;  // empty: no User-Agent header at all
    std::optional<std::chrono::milliseconds> timeout;          // whole request, body included
    std::optional<std::chrono::milliseconds> connect_timeout;  // name lookup + TCP + TLS
    int max_redirects = 10;  // redirects followed; 0 hands every 3xx to the caller as it came
    bool https_only = false;
    std::optional<BasicAuth> basic_auth;
    bool decompress = true;  // ask for gzip/brotli/deflate and decode the answer
    std::size_t body_limit = kDefaultBodyLimit;
    // When set, exactly these PEM roots are trusted: the public bundle is not consulted.
    std::optional<std::string> trusted_roots_pem;
    // Log one line per exchange (method, redacted URL, headers with sensitive values hidden).
    bool trace = false;
};

// Runs exchanges for clients. The product uses the shared libcurl engine; tests of sources can
// put a fake in its place so that no socket is opened.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    // Starts one exchange and calls done exactly once, from any thread.
    virtual void start(HttpRequest request, std::shared_ptr<const HttpClientConfig> config,
                       std::function<void(HttpResult)> done) = 0;
};

// The process-wide libcurl engine (one network thread, started on first use).
std::shared_ptr<HttpTransport> default_transport();

// The public root bundle that clients without roots of their own trust: the system's bundle, or
// for tests that must show which clients consult it, the PEM file named here (empty: the
// system's again). Returns the file named before.
std::string set_public_root_bundle_for_tests(std::string pem_file);

// A transport that answers every request with a function of it, on the calling thread.
class FunctionTransport final : public HttpTransport {
public:
    using Handler = std::function<HttpResult(const HttpRequest&, const HttpClientConfig&)>;
    explicit FunctionTransport(Handler h) : handler_(std::move(h)) {}
    void start(HttpRequest request, std::shared_ptr<const HttpClientConfig> config,
               std::function<void(HttpResult)> done) override {
        done(handler_(request, *config));
    }

private:
    Handler handler_;
};

class HttpClient;

class HttpClientBuilder {
public:
    HttpClientBuilder& user_agent(std::string ua);
    HttpClientBuilder& timeout(std::chrono::milliseconds total);
    HttpClientBuilder& connect_timeout(std::chrono::milliseconds t);
    HttpClientBuilder& max_redirects(int n);  // follow at most n redirects
    HttpClientBuilder& no_redirects();
    HttpClientBuilder& https_only(bool on = true);
    HttpClientBuilder& basic_auth(std::string user, std::string password);
    HttpClientBuilder& decompress(bool on);
    HttpClientBuilder& body_limit(std::size_t bytes);
    // Trust exactly these roots (PEM text, one or more certificate blocks).
    HttpClientBuilder& trust_only(std::string pem);
    HttpClientBuilder& trace(bool on = true);
    HttpClientBuilder& transport(std::shared_ptr<HttpTransport> t);

    // Checks the settings (time-outs positive, texts without line breaks, roots that parse).
    Result<HttpClient> build() const;

private:
    HttpClientConfig config_;
    std::shared_ptr<HttpTransport> transport_;
};

class HttpClient {
public:
    static HttpClientBuilder builder() { return {}; }
    // A client with every default (no time-out, no User-Agent, up to 10 redirects).
    HttpClient();

    const HttpClientConfig& config() const { return *config_; }

    // The exchange with the failure's details.
    asio::awaitable<HttpResult> send(HttpRequest request) const;
    // The same, with the failure as its message.
    asio::awaitable<Result<HttpResponse>> request(HttpRequest request) const;
    asio::awaitable<Result<HttpResponse>> get(std::string url) const;

    // Completion-token form (use_awaitable, a callback, ...); the handler runs on its associated
    // executor.
    template <class Token>
    auto async_send(HttpRequest request, Token&& token) const {
        // The initiation holds the client's parts, not the client: a temporary client is fine.
        return asio::async_initiate<Token, void(HttpResult)>(
            [config = config_, transport = transport_](auto handler, HttpRequest req) {
                // The tracked executor keeps the handler's io_context running while the
                // transfer is out on the network thread.
                auto ex = asio::prefer(asio::get_associated_executor(handler),
                                       asio::execution::outstanding_work.tracked);
                auto work = std::make_shared<decltype(handler)>(std::move(handler));
                transport->start(std::move(req), config, [ex, work](HttpResult r) mutable {
                    asio::post(ex, [work, r = std::move(r)]() mutable { (*work)(std::move(r)); });
                });
            },
            token, std::move(request));
    }

private:
    friend class HttpClientBuilder;
    HttpClient(std::shared_ptr<const HttpClientConfig> c, std::shared_ptr<HttpTransport> t)
        : config_(std::move(c)), transport_(std::move(t)) {}
    std::shared_ptr<const HttpClientConfig> config_;
    std::shared_ptr<HttpTransport> transport_;
};

}  // namespace vx::net
