// Who may talk to the headless shell: requests from the loopback origin that carry the per-launch
// token, in the query (first page load) or in the cookie that the first answer sets.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vx::shell::headless {

inline constexpr std::string_view kTokenCookie = "vantorix_token";

struct RequestFacts {
    std::string_view host;                   // the Host header
    std::optional<std::string_view> origin;  // the Origin header, when sent
    std::optional<std::string_view> query_token;
    std::optional<std::string_view> cookie_token;
};

enum class Access {
    allowed,               // by the cookie
    allowed_by_query,      // by ?token=: the answer sets the cookie
    refused_host,          // not addressed to our loopback host and port (DNS rebinding)
    refused_origin,        // sent by a page of another origin
    refused_token,         // no token or a wrong one
};

bool is_allowed(Access a);
Access check_access(const RequestFacts& facts, std::string_view token, std::uint16_t port);

// "127.0.0.1:<port>" or "localhost:<port>".
bool is_own_host(std::string_view host, std::uint16_t port);
// "http://127.0.0.1:<port>" or "http://localhost:<port>".
bool is_own_origin(std::string_view origin, std::uint16_t port);
// Compares in time independent of where the texts differ.
bool same_secret(std::string_view a, std::string_view b);

// The raw value of a query parameter ("a=1&token=x" -> "x"), without percent-decoding.
std::optional<std::string_view> query_param(std::string_view query, std::string_view name);
// The value of one cookie in a Cookie header ("a=1; vantorix_token=x").
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

// A random per-launch token: 32 bytes from the system's generator as 64 hex digits.
std::optional<std::string> make_token();

}  // namespace vx::shell::headless
