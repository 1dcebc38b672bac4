// The libcurl engine behind every HTTP client: one dedicated network thread owns a curl multi
// handle and runs all transfers; callers hand requests over through a locked queue and wake the
// thread with curl_multi_wakeup. A dedicated thread (rather than curl's socket callbacks on the
// shared io_context) keeps the multi handle single-threaded without a strand, and keeps curl's
// blocking steps (its resolver start-up, TLS set-up) away from the runtime's workers.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/log.hpp"
#include "net/http_client.hpp"

namespace vx::net {
namespace {

std::mutex g_bundle_mutex;
std::string g_public_bundle;  // empty: libcurl's own default, the system bundle

std::string public_root_bundle() {
    std::lock_guard lock(g_bundle_mutex);
    return g_public_bundle;
}

// Folds s alone, so prefix must already be lower-case: "HTTP/1.1 200" matches "http/", but a
// prefix written "HTTP/" would match nothing. A text shorter than the prefix fails before a
// character is read.
bool iequals_prefix(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = s[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != prefix[i]) return false;
    }
    return true;
}

// Besides spaces and control characters this refuses ':' and ';', which prepare itself puts behind
// the name and which libcurl's header list reads as syntax.
bool valid_header_name(std::string_view n) {
    if (n.empty()) return false;
    for (unsigned char c : n) {
        if (c <= 32 || c >= 127 || c == ':' || c == '(' || c == ')' || c == ',' || c == ';' ||
            c == '<' || c == '>' || c == '@' || c == '[' || c == ']' || c == '\\' || c == '"' ||
            c == '/' || c == '?' || c == '=' || c == '{' || c == '}') {
            return false;
        }
    }
    return true;
}

// A CR or LF would end the line early and turn the rest of the value into another header; a NUL
// would cut the value at c_str(). The explicit length 3 is needed because the literal contains
// that NUL.
bool valid_header_value(std::string_view v) {
    return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Whole seconds print without a fraction, others with up to three decimals: 5000 gives "5", and
// 1500 gives "1.500", trimmed to "1.5". The trimming stops before the point, because a value that
// gets there has a non-zero decimal.
std::string seconds_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000);
    std::string s = fmt::format("{:.3f}", static_cast<double>(ms.count()) / 1000.0);
    while (s.back() == '0') s.pop_back();
    return s;
}

// The URL as it may appear in a log line: without user-info, and without the query of a
// request that carries a secret there.
std::string loggable_url(const HttpRequest& req) {
    CURLU* u = curl_url();
    std::string out = "<invalid URL>";
    if (curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0) == CURLUE_OK) {
        curl_url_set(u, CURLUPART_USER, nullptr, 0);
        curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
        bool had_query = false;
        char* q = nullptr;
        // Asked before the query is removed, because afterwards nothing shows that there was one.
        // With sensitive_query set, /x?key=1 is logged as /x and the redaction mark, while /x
        // without a query stays /x.
        if (curl_url_get(u, CURLUPART_QUERY, &q, 0) == CURLUE_OK && q != nullptr) had_query = true;
        curl_free(q);
        if (req.sensitive_query) curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
        char* full = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full != nullptr) {
            out = full;
            if (req.sensitive_query && had_query) out += "?<redacted>";
        }
        curl_free(full);
    }
    curl_url_cleanup(u);
    return out;
}

// One request from start to its callback, with the response collected so far. libcurl keeps
// pointers to this object, to errbuf and to req.body, so it must stay at one address; passing its
// unique_ptr from incoming_ to active_ does not move the object.
struct Transfer {
    std::uint64_t id = 0;
    CURL* easy = nullptr;
    HttpRequest req;
    std::shared_ptr<const HttpClientConfig> cfg;
    std::function<void(HttpResult)> done;

    std::string host;
    curl_slist* header_list = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {0};

