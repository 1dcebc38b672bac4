// get_firms_fires: the world's satellite fire detections of one FIRMS sensor source over the last
// days, read from the FIRMS area API's CSV into a GeoJSON FeatureCollection and kept ten minutes.
// The user's map key travels in the URL path, where the HTTP client's redaction (query, headers)
// does not reach: the URL is never logged, and any text that leaves this file shows "<key>".
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"

namespace vx::weather {

inline constexpr std::string_view kDefaultFiresSource = "VIIRS_SNPP_NRT";
inline constexpr std::size_t kMaxFireRows = 1'000'000;

// The reply of one CSV answer (header line first); rows without usable coordinates are skipped.
Result<std::string> fires_from_csv(std::string_view csv, std::size_t max_rows = kMaxFireRows);

// "{first 8 bytes of the trimmed key}|{source}|{days}", the prefix cut on a character boundary.
std::string fires_cache_key(std::string_view trimmed_key, std::string_view source, std::uint32_t days);
// 1..10; absent and 0 give 1.
std::uint32_t clamp_fire_days(std::optional<std::uint32_t> days);
// "/api/area/csv/{key}/{source}/world/{days}", key and source each percent-encoded as one segment.
std::string fires_path(std::string_view trimmed_key, std::string_view source, std::uint32_t days);

// The single process-wide entry: an answer is served while its key matches and its age in whole
// seconds is at most 599. A store replaces whatever the entry held.
class FiresCache {
public:
    std::optional<std::string> find(const std::string& key, std::chrono::steady_clock::time_point now);
    void store(std::string key, std::string text, std::chrono::steady_clock::time_point now);

private:
    std::mutex mutex_;
    std::string key_;
    std::optional<std::string> text_;
    std::chrono::steady_clock::time_point stored_{};
};

struct FiresEnv {
    Clock* clock = nullptr;                         // the system clock
    std::shared_ptr<net::HttpTransport> transport;  // the shared engine
    std::string base_url;                           // endpoints table: nasa_firms
    FiresCache* cache = nullptr;                    // the process-wide entry
    std::chrono::milliseconds timeout{std::chrono::seconds(90)};
    std::size_t body_limit = 256u << 20;
};

boost::asio::awaitable<Result<std::string>> get_firms_fires(std::string map_key, std::optional<std::string> source,
                                                            std::optional<std::uint32_t> days, FiresEnv env);

}  // namespace vx::weather
