/*
 * Decides whether a request may reach the shell, working on text views alone with no socket or
 * shared state. check_access tests host, target, origin and then secret, and the first failure
 * ends it. On success it splits the target into a path and a query, which query_param searches.
 * Both are views into the request's target, so that text must outlive the Decision.
 */
#include "shell/headless/access.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fmt/format.h>

namespace vx::shell::headless {

bool is_own_host(std::string_view host, std::uint16_t port) {
    // The match is exact: with port 8080, "localhost" without ":8080" is refused.
    const std::string p = fmt::format(":{}", port);
    return host == "127.0.0.1" + p || host == "localhost" + p;
}

bool is_own_origin(std::string_view origin, std::uint16_t port) {
    constexpr std::string_view scheme = "http://";
    return origin.starts_with(scheme) && is_own_host(origin.substr(scheme.size()), port);
}

bool same_secret(std::string_view a, std::string_view b) {
    // The sizes must agree first, since CRYPTO_memcmp reads a.size() bytes from both. An empty
    // token matches nothing.
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view access_name(Access a) {
    switch (a) {
        case Access::allowed: return "allowed";
        case Access::refused_host: return "host";
        case Access::refused_target: return "target";
        case Access::refused_origin: return "origin";
        case Access::refused_token: return "token";
    }
    return "?";
}

Decision check_access(const RequestFacts& f, std::string_view token, std::uint16_t port) {
    Decision d;
    if (f.host_count != 1 || !is_own_host(f.host, port)) return {Access::refused_host};
    std::string_view target = f.target;
    if (constexpr std::string_view scheme = "http://"; target.starts_with(scheme)) {
        // The absolute form is legal HTTP; it may only name ourselves, as the Host header does.
        const std::string_view rest = target.substr(scheme.size());
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos || !is_own_host(rest.substr(0, slash), port)) {
            return {Access::refused_target};
        }
        target = rest.substr(slash);
    }
    // Refuses forms such as "*", and guarantees the leading slash that substr(1) skips below.
    if (!target.starts_with('/')) return {Access::refused_target};
    if (f.origin && !is_own_origin(*f.origin, port)) return {Access::refused_origin};

    // The fragment goes before the query is sought, so a '?' inside it is not taken for one.
    // "/abc/ws?window=main#x" leaves "/abc/ws" and "window=main".
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    if (auto q = target.find('?'); q != std::string_view::npos) {
        d.query = target.substr(q + 1);
        target = target.substr(0, q);
    }
    const std::string_view rest = target.substr(1);
    const auto slash = rest.find('/');
    // Without a second slash, all of rest is compared, so "/abc" can pass with an empty path.
    if (!same_secret(rest.substr(0, slash), token)) return {Access::refused_token};
    d.access = Access::allowed;
    d.path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    return d;
}

std::optional<std::string_view> query_param(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // Advances before the name test, or a mismatch would loop forever.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) != name) continue;
        // The first match wins; a bare "window" yields an empty value, not nullopt.
        return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    }
    return std::nullopt;
}

std::optional<std::string> make_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
    std::string out;
    out.reserve(64);
    // Two digits keep leading zeros: byte 10 becomes "0a".
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

}  // namespace vx::shell::headless
