// What the aircraft look-ups need from outside: the services' base URLs, the hosts whose photos
// may be shown, the clock their caches run on, and (for tests) the HTTP transport.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"

namespace vx::lookups {

// Replies of the registries and the encyclopedia are small; more than this is refused.
inline constexpr std::size_t kLookupBodyLimit = 4u * 1024u * 1024u;
inline constexpr std::chrono::seconds kLookupTimeout{8};
inline constexpr std::string_view kLookupUserAgent = "vantorix/0.1";
inline constexpr std::string_view kWikipediaUserAgent = "vantorix/0.1 (brelkin)";

struct LookupEnv {
    std::string adsbdb, hexdb, wikipedia;  // base URLs
    // Base URLs of the hosts whose images the look-up hands to the page (the registry's photo
    // host, the encyclopedia's image host).
    std::vector<std::string> photo_hosts;
    const Clock* clock = &system_clock();
    std::shared_ptr<net::HttpTransport> transport;  // none: the shared engine
    std::chrono::milliseconds timeout = kLookupTimeout;

    static LookupEnv from_table();
    Result<net::HttpClient> client(std::string_view user_agent) const;
    // Whether an image address lies on one of the photo hosts (same scheme, host and port).
    bool allowed_photo(std::string_view url) const;
};

// One URL path segment: every byte but ASCII letters, digits, "-" and "_" percent-encoded, so
// that "/", "?", "#" and "." cannot change the path.
std::string path_segment(std::string_view s);

// The body of a GET answered with a success status; nothing when the exchange failed or the
// status was another.
boost::asio::awaitable<std::optional<std::string>> get_body(const net::HttpClient& client, std::string url);

// A reply's member: the value, or `null` when there is none.
boost::json::value or_null(const std::optional<std::string>& s);
boost::json::value or_null(const std::optional<double>& d);

}  // namespace vx::lookups
