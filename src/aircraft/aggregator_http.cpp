/*
 * Builds status text from the HTTP client's phrase lookup; an empty phrase would otherwise leave a
 * trailing space.
 */
#include "aircraft/aggregator_http.hpp"

#include <fmt/format.h>

#include "net/http_client.hpp"

namespace vx::aircraft {

std::string status_line(int status) {
    const std::string_view phrase = net::reason_phrase(status);
    if (phrase.empty()) return fmt::format("{}", status);
    return fmt::format("{} {}", status, phrase);
}

}  // namespace vx::aircraft
