// get_satellite_info: one satellite's CelesTrak SATCAT record, its codes turned into labels,
// remembered per catalogue number for 7 days (a "not found" for 12 hours).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value_from.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.hpp"
#include "net/http_client.hpp"

namespace vx::satellites {

struct SatcatInfo {
    std::optional<std::string> object_type;
    std::optional<std::string> country;
    std::optional<std::string> launch_date;
    std::optional<std::string> launch_site;
    std::optional<std::string> decay_date;
    std::optional<std::string> rcs_size;
    std::optional<std::string> status;

    bool operator==(const SatcatInfo&) const = default;
};

// All seven members, in this order, each a string or null.
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const SatcatInfo& s);

// Trimmed, leading zeros removed; none unless only ASCII digits remain.
std::optional<std::string> normalise_norad(std::string_view norad);

// The record of a SATCAT answer, or none ("not found") when the body is not a non-empty JSON
// array or its first record has no object type, owner or launch date.
std::optional<SatcatInfo> satcat_info_from_body(std::string_view body);

inline constexpr std::chrono::seconds kSatcatFoundLifetime{604800};
inline constexpr std::chrono::seconds kSatcatMissingLifetime{43200};

class SatcatCache {
public:
    struct Hit {
        std::optional<SatcatInfo> info;
    };
    // An entry younger than its lifetime (whole seconds).
    std::optional<Hit> find(const std::string& key, std::chrono::steady_clock::time_point now);
    void store(const std::string& key, std::optional<SatcatInfo> info, std::chrono::steady_clock::time_point now);

private:
    struct Entry {
        std::optional<SatcatInfo> info;
        std::chrono::steady_clock::time_point fetched;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

struct SatcatEnv {
    Clock* clock = nullptr;                         // none: the system clock
    std::shared_ptr<net::HttpTransport> transport;  // none: the shared engine
    std::string base_url;                           // empty: the endpoints table's celestrak
    SatcatCache* cache = nullptr;                   // none: the process-wide cache
};

boost::asio::awaitable<std::optional<SatcatInfo>> get_satellite_info(std::string norad, SatcatEnv env);

}  // namespace vx::satellites