    // The response being received (reset at each status line: redirects, 1xx).
    int status = 0;
    HttpHeaders headers;
    std::string body;
    bool headers_done = false;
    bool final_headers = false;
    std::size_t body_limit = kDefaultBodyLimit;
    std::size_t declared_limit = kDefaultBodyLimit;
    bool too_large = false;
    // Set when the announced length was the reason to stop; describe picks its message by it.
    std::optional<std::uint64_t> declared_length;

    // The easy handle must have left the multi handle before this runs, which run sees to. A
    // Transfer refused by prepare may have neither pointer set, hence the checks.
    ~Transfer() {
        if (header_list != nullptr) curl_slist_free_all(header_list);
        if (easy != nullptr) curl_easy_cleanup(easy);
    }

    bool follows_redirects() const { return cfg->max_redirects > 0; }

    // libcurl calls this for each complete header line. Returning total lets the transfer go on;
    // returning 0 aborts it, and describe then finds the reason in too_large.
    static size_t on_header(char* data, size_t size, size_t n, void* self) {
        auto* t = static_cast<Transfer*>(self);
        std::string_view line(data, size * n);
        std::size_t total = size * n;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        // A status line opens a new response, so what an earlier 1xx or redirect hop left behind
        // is dropped and the caller ends up with the last response alone.
        if (iequals_prefix(line, "http/")) {
            t->headers.clear();
            t->body.clear();
            t->headers_done = false;
            t->final_headers = false;
            auto sp = line.find(' ');
            // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives
            // 404, and a line without a space gives 0.
            t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
            return total;
        }
        if (line.empty()) {
            t->headers_done = true;
            bool interim = t->status >= 100 && t->status < 200;
            bool redirect = (t->status == 301 || t->status == 302 || t->status == 303 ||
                             t->status == 307 || t->status == 308) &&
                            t->headers.contains("location");
            // A redirect that libcurl will follow is not the end, so its length is not judged and
            // describe will not report its status. The same 302 is final when max_redirects is 0
            // or Location is absent, since the caller then receives it.
            t->final_headers = !interim && !(redirect && t->follows_redirects());
            // A HEAD response may announce the length of a body that is not sent, so the limit is
            // not applied to it.
            if (t->final_headers && t->req.method != HttpMethod::Head) {
                HttpResponse probe;
                probe.headers = t->headers;
                auto len = probe.content_length();
                // A length equal to the limit passes: with a limit of 1000, 1000 is accepted and
                // 1001 stops the transfer. Without a usable Content-Length, on_body alone enforces
                // a limit.
                if (len && *len > t->declared_limit) {
                    t->too_large = true;
                    t->declared_length = *len;
                    return 0;  // aborts the transfer before any of the body is read
                }
            }
            return total;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return total;  // folded or malformed: ignored
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        t->headers.add(std::string(name), std::string(value));
        return total;
    }

    // Body data arrives in pieces, so the sum is tested before each append and body cannot grow
    // beyond body_limit. With a limit of 1000 and 900 bytes held, a piece of 100 fits and one of
    // 101 aborts. When libcurl decompresses, the decoded bytes are counted, a size that
    // Content-Length does not reveal.
    static size_t on_body(char* data, size_t size, size_t n, void* self) {
        auto* t = static_cast<Transfer*>(self);
        std::size_t len = size * n;
        if (t->body.size() + len > t->body_limit) {
            t->too_large = true;
            return 0;
        }
        t->body.append(data, len);
        return len;
    }
};

HttpError make_error(HttpErrorKind kind, std::string message) {
    HttpError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

// A Transfer passes from start through incoming_ to active_ and is destroyed after its callback
// has run. Those callbacks run on the network thread with mu_ released, so one that blocks holds
// up the other transfers.
class CurlEngine final : public HttpTransport, public std::enable_shared_from_this<CurlEngine> {
public:
    CurlEngine() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        // Started last, in the constructor body: run uses multi_ at once, and the members with
        // default initialisers are complete by then.
        thread_ = std::thread([this] { run(); });
    }

    // The wake-up cuts short a poll that could otherwise last a second. The join must precede the
    // clean-up, since run still removes handles from multi_ while it winds down.
    ~CurlEngine() override {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        if (thread_.joinable()) thread_.join();
        curl_multi_cleanup(multi_);
    }

    void start(HttpRequest request, std::shared_ptr<const HttpClientConfig> config,
               std::function<void(HttpResult)> done) override {
        auto t = std::make_unique<Transfer>();
        t->req = std::move(request);
        t->cfg = std::move(config);
        t->done = std::move(done);
        // Set-up happens on the caller's thread. When it fails, done is called before start
        // returns, so a caller must not hold a lock that its callback also takes.
        if (auto failure = prepare(*t)) {
            trace_failure(*t, *failure);
            auto cb = std::move(t->done);
            cb(HttpResult(std::move(*failure)));
            return;
        }
        {
            std::lock_guard lock(mu_);
            t->id = ++next_id_;
            incoming_.push_back(std::move(t));
        }
        // libcurl remembers the wake-up: if it comes after run has taken its batch but before it
        // polls, the next curl_multi_poll returns at once.
        curl_multi_wakeup(multi_);
    }

private:
    // Checks the request and sets the easy handle up; a failure means nothing is sent.
    std::optional<HttpError> prepare(Transfer& t) {
        const HttpClientConfig& cfg = *t.cfg;
        const HttpRequest& req = t.req;

        CURLU* u = curl_url();
        CURLUcode uc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
        if (uc != CURLUE_OK) {
            curl_url_cleanup(u);
            return make_error(HttpErrorKind::InvalidRequest,
                              fmt::format("invalid URL: {}", curl_url_strerror(uc)));
        }
        char* scheme = nullptr;
        char* host = nullptr;
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(u, CURLUPART_HOST, &host, 0);
        std::string sch = scheme != nullptr ? scheme : "";
        t.host = host != nullptr ? host : "";
        curl_free(scheme);
        curl_free(host);
        curl_url_cleanup(u);
        // An IPv6 host comes with brackets: "[::1]" becomes "::1" for the messages.
        if (t.host.size() >= 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);

        if (sch != "http" && sch != "https") {
            return make_error(HttpErrorKind::SchemeRefused,
                              fmt::format("refused to send a request to {}: the scheme \"{}\" is not supported", t.host, sch));
        }
        if (cfg.https_only && sch != "https") {
            return make_error(HttpErrorKind::SchemeRefused,
                              fmt::format("refused to send a plain {} request to {}: this client speaks https only", sch, t.host));
        }
        for (const auto& h : req.headers) {
            if (!valid_header_name(h.name)) {
                return make_error(HttpErrorKind::InvalidRequest, "invalid header name in a request to " + t.host);
            }
            if (!valid_header_value(h.value)) {
                return make_error(HttpErrorKind::InvalidRequest,
                                  fmt::format("the header {} of a request to {} holds a line break", h.name, t.host));
            }
        }
        // Zero is refused because libcurl would read it as no time limit at all.
        if (req.timeout && req.timeout->count() <= 0) {
            return make_error(HttpErrorKind::InvalidRequest, "the time-out of a request to " + t.host + " must be positive");
        }

        t.body_limit = req.body_limit.value_or(cfg.body_limit);
        // Without its own setting the announced length is held to the effective body limit, so a
        // request that raises body_limit then raises both.
        t.declared_limit = req.declared_limit.value_or(t.body_limit);

        CURL* e = curl_easy_init();
        if (e == nullptr) return make_error(HttpErrorKind::Transfer, "could not start a request to " + t.host);
        t.easy = e;
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, cfg.https_only ? "https" : "http,https");
        // The scheme check above sees the first URL alone. With https_only set, a redirect to
        // plain http ends in CURLE_UNSUPPORTED_PROTOCOL, which describe reports as SchemeRefused.
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, cfg.https_only ? "https" : "http,https");
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        // Keeps a proxy's answer to CONNECT from on_header, which would take its status line for a
        // response of the server.
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

