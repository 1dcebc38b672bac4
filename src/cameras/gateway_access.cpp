/*
 * Fetches a JSON document from the gateway for a command described by a FetchTexts.
 * camera_gateway_fetch drives the rest: it waits for a token, builds a client, sends the GET,
 * retries once after a 401, and turns the result into a document or a FetchFailure. The error
 * prefixes written by gateway_get are read back there to tell which step failed, so the two must
 * change together.
 */
#include "cameras/gateway_access.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "base/json.hpp"
#include "net/gateway_client.hpp"
#include "shell/asset_request.hpp"

namespace vx::cameras {

namespace bj = boost::json;
using namespace std::chrono_literals;

const FetchTexts kCatalogTexts{"/catalog", "no gateway session (offline?) \u2014 using bundled catalog", "catalog json",
                               "catalog"};
const FetchTexts kRoadcamTexts{"/roadcams", "no gateway session (offline?) \u2014 road cameras unavailable",
                               "roadcams json", "roadcams"};

namespace {
// With the pause below, 40 asks of 500 ms mean that a fetch without a session gives up after about
// 20 seconds.
constexpr int kSessionAsks = 40;
constexpr auto kSessionPause = 500ms;
constexpr auto kRetryPause = 3000ms;
constexpr auto kListTimeout = 30s;
}  // namespace

asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
    // The timer sits in the coroutine frame, so it stays alive while suspended. With use_awaitable
    // a cancelled wait throws instead of returning.
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<std::optional<std::string>> wait_for_gateway_session(const CameraGateway& gw) {
    for (int ask = 0; ask < kSessionAsks; ++ask) {
        // Asked before sleeping, so an existing session costs no delay.
        if (auto t = gw.token()) co_return t;
        co_await gw.sleep(kSessionPause);
    }
    co_return std::nullopt;
}

asio::awaitable<Result<GatewayAnswer>> gateway_get(const std::string& token, const std::string& url,
                                                   const net::HttpClient& client) {
    auto req = net::HttpRequest::get(url);
    req.bearer(token);
    req.with_body_limit(kListBodyLimit);
    // The client carries the product's User-Agent, so the header goes out once.
    if (client.config().user_agent != net::product_user_agent()) req.header("User-Agent", net::product_user_agent());
    auto res = co_await client.send(std::move(req));
    if (!res.ok()) {
        // "body: " marks a failure after the headers arrived; camera_gateway_fetch tests for
        // exactly this prefix.
        if (res.error().headers_received) co_return err("body: " + res.error().message);
        co_return err("fetch: " + res.error().message);
    }
    co_return GatewayAnswer{res.response().status, shell::utf8_lossy(res.response().body)};
}

std::string refusal_text(int status, std::string_view body) {
    // A body that is not JSON, not an object, or has no string `error` falls through to the
    // status. {"error":"expired"} gives "expired", while an HTML page sent with 502 gives "gateway
    // HTTP 502".
    if (auto doc = json::parse(body); doc && doc->is_object()) {
        if (auto* e = doc->as_object().if_contains("error"); e && e->is_string()) return std::string(e->as_string());
    }
    return "gateway HTTP " + std::to_string(status);
}

asio::awaitable<FetchOutcome> camera_gateway_fetch(const CameraGateway& gw, const FetchTexts& texts) {
    auto token = co_await wait_for_gateway_session(gw);
    if (!token) co_return FetchFailure{std::string(texts.no_session), FetchStep::NoSession};
    auto client = gw.client(kListTimeout);
    if (!client) co_return FetchFailure{"client: " + client.error(), FetchStep::Client};
    // Plain concatenation: the path brings its own leading slash, so ".../v1" and "/catalog" give
    // ".../v1/catalog".
    const std::string url = gw.base_url() + std::string(texts.path);
    auto answer = co_await gateway_get(*token, url, *client);
    if (answer && answer->status == 401) {
        co_await gw.sleep(kRetryPause);
        // The token is read afresh because the session may have replaced it during the pause. If
        // there is none now, the first 401 stands and is reported below as a Status failure;
        // otherwise the second answer replaces the first, even if it is a transport error.
        if (auto again = gw.token()) answer = co_await gateway_get(*again, url, *client);
    }
    if (!answer) {
        const bool body = answer.error().starts_with("body: ");
        co_return FetchFailure{answer.error(), body ? FetchStep::Body : FetchStep::Transport};
    }
    if (answer->status == 200) {
        auto doc = json::parse(answer->body);
        if (!doc) co_return FetchFailure{std::string(texts.bad_json) + ": " + doc.error(), FetchStep::BadJson, 200};
        co_return std::move(*doc);
    }
    // Any status but 200 ends here, other 2xx codes included, as does a second 401.
    co_return FetchFailure{std::string(texts.refused) + ": " + refusal_text(answer->status, answer->body), FetchStep::Status,
                           answer->status};
}

}  // namespace vx::cameras
