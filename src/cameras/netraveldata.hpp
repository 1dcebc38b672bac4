// North East England road cameras from the netraveldata UTMC open-data service, read with the
// user's own account: the static feed (positions, names) and the dynamic feed (current images).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/http_client.hpp"

namespace vx::cameras {

namespace asio = boost::asio;

inline constexpr std::size_t kNetravelBodyCap = 5'242'880;

// "https://{host}" of the service (from the endpoints table).
struct NetravelAccess {
    std::string base_url;
    std::shared_ptr<net::HttpTransport> transport;  // null: the shared engine
};

// The static feed as a JSON array of cameras {id, lat, lon, name, description, imageUrl,
// refreshSec}; the error texts name what failed.
Result<boost::json::array> parse_netraveldata_static(std::string_view body, std::string_view base_url);
// Camera id -> current image URL as written; an unusable body gives an empty table.
std::map<std::string, std::string> merge_netraveldata_dynamic(std::string_view body, std::string_view base_url);

asio::awaitable<Result<boost::json::array>> fetch_netraveldata_cctv(const NetravelAccess& access, std::string user,
                                                                    std::string pass);

}  // namespace vx::cameras
