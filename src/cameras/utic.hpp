// Korean road cameras from UTIC (the National Police Agency's urban traffic information centre),
// read with the user's UTIC key: a key-check page, the camera catalogue (an .xlsx workbook) and
// the public stream index behind UTIC's CCTV map, joined by camera id. Only cameras with a
// playable HLS stream are returned.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"

namespace vx::cameras {

namespace asio = boost::asio;

inline constexpr std::size_t kUticCatalogueCap = 8'388'608;
inline constexpr std::size_t kUticStreamIndexCap = 50'331'648;
inline constexpr std::size_t kUticKeyCheckCap = 1'048'576;

struct UticCatalogueEntry {
    std::string id, name, center;
    double x = 0, y = 0;  // longitude, latitude
};

// Camera id -> HLS URL.
using UticStreamIndex = std::unordered_map<std::string, std::string>;

// The stream index is public and the same for every key: one process-wide copy, reused for
// 1,799 whole seconds after it was stored.
class UticStreamIndexCache {
public:
    std::optional<UticStreamIndex> fresh(std::chrono::steady_clock::time_point now) const;
    void store(std::chrono::steady_clock::time_point now, UticStreamIndex index);

private:
    mutable std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> stored_;
    UticStreamIndex index_;
};
UticStreamIndexCache& utic_stream_index_cache();

struct UticAccess {
    std::string base_url;    // "https://{UTIC service host}" (a loopback stand-in's own base)
    std::string stream_base; // "https://{UTIC stream host}"
    std::shared_ptr<net::HttpTransport> transport;  // null: the shared engine
    UticStreamIndexCache* cache = nullptr;           // null: the process-wide one
    const Clock* clock = nullptr;                    // null: the system clock
};

Result<std::string> validate_utic_key(std::string_view key);
// The first header cell whose trimmed text equals the name, ASCII case ignored.
std::optional<std::size_t> find_header_column(const std::vector<std::string>& header, std::string_view name);
Result<std::vector<UticCatalogueEntry>> parse_utic_catalogue_xlsx(std::string_view workbook);
Result<UticStreamIndex> parse_utic_stream_index(std::string_view text, std::string_view stream_base);
boost::json::array join_utic_cameras(const std::vector<UticCatalogueEntry>& entries, const UticStreamIndex& index);

asio::awaitable<Result<boost::json::array>> fetch_utic_cctv(const UticAccess& access, std::string key);

}  // namespace vx::cameras
