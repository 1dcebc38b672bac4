// The aircraft domain's status record as the status report shows it.
#pragma once
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vx::aircraft {

struct AircraftStatus {
    bool ok = false;
    std::int64_t last_fetch_at = 0;  // Unix ms
    std::optional<std::string> last_error;
    std::uint64_t count = 0;
    std::uint64_t live_count = 0;
    bool rate_limited = false;
    std::string auth_mode;  // "oauth" or "anonymous"; empty until the first poll
    std::optional<std::string> premium_last_error;
    std::optional<std::uint64_t> tracked_overflow;  // member absent while unset
};

inline void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const AircraftStatus& s) {
    boost::json::object o;
    o["ok"] = s.ok;
    o["lastFetchAt"] = s.last_fetch_at;
    o["lastError"] = s.last_error ? boost::json::value(*s.last_error) : boost::json::value(nullptr);
    o["count"] = s.count;
    o["liveCount"] = s.live_count;
    o["rateLimited"] = s.rate_limited;
    o["authMode"] = s.auth_mode;
    o["premiumLastError"] =
        s.premium_last_error ? boost::json::value(*s.premium_last_error) : boost::json::value(nullptr);
    if (s.tracked_overflow) o["trackedOverflow"] = *s.tracked_overflow;
    jv = std::move(o);
}

}  // namespace vx::aircraft
