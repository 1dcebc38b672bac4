// The vendor gateway as the camera commands see it: where the bearer token, the client and the
// base URL come from, the wait for a session, one authenticated GET, the single retry after 401,
// and the turning of an answer into a JSON document or one error text.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "net/http_client.hpp"

namespace vx::cameras {

namespace asio = boost::asio;

// What the camera commands need of the gateway session. The composition root fills it with the
// process-wide session; tests with a loopback gateway and a sleep that does not wait.
struct CameraGateway {
    std::function<std::optional<std::string>()> token;
    std::function<Result<net::HttpClient>(std::chrono::nanoseconds)> client;
    std::function<std::string()> base_url;  // "https://{host}/v1"
    std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

// A timer sleep on the calling coroutine's executor.
asio::awaitable<void> timer_sleep(std::chrono::milliseconds d);

// Lists and frames are refused past these sizes.
inline constexpr std::size_t kListBodyLimit = 64u * 1024u * 1024u;
inline constexpr std::size_t kFrameBodyLimit = 16u * 1024u * 1024u;

// The per-command texts.
struct FetchTexts {
    std::string_view path;            // under the base URL
    std::string_view no_session;      // no token after the wait
    std::string_view bad_json;        // prefix of "{}: {parser's message}" for a 200 body
    std::string_view refused;         // prefix of "{}: {inner}" for another status
};
extern const FetchTexts kCatalogTexts;
extern const FetchTexts kRoadcamTexts;

// Which step of a fetch failed.
enum class FetchStep { NoSession, Client, Transport, Body, BadJson, Status };

struct FetchFailure {
    std::string text;
    FetchStep step = FetchStep::Transport;
    int status = 0;  // Status: the final status code
};

struct GatewayAnswer {
    int status = 0;
    std::string body;  // UTF-8, invalid sequences replaced
};

// Up to 40 asks of the token, 500 ms apart (the sleep after the last ask is taken too).
asio::awaitable<std::optional<std::string>> wait_for_gateway_session(const CameraGateway& gw);

// One GET with the bearer token; the status is not looked at. Errors: "fetch: {}", "body: {}".
asio::awaitable<Result<GatewayAnswer>> gateway_get(const std::string& token, const std::string& url,
                                                   const net::HttpClient& client);

// The whole procedure for one command: session, client (30 s), GET, one retry after a 401 when
// the session then holds a token, and the document of a 200 answer.
using FetchOutcome = std::variant<boost::json::value, FetchFailure>;
asio::awaitable<FetchOutcome> camera_gateway_fetch(const CameraGateway& gw, const FetchTexts& texts);

// The inner text of a refusal: the body's string `error`, else "gateway HTTP {code}".
std::string refusal_text(int status, std::string_view body);

}  // namespace vx::cameras
