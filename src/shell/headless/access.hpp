// Who may talk to the headless shell: requests addressed to our loopback host whose path begins
// with the per-launch secret ("/<token>/..."). A path is the one credential that no other port of
// 127.0.0.1 ever receives from the browser; cookies ignore ports and would reach every local service.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vx::shell::headless {

struct RequestFacts {
    std::string_view target;                 // the request target as sent
    std::size_t host_count = 1;              // how many Host headers the request carries
    std::string_view host;                   // the Host header
    std::optional<std::string_view> origin;  // the Origin header, when sent
};

enum class Access {
    allowed,
    refused_host,    // no, several or a foreign Host (DNS rebinding, smuggling past a proxy)
    refused_target,  // not "/path", or an absolute URL naming another host
    refused_origin,  // sent by a page of another origin
    refused_token,   // the path does not begin with the secret
};

struct Decision {
    Access access = Access::refused_token;
    // Below the secret prefix, when allowed: "/index.html", "/ws"; empty for "/<token>" alone.
    std::string_view path;
    std::string_view query;
};

Decision check_access(const RequestFacts& facts, std::string_view token, std::uint16_t port);
std::string_view access_name(Access a);

// "127.0.0.1:<port>" or "localhost:<port>".
bool is_own_host(std::string_view host, std::uint16_t port);
// "http://127.0.0.1:<port>" or "http://localhost:<port>".
bool is_own_origin(std::string_view origin, std::uint16_t port);
// Compares in time independent of where the texts differ.
bool same_secret(std::string_view a, std::string_view b);

// The raw value of a query parameter ("a=1&window=x" -> "x"), without percent-decoding.
std::optional<std::string_view> query_param(std::string_view query, std::string_view name);

// A random per-launch token: 32 bytes from the system's generator as 64 hex digits.
std::optional<std::string> make_token();

}  // namespace vx::shell::headless
