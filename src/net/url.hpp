// Absolute URLs taken apart before a request goes out, so that a check can look at the scheme,
// host, port and user-info the transfer would use (libcurl's own parser, the one the transfer
// itself applies).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vx::net {

struct ParsedUrl {
    std::string scheme;  // lower case
    std::string host;    // as written (IPv6 without brackets)
    int port = 0;        // the explicit port, else the scheme's default (0 when it has none)
    bool explicit_port = false;
    bool has_user_info = false;
};

// Errors: the parser's description of the fault ("Bad scheme", "Malformed input to a URL
// function", ...).
Result<ParsedUrl> parse_url(std::string_view text);

// ASCII letters folded, nothing else normalised.
bool same_host(std::string_view a, std::string_view b);

}  // namespace vx::net