        if (!cfg.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, cfg.user_agent.c_str());
        auto timeout = req.timeout ? req.timeout : cfg.timeout;
        if (timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count()));
        if (cfg.connect_timeout) {
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cfg.connect_timeout->count()));
        }
        if (cfg.max_redirects > 0) {
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(cfg.max_redirects));
        }
        if (cfg.decompress) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");

        const auto& auth = req.basic_auth ? req.basic_auth : cfg.basic_auth;
        if (auth) {
            curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
            curl_easy_setopt(e, CURLOPT_USERNAME, auth->user.c_str());
            curl_easy_setopt(e, CURLOPT_PASSWORD, auth->password.c_str());
        }

        if (auto bundle = public_root_bundle(); !cfg.trusted_roots_pem && !bundle.empty()) {
            curl_easy_setopt(e, CURLOPT_CAINFO, bundle.c_str());
            curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        }
        if (cfg.trusted_roots_pem) {
            // The blob is not copied but points into the configuration's string; t.cfg keeps that
            // alive until ~Transfer has freed the handle.
            curl_blob blob{const_cast<char*>(cfg.trusted_roots_pem->data()), cfg.trusted_roots_pem->size(),
                           CURL_BLOB_NOCOPY};
            curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
            // Only the given roots: neither the public bundle nor the system folder.
            curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        }

        switch (req.method) {
            case HttpMethod::Get: curl_easy_setopt(e, CURLOPT_HTTPGET, 1L); break;
            case HttpMethod::Head: curl_easy_setopt(e, CURLOPT_NOBODY, 1L); break;
            case HttpMethod::Post: curl_easy_setopt(e, CURLOPT_POST, 1L); break;
            // Replaces the verb alone. libcurl copies the string, so a temporary is enough.
            default: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method_name(req.method)).c_str()); break;
        }
        // libcurl keeps the pointer, so t.req.body must not change while the transfer runs. The
        // explicit size lets a body contain NUL bytes. An empty Post sets both options as well,
        // since libcurl would otherwise ask its read callback for data.
        if (!req.body.empty() || req.method == HttpMethod::Post) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.req.body.data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.req.body.size()));
        }

        bool has_content_type = false;
        for (const auto& h : req.headers) {
            if (iequals_prefix(h.name, "content-type") && h.name.size() == 12) has_content_type = true;
            // curl drops "Name:" but sends "Name;" as a header with an empty value.
            std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
            t.header_list = curl_slist_append(t.header_list, line.c_str());
        }
        // No 100-continue round trip, and no form content type the caller did not ask for.
        t.header_list = curl_slist_append(t.header_list, "Expect:");
        if (!has_content_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
        return std::nullopt;
    }

    void run() {
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> batch;
            {
                std::lock_guard lock(mu_);
                // Tested before the batch is taken, so that at shutdown queued requests are still
                // in incoming_ and get their answer below.
                if (stopping_) break;
                batch.swap(incoming_);
            }
            for (auto& t : batch) {
                // The key is read first because the emplace moves from t. active_ owns the
                // Transfer before libcurl can call into it.
                CURL* e = t->easy;
                curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
                active_.emplace(e, std::move(t));
                curl_multi_add_handle(multi_, e);
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL* e = msg->easy_handle;
                CURLcode code = msg->data.result;
                // Handle and code are copied out beforehand, as libcurl's message is no longer
                // valid once the handle is removed.
                curl_multi_remove_handle(multi_, e);
                auto it = active_.find(e);
                if (it == active_.end()) continue;
                // Taken out of active_ before the callback; the Transfer and its handle are freed
                // at the end of this pass.
                std::unique_ptr<Transfer> t = std::move(it->second);
                active_.erase(it);
                finish(*t, code);
            }
            // Sleeps until a socket is ready, a libcurl timer is due, start or the destructor
            // wakes it, or a second has passed.
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        // Shutting down: the remaining transfers are answered, never dropped.
        for (auto& [e, t] : active_) {
            curl_multi_remove_handle(multi_, e);
            auto cb = std::move(t->done);
            cb(HttpResult(make_error(HttpErrorKind::Cancelled, "request to " + t->host + " was cancelled")));
        }
        active_.clear();
        for (auto& t : incoming_) {
            auto cb = std::move(t->done);
            cb(HttpResult(make_error(HttpErrorKind::Cancelled, "request to " + t->host + " was cancelled")));
        }
        incoming_.clear();
    }

    HttpError describe(const Transfer& t, CURLcode code) {
        const std::string& host = t.host;
        std::string detail = t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
        HttpError e;
        e.headers_received = t.final_headers;
        // A status is passed on for a final response alone: a connection lost while following a
        // 302 reports 0, not 302.
        e.status = t.final_headers ? t.status : 0;
        // Comes first because a transfer stopped by one of the callbacks carries a libcurl write
        // error, which would otherwise end up as a plain Transfer error.
        if (t.too_large) {
            e.kind = HttpErrorKind::BodyTooLarge;
            e.declared_length = t.declared_length;
            if (t.declared_length) {
                e.limit = t.declared_limit;
                e.message = fmt::format("response from {} announces {} bytes, over the {} byte limit",
                                        host, *t.declared_length, t.declared_limit);
            } else {
                e.limit = t.body_limit;
                e.message = fmt::format("response from {} is larger than the {} byte limit", host, t.body_limit);
            }
            return e;
        }
        switch (code) {
            case CURLE_OPERATION_TIMEDOUT: {
                e.kind = HttpErrorKind::Timeout;
                double connect_time = 0;
                curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME, &connect_time);
                auto total = t.req.timeout ? t.req.timeout : t.cfg->timeout;
                // A connect time of 0 means no connection was made, but the connect limit is
                // blamed just when it is the shorter one. With 5 s to connect and 30 s in all the
                // message names 5 s; with 30 s and 10 s it names 10 s.
                bool connect_phase = connect_time <= 0.0 && t.cfg->connect_timeout &&
                                     (!total || *t.cfg->connect_timeout < *total);
                if (connect_phase) {
                    e.message = fmt::format("connecting to {} timed out after {} s", host,
                                            seconds_text(*t.cfg->connect_timeout));
                } else if (total) {
                    e.message = fmt::format("request to {} timed out after {} s", host, seconds_text(*total));
                } else {
                    e.message = fmt::format("request to {} timed out", host);
                }
                return e;
            }
            case CURLE_COULDNT_RESOLVE_HOST:
                e.kind = HttpErrorKind::Resolve;
                e.message = fmt::format("could not resolve the host {}", host);
                return e;
            case CURLE_COULDNT_RESOLVE_PROXY:
                e.kind = HttpErrorKind::Resolve;
                e.message = fmt::format("could not resolve the proxy for {}", host);
                return e;
            case CURLE_COULDNT_CONNECT: {
                e.kind = HttpErrorKind::Connect;
                long os_errno = 0;
                curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
                e.message = os_errno != 0
                                ? fmt::format("could not connect to {}: {}", host, std::strerror(static_cast<int>(os_errno)))
                                : fmt::format("could not connect to {}", host);
                return e;
            }
            case CURLE_UNSUPPORTED_PROTOCOL:
                e.kind = HttpErrorKind::SchemeRefused;
                e.message = fmt::format("request to {} refused: {}", host, detail);
                return e;
            case CURLE_PEER_FAILED_VERIFICATION:
                e.kind = HttpErrorKind::Tls;
                e.message = fmt::format("the TLS certificate of {} is not trusted: {}", host, detail);
                return e;
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_ISSUER_ERROR:
            case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            case CURLE_SSL_INVALIDCERTSTATUS:
                e.kind = HttpErrorKind::Tls;
                e.message = fmt::format("TLS handshake with {} failed: {}", host, detail);
                return e;
            case CURLE_TOO_MANY_REDIRECTS:
                e.kind = HttpErrorKind::TooManyRedirects;
                e.message = fmt::format("request to {} was redirected more than {} times", host, t.cfg->max_redirects);
                return e;
            case CURLE_URL_MALFORMAT:
                e.kind = HttpErrorKind::InvalidRequest;
                e.message = fmt::format("invalid URL for {}: {}", host, detail);
                return e;
            default:
                e.kind = HttpErrorKind::Transfer;
                e.message = fmt::format("request to {} failed: {}", host, detail);
                return e;
        }
    }

    void finish(Transfer& t, CURLcode code) {
        auto cb = std::move(t.done);
        // An HTTP status such as 404 or 500 still counts as success here; HttpError is for
        // transfers that did not complete.
        if (code == CURLE_OK && !t.too_large) {
            HttpResponse r;
            long status = 0;
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
            r.status = static_cast<int>(status);
            char* url = nullptr;
            curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
            // The URL belongs to the easy handle, so final_url takes a copy; after redirects it is
            // the last hop's.
            r.final_url = url != nullptr ? url : t.req.url;
            r.headers = std::move(t.headers);
            r.body = std::move(t.body);
            trace_success(t, r);
            cb(HttpResult(std::move(r)));
            return;
        }
        HttpError e = describe(t, code);
        trace_failure(t, e);
        cb(HttpResult(std::move(e)));
    }

    // Works from the request and the configuration, not from the bytes sent, so a header marked
    // sensitive is replaced by name and Basic credentials show just as being present.
    static std::string trace_headers(const Transfer& t) {
        std::string out;
        if (!t.cfg->user_agent.empty()) out += fmt::format(" | User-Agent: {}", t.cfg->user_agent);
        for (const auto& h : t.req.headers) {
            out += fmt::format(" | {}: {}", h.name, h.sensitive ? std::string_view("<redacted>") : std::string_view(h.value));
        }
        if (t.req.basic_auth || t.cfg->basic_auth) out += " | Authorization: Basic <redacted>";
        return out;
    }

    static void trace_success(const Transfer& t, const HttpResponse& r) {
        if (!t.cfg->trace) return;
        log::info("net", "{} {} -> {} ({} bytes){}", method_name(t.req.method), loggable_url(t.req),
                  status_text(r.status), r.body.size(), trace_headers(t));
    }

    static void trace_failure(const Transfer& t, const HttpError& e) {
        if (!t.cfg->trace) return;
        log::info("net", "{} {} -> failed: {}{}", method_name(t.req.method), loggable_url(t.req), e.message,
                  trace_headers(t));
    }

    // multi_ and active_ belong to the network thread from its start to the join, except that
    // other threads may call curl_multi_wakeup on multi_.
    CURLM* multi_ = nullptr;
    std::thread thread_;
    // Guards stopping_, next_id_ and incoming_.
    std::mutex mu_;
    bool stopping_ = false;
    std::uint64_t next_id_ = 0;
    std::deque<std::unique_ptr<Transfer>> incoming_;
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
};

}  // namespace

// The first call starts the engine and its thread; later calls share it.
std::shared_ptr<HttpTransport> default_transport() {
    // Lives for the whole process: transfers may still be finishing while statics are destroyed.
    static auto* engine = new std::shared_ptr<CurlEngine>(std::make_shared<CurlEngine>());
    return *engine;
}

// Returns the previous path through the swap, so a test can put it back. Requests prepared earlier
// keep the bundle they were given.
std::string set_public_root_bundle_for_tests(std::string pem_file) {
    std::lock_guard lock(g_bundle_mutex);
    std::swap(g_public_bundle, pem_file);
    return pem_file;
}

}  // namespace vx::net
