#include "shell/headless/access.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fmt/format.h>

namespace vx::shell::headless {

bool is_allowed(Access a) { return a == Access::allowed || a == Access::allowed_by_query; }

bool is_own_host(std::string_view host, std::uint16_t port) {
    const std::string p = fmt::format(":{}", port);
    return host == "127.0.0.1" + p || host == "localhost" + p;
}

bool is_own_origin(std::string_view origin, std::uint16_t port) {
    constexpr std::string_view scheme = "http://";
    return origin.starts_with(scheme) && is_own_host(origin.substr(scheme.size()), port);
}

bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Access check_access(const RequestFacts& f, std::string_view token, std::uint16_t port) {
    if (!is_own_host(f.host, port)) return Access::refused_host;
    if (f.origin && !is_own_origin(*f.origin, port)) return Access::refused_origin;
    if (f.query_token && same_secret(*f.query_token, token)) return Access::allowed_by_query;
    if (f.cookie_token && same_secret(*f.cookie_token, token)) return Access::allowed;
    return Access::refused_token;
}

std::optional<std::string_view> query_param(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) != name) continue;
        return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    }
    return std::nullopt;
}

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const auto semi = header.find(';');
        std::string_view pair = header.substr(0, semi);
        header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
        return pair.substr(eq + 1);
    }
    return std::nullopt;
}

std::optional<std::string> make_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

}  // namespace vx::shell::headless
