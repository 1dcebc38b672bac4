// The vendor gateway: the session that holds its bearer token (and reports every one of its own
// calls to the connectivity monitor), and the one authenticated request routine that the
// community commands use.
//
// Session protocol (the least its users need): POST {base}/session with the body {} answers 200
// with {"token": "...", "expiresIn": seconds}. The session asks at start, renews at three
// quarters of the lifetime (at most every 5 minutes, so a gateway that disappears is noticed),
// retries every 30 s after a failure, and asks once more whenever the monitor calls
// recheck_gateway_session.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"
#include "online/connectivity.hpp"
#include "shell/shell.hpp"

namespace vx::online {

using GatewayClientFactory = std::function<Result<net::HttpClient>(std::chrono::nanoseconds)>;

// "https://" + the gateway host + "/v1" (from the endpoints table).
std::string gateway_base_url();

class GatewaySession {
public:
    GatewaySession(Connectivity& record, const Clock& clock, GatewayClientFactory client,
                   std::function<std::string()> base_url);

    // The current token, or none when there is none or it has expired. Never waits.
    std::optional<std::string> token() const;

    // One session call, reported to the monitor. The answer: the token's lifetime, or none.
    asio::awaitable<std::optional<std::chrono::seconds>> refresh(shell::AppHandle& app);

    // The keeper: refresh, wait, refresh again, until the process ends.
    asio::awaitable<void> run(shell::AppHandle& app,
                              std::function<asio::awaitable<void>(std::chrono::seconds)> sleep);

    // How long the keeper waits after a refresh with this outcome.
    static std::chrono::seconds next_wait(std::optional<std::chrono::seconds> lifetime);

private:
    Connectivity& record_;
    const Clock& clock_;
    GatewayClientFactory client_;
    std::function<std::string()> base_url_;
    mutable std::mutex mutex_;
    std::optional<std::string> token_;
    std::int64_t expires_ms_ = 0;
};

// The process-wide session against the configured gateway and the process-wide record.
GatewaySession& gateway_session();
std::optional<std::string> gateway_session_token();
asio::awaitable<void> recheck_gateway_session(shell::AppHandle& app);

// Where gateway_request takes its token, client and base URL from.
struct GatewayAccess {
    std::function<std::optional<std::string>()> token;
    GatewayClientFactory client;
    std::string base_url;
};
GatewayAccess default_gateway_access();

// One authenticated request: POST when method is exactly "POST", else GET; the body, when given,
// as JSON. The reply: the parsed JSON (null for an empty or non-JSON 2xx body) or one error text
// ("no gateway session", the builder's text, "network: {}", the gateway's own `error` sentence,
// "gateway HTTP {code} {reason}").
asio::awaitable<Result<boost::json::value>> gateway_request(std::string_view method, std::string path,
                                                             std::optional<boost::json::value> body,
                                                             const GatewayAccess& access);

}  // namespace vx::online
