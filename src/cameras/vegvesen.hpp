// Norwegian road cameras from Statens vegvesen's DATEX II CCTV site table, read with the user's
// DATEX II account: one GET (up to three attempts after quick transport failures), one forward
// pass of the XML with the pull reader, the sites whose still image lies on the camera-image host.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"

namespace vx::cameras {

namespace asio = boost::asio;

inline constexpr std::size_t kVegvesenBodyCap = 67'108'864;

// Where camera URLs must lie: https on a host (a loopback stand-in: its own scheme and port too).
struct UrlOrigin {
    std::string scheme = "https", host;
    std::optional<int> port;
    static UrlOrigin of(std::string_view base_url);
};

struct VegvesenAccess {
    std::string base_url;  // "https://{DATEX II server host}"
    UrlOrigin images;      // the still-image host
    UrlOrigin video;       // the public camera host
    std::shared_ptr<net::HttpTransport> transport;  // null: the shared engine
    std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;  // null: a timer
    const Clock* clock = nullptr;  // null: the system clock (attempt durations)
};

bool is_https_url_on_host(std::string_view url, const UrlOrigin& origin);
// A "0" before every run of exactly three digits that begins with 1 to 5 (port 443 -> 0443).
std::string neutralise_status_like_numbers(std::string_view text);
std::optional<std::string> vegvesen_status_error(int status);
// "1.53s", "200ms", "5µs", "12ns".
std::string duration_text(std::chrono::nanoseconds d);

Result<boost::json::array> parse_vegvesen_site_table(std::string_view xml, const UrlOrigin& images, const UrlOrigin& video);

asio::awaitable<Result<boost::json::array>> fetch_vegvesen_cctv(const VegvesenAccess& access, std::string user,
                                                                std::string pass);

}  // namespace vx::cameras
