/*
 * Obtains and renews the gateway's bearer token and sends authenticated JSON requests with it. The
 * run loop calls refresh, which stores the token with its expiry or reports a failure, and
 * next_wait sets the pause before the next call. The token and expiry are shared under a mutex
 * that is not held while a request is in flight. gateway_request reads the token through
 * GatewayAccess and starts no refresh itself; its failures are returned to the caller and not
 * reported to the connectivity record.
 */
#include "online/gateway.hpp"

#include <boost/json.hpp>

#include <algorithm>

#include "base/json.hpp"
#include "base/log.hpp"
#include "net/endpoints.hpp"
#include "net/gateway_client.hpp"
#include "shell/asset_request.hpp"

namespace vx::online {
namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kSessionTimeout = 20s;
constexpr auto kRetryAfterFailure = 30s;
constexpr auto kLongestRenewal = 300s;
// The lower bound keeps a very short lifetime from turning the renewal loop into a rapid stream of
// requests.
constexpr auto kShortestRenewal = 30s;
// A session answer is a token and a lifetime: a few hundred bytes. The token goes into every
// gateway request's Authorization header, so it must be short and of visible ASCII only.
constexpr std::size_t kMaxSessionAnswer = 64 * 1024;
constexpr std::size_t kMaxTokenLength = 4096;

// Spaces, control characters and DEL are refused, so a token cannot break or split the header
// line. Bytes from 0x80 up fail whether char is signed or not.
bool usable_token(std::string_view t) {
    return !t.empty() && t.size() <= kMaxTokenLength &&
           std::all_of(t.begin(), t.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

std::string gateway_base_url() { return net::endpoint("vantorix_gateway") + "/v1"; }

// The record and the clock are held by reference and must outlive the session. The base URL is a
// function, called anew for each session request.
GatewaySession::GatewaySession(Connectivity& record, const Clock& clock, GatewayClientFactory client,
                               std::function<std::string()> base_url)
    : record_(record), clock_(clock), client_(std::move(client)), base_url_(std::move(base_url)) {}

std::optional<std::string> GatewaySession::token() const {
    std::lock_guard lock(mutex_);
    // The token counts as expired from the very millisecond of its expiry. It stays stored but is
    // no longer handed out.
    if (!token_ || clock_.unix_ms() >= expires_ms_) return std::nullopt;
    return token_;
}

asio::awaitable<std::optional<std::chrono::seconds>> GatewaySession::refresh(shell::AppHandle& app) {
    auto client = client_(kSessionTimeout);
    if (!client) {
        // No request was made, so a stored token is kept until it expires.
        record_.report_gateway_failure(app);
        co_return std::nullopt;
    }
    auto res = co_await client->send(
        net::HttpRequest::post(base_url_() + "/session", "{}", "application/json").with_body_limit(kMaxSessionAnswer));
    std::optional<std::string> token;
    std::int64_t lifetime = 0;
    if (res.ok() && res.response().success()) {
        auto doc = json::parse(shell::utf8_lossy(res.response().body));
        if (doc && doc->is_object()) {
            const auto& o = doc->as_object();
            if (auto* t = o.if_contains("token"); t && t->is_string()) {
                if (usable_token(t->as_string())) token = std::string(t->as_string());
                else log::info("net", "the gateway's session answer holds no usable token ({} bytes) - refused", t->as_string().size());
            }
            // Only an integer counts: a missing, fractional or text value leaves the lifetime at
            // 0, and the answer is refused below even if its token is good.
            if (auto* e = o.if_contains("expiresIn"); e && e->is_int64()) lifetime = e->as_int64();
            if (auto* e = o.if_contains("expiresIn"); e && e->is_uint64()) lifetime = static_cast<std::int64_t>(e->as_uint64());
        }
    }
    // Both parts are required. An answer with an error status lands here too, because its body is
    // not read and no token was set.
    if (!token || lifetime <= 0) {
        // A refusal ends the session, and so does an answer past its size; a network failure
        // leaves a token that has not expired.
        if (res.ok() || res.error().kind == net::HttpErrorKind::BodyTooLarge) {
            // The lock covers just the reset and is released before the report, which may emit an
            // event to the page.
            std::lock_guard lock(mutex_);
            token_.reset();
        }
        record_.report_gateway_failure(app);
        co_return std::nullopt;
    }
    {
        std::lock_guard lock(mutex_);
        // Stored before the success is reported, so whoever reacts to the "online" event already
        // finds the new token.
        token_ = std::move(token);
        expires_ms_ = clock_.unix_ms() + lifetime * 1000;
    }
    record_.report_gateway_ok(app);
    co_return std::chrono::seconds(lifetime);
}

std::chrono::seconds GatewaySession::next_wait(std::optional<std::chrono::seconds> lifetime) {
    if (!lifetime) return kRetryAfterFailure;
    // A lifetime of 200 s gives a wait of 150 s; one of 3600 s gives 2700 s, which is cut to 300
    // s.
    return std::clamp<std::chrono::seconds>(*lifetime * 3 / 4, kShortestRenewal, kLongestRenewal);
}

asio::awaitable<void> GatewaySession::run(shell::AppHandle& app,
                                          std::function<asio::awaitable<void>(std::chrono::seconds)> sleep) {
    for (;;) {
        // Success and failure both lead to another turn; next_wait receives no lifetime after a
        // failure and answers 30 s.
        auto lifetime = co_await refresh(app);
        co_await sleep(next_wait(lifetime));
    }
}

GatewaySession& gateway_session() {
    // Calling connectivity() here completes the record before the session, so at process exit the
    // session is destroyed first and its reference stays valid.
    static GatewaySession session(connectivity(), system_clock(),
                                  [](std::chrono::nanoseconds t) { return net::build_gateway_client(t); },
                                  [] { return gateway_base_url(); });
    return session;
}

std::optional<std::string> gateway_session_token() { return gateway_session().token(); }

// The lifetime is dropped because the outcome reaches the connectivity record inside refresh. The
// keeper's own wait is not shortened or restarted.
asio::awaitable<void> recheck_gateway_session(shell::AppHandle& app) { (void)co_await gateway_session().refresh(app); }

GatewayAccess default_gateway_access() {
    return {[] { return gateway_session_token(); },
            [](std::chrono::nanoseconds t) { return net::build_gateway_client(t); }, gateway_base_url()};
}

asio::awaitable<Result<bj::value>> gateway_request(std::string_view method, std::string path,
                                                    std::optional<bj::value> body, const GatewayAccess& access) {
    auto token = access.token();
    // Checked before anything is built or sent, so without a session no request goes out.
    if (!token) co_return err("no gateway session");
    auto client = access.client(25s);
    if (!client) co_return err(client.error());
    net::HttpRequest req = net::HttpRequest::get(access.base_url + path);
    // The comparison is exact: "post" in lower case would stay a GET.
    if (method == "POST") req.method = net::HttpMethod::Post;
    req.bearer(*token);
    if (body) {
        req.header("Content-Type", "application/json");
        req.body = json::to_text(*body);
    }
    auto res = co_await client->send(std::move(req));
    if (!res.ok()) {
        // A failure after the headers came is one while reading the body: no prefix.
        if (res.error().headers_received) co_return err(res.error().message);
        co_return err("network: " + res.error().message);
    }
    const auto& r = res.response();
    // Stays null when the body is empty or not JSON, which is still a success for a 2xx status.
    bj::value parsed = nullptr;
    if (auto doc = json::parse(shell::utf8_lossy(r.body))) parsed = std::move(*doc);
    if (r.success()) co_return parsed;
    if (parsed.is_object()) {
        // The gateway's own sentence wins over the status: a 409 with {"error": "taken"} gives
        // "taken", while a 502 with an HTML page falls through to the status text.
        if (auto* e = parsed.as_object().if_contains("error"); e && e->is_string()) co_return err(std::string(e->as_string()));
    }
    co_return err("gateway HTTP " + net::status_text(r.status));
}

}  // namespace vx::online
