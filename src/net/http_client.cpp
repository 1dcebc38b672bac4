/*
 * Supplies the value types and helpers around an HTTP exchange, and the client that starts one.
 * Requests are put together through chained setters, and responses offer case-insensitive header
 * lookup and a strict length parse. Client settings are gathered by a builder whose setters store
 * values unchecked; build() validates them and freezes them into a shared constant configuration
 * paired with a transport. An exchange runs through send, which reports a typed result, while
 * request and get wrap it and reduce a failure to its message.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>

namespace vx::net {
namespace {

// Folds only the ASCII letters, so the result does not depend on the locale and other bytes must
// match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool has_line_break(std::string_view s) {
    // The explicit length of 3 keeps the NUL in the search set; built from the literal alone, the
    // view would end before it. A CR or LF could start a new header line, and a NUL would cut a C
    // string short.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

// ---- headers ----------------------------------------------------------------------------------

void HttpHeaders::add(std::string name, std::string value) {
    // Appends without looking for an existing name, so repeated headers such as Set-Cookie stay
    // separate and in order.
    entries_.push_back({std::move(name), std::move(value)});
}

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
    // The first match in insertion order wins. The returned view points into the stored entry, so
    // it must not be used after this object is changed or destroyed. A header that is present but
    // empty gives an empty view, not nullopt.
    for (const auto& e : entries_) {
        if (iequals(e.name, name)) return std::string_view(e.value);
    }
    return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& e : entries_) {
        if (iequals(e.name, name)) out.emplace_back(e.value);
    }
    return out;
}

std::string_view method_name(HttpMethod m) {
    // There is no default label, so compilers can warn when a new enumerator lacks a case. The
    // return after the switch covers values outside the enumeration.
    switch (m) {
        case HttpMethod::Get: return "GET";
        case HttpMethod::Head: return "HEAD";
        case HttpMethod::Post: return "POST";
        case HttpMethod::Put: return "PUT";
        case HttpMethod::Patch: return "PATCH";
        case HttpMethod::Delete: return "DELETE";
    }
    return "GET";
}

std::string_view kind_name(HttpErrorKind k) {
    switch (k) {
        case HttpErrorKind::InvalidRequest: return "invalid request";
        case HttpErrorKind::SchemeRefused: return "scheme refused";
        case HttpErrorKind::Resolve: return "name resolution";
        case HttpErrorKind::Connect: return "connection";
        case HttpErrorKind::Tls: return "tls";
        case HttpErrorKind::Timeout: return "time-out";
        case HttpErrorKind::TooManyRedirects: return "too many redirects";
        case HttpErrorKind::BodyTooLarge: return "body too large";
        case HttpErrorKind::Transfer: return "transfer";
        case HttpErrorKind::Cancelled: return "cancelled";
    }
    return "transfer";
}

// ---- requests and responses -------------------------------------------------------------------

HttpRequest HttpRequest::get(std::string url) {
    // The method is left at the struct's default, whereas head and post set theirs.
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

HttpRequest HttpRequest::head(std::string url) {
    HttpRequest r;
    r.method = HttpMethod::Head;
    r.url = std::move(url);
    return r;
}

HttpRequest HttpRequest::post(std::string url, std::string body, std::string content_type) {
    HttpRequest r;
    r.method = HttpMethod::Post;
    r.url = std::move(url);
    r.body = std::move(body);
    // This adds an entry to the header list, so a later header("Content-Type", ...) gives a second
    // one instead of replacing it.
    r.header("Content-Type", std::move(content_type));
    return r;
}

HttpRequest& HttpRequest::header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value), false});
    return *this;
}

HttpRequest& HttpRequest::sensitive_header(std::string name, std::string value) {
    // Differs from header only in the final flag, which marks the value as sensitive.
    headers.push_back({std::move(name), std::move(value), true});
    return *this;
}

HttpRequest& HttpRequest::bearer(std::string_view token) {
    // The scheme word is added here, so callers pass the bare token. Going through
    // sensitive_header keeps the credential marked.
    return sensitive_header("Authorization", "Bearer " + std::string(token));
}

HttpRequest& HttpRequest::with_timeout(std::chrono::milliseconds t) {
    timeout = t;
    return *this;
}

HttpRequest& HttpRequest::with_body_limit(std::size_t limit) {
    body_limit = limit;
    return *this;
}

HttpRequest& HttpRequest::with_sensitive_query() {
    sensitive_query = true;
    return *this;
}

// Accepts nothing but a plain decimal number with optional blanks around it: " 42 " gives 42,
// while "42, 42", "+5" and "-1" give nullopt. If the header is repeated, the first one is used.
std::optional<std::uint64_t> HttpResponse::content_length() const {
    auto v = headers.get("content-length");
    if (!v) return std::nullopt;
    std::string_view s = *v;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The first test catches text without leading digits and numbers beyond 64 bits; the second
    // catches trailing characters that from_chars left unread.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return n;
}

// Callable only on an rvalue, because the response is moved out. On failure just the message
// survives, so a caller that must tell error kinds apart needs the HttpResult itself.
Result<HttpResponse> HttpResult::to_result() && {
    if (ok()) return std::move(std::get<0>(v_));
    return err(std::get<1>(v_).message);
}

// ---- status texts and URL helpers -------------------------------------------------------------

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        // An empty view means the code is not in the table; status_text tests for it.
        default: return {};
    }
}

// For example, 404 gives "404 Not Found" and 299 gives "299 <unknown status code>".
std::string status_text(int status) {
    auto phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// Leaves only the unreserved characters of RFC 3986 as they are. Since "/", "?" and "&" are
// escaped too, it suits a single path segment or query value, not a whole URL.
std::string url_encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    // The unsigned type matters: with a signed char, a byte above 127 would turn negative and
    // index outside the digit table.
    for (unsigned char c : s) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // The high four bits give the first digit and the low four the second, so "/" (0x2F)
            // becomes "%2F".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Keeps the order of the fields and any duplicates. The pair q and "a b+c" becomes "q=a+b%2Bc", so
// a space and a literal plus stay distinct.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    auto encode = [&out](std::string_view s) {
        std::string e = url_encode(s);
        for (std::size_t i = 0; i < e.size(); ++i) {
            // This match can only come from an encoded space, because a literal percent sign has
            // already become "%25". The extra step of 2 and the loop's own increment together skip
            // the three characters.
            if (e.compare(i, 3, "%20") == 0) {
                out.push_back('+');
                i += 2;
            } else {
                out.push_back(e[i]);
            }
        }
    };
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out.push_back('&');
        encode(fields[i].first);
        out.push_back('=');
        encode(fields[i].second);
    }
    return out;
}

// Parsing is left to libcurl. Flags of 0 mean that no scheme is guessed, so text without one, such
// as "localhost/x", gives nullopt.
std::optional<std::string> url_host(std::string_view url) {
    CURLU* u = curl_url();
    if (u == nullptr) return std::nullopt;
    std::optional<std::string> out;
    // libcurl needs a NUL-terminated string, which a string_view does not promise.
    std::string text(url);
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
            std::string h(host);
            // libcurl returns an IPv6 literal in brackets, so "[::1]" becomes "::1" here.
            if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
            std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) {
                return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            });
            out = std::move(h);
        }
        // The text was allocated by libcurl and must be released with its own function. The result
        // is already a copy, and a null pointer is accepted.
        curl_free(host);
    }
    curl_url_cleanup(u);
    return out;
}

// ---- builder and client -----------------------------------------------------------------------

HttpClientBuilder& HttpClientBuilder::user_agent(std::string ua) {
    config_.user_agent = std::move(ua);
    return *this;
}
HttpClientBuilder& HttpClientBuilder::timeout(std::chrono::milliseconds total) {
    config_.timeout = total;
    return *this;
}
HttpClientBuilder& HttpClientBuilder::connect_timeout(std::chrono::milliseconds t) {
    config_.connect_timeout = t;
    return *this;
}
HttpClientBuilder& HttpClientBuilder::max_redirects(int n) {
    config_.max_redirects = n;
    return *this;
}
// Shares its field with max_redirects, so whichever of the two is called last decides.
HttpClientBuilder& HttpClientBuilder::no_redirects() { return max_redirects(0); }
HttpClientBuilder& HttpClientBuilder::https_only(bool on) {
    config_.https_only = on;
    return *this;
}
HttpClientBuilder& HttpClientBuilder::basic_auth(std::string user, std::string password) {
    config_.basic_auth = BasicAuth{std::move(user), std::move(password)};
    return *this;
}
HttpClientBuilder& HttpClientBuilder::decompress(bool on) {
    config_.decompress = on;
    return *this;
}
HttpClientBuilder& HttpClientBuilder::body_limit(std::size_t bytes) {
    config_.body_limit = bytes;
    return *this;
}
HttpClientBuilder& HttpClientBuilder::trust_only(std::string pem) {
    // Replaces any earlier text, so a set of several roots has to arrive as one joined PEM string.
    config_.trusted_roots_pem = std::move(pem);
    return *this;
}
HttpClientBuilder& HttpClientBuilder::trace(bool on) {
    config_.trace = on;
    return *this;
}
HttpClientBuilder& HttpClientBuilder::transport(std::shared_ptr<HttpTransport> t) {
    transport_ = std::move(t);
    return *this;
}

namespace {

// Counts the certificates of a PEM text; an error names what OpenSSL could not read.
Result<int> count_pem_certificates(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return err("out of memory");
    int count = 0;
    ERR_clear_error();
    // Each read continues where the previous one stopped in the BIO, so the loop walks the blocks
    // until one cannot be read or none is left.
    for (;;) {
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (cert == nullptr) break;
        X509_free(cert);
        ++count;
    }
    unsigned long e = ERR_peek_last_error();
    BIO_free(bio);
    // Running out of blocks after at least one certificate is the normal end of the text.
    if (count > 0 && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return count;
    }
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    if (count == 0) return err(e == 0 ? std::string("no certificate found") : std::string(buf));
    return err(buf);
}

}  // namespace

// Checks the settings in order and returns the first violation. The builder is left unchanged and
// can be used again.
Result<HttpClient> HttpClientBuilder::build() const {
    if (has_line_break(config_.user_agent)) return err("the User-Agent holds a line break");
    // A time-out that was not set passes; only an explicit zero or negative one is refused. To
    // libcurl, a zero total time-out means no limit at all.
    if (config_.timeout && config_.timeout->count() <= 0) return err("the time-out must be positive");
    if (config_.connect_timeout && config_.connect_timeout->count() <= 0) {
        return err("the connect time-out must be positive");
    }
    // Zero is valid, as it is what no_redirects stores. libcurl reads -1 as unlimited.
    if (config_.max_redirects < 0) return err("the redirect limit must not be negative");
    if (config_.trusted_roots_pem) {
        // Only success matters here and the count is dropped. Parsing now makes an unreadable root
        // fail the build instead of surfacing in a later exchange.
        auto n = count_pem_certificates(*config_.trusted_roots_pem);
        if (!n) return err("trusted roots: " + n.error());
    }
    // A transport that was not set, or was set to null, falls back to the default one.
    auto transport = transport_ ? transport_ : default_transport();
    // The configuration is copied, so later changes to the builder do not reach clients already
    // built.
    return HttpClient(std::make_shared<const HttpClientConfig>(config_), std::move(transport));
}

// Skips the builder and its checks, using the default configuration and transport.
HttpClient::HttpClient()
    : config_(std::make_shared<const HttpClientConfig>()), transport_(default_transport()) {}

namespace {
// Takes the awaitable by value so that the coroutine frame owns it while suspended. The callers
// are ordinary functions whose locals are gone by the time it runs.
asio::awaitable<Result<HttpResponse>> plain(asio::awaitable<HttpResult> exchange) {
    // An asio awaitable can be awaited only once and only as an rvalue, hence the move.
    HttpResult r = co_await std::move(exchange);
    co_return std::move(r).to_result();
}
}  // namespace

asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) const {
    return async_send(std::move(request), asio::use_awaitable);
}

asio::awaitable<Result<HttpResponse>> HttpClient::request(HttpRequest request) const {
    return plain(send(std::move(request)));
}

asio::awaitable<Result<HttpResponse>> HttpClient::get(std::string url) const {
    return request(HttpRequest::get(std::move(url)));
}

}  // namespace vx::net
