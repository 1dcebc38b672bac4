// The aircraft domain's status record as the status report shows it.
#pragma once
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vx::aircraft {

// The feeds count as working while any of the community tick, the point-query sweep or OpenSky
// delivered within this span.
inline constexpr std::int64_t kFeedsHealthyMs = 60'000;

struct AircraftStatus {
    bool ok = false;
    std::int64_t last_fetch_at = 0;  // Unix ms of the newest answer of any feed
    std::optional<std::string> last_error;
    std::uint64_t count = 0;
    std::uint64_t live_count = 0;
    bool rate_limited = false;
    std::string auth_mode;  // "oauth" or "anonymous"; empty until the first poll
    std::optional<std::string> premium_last_error;
    std::optional<std::uint64_t> tracked_overflow;  // member absent while unset
};

// A feed answered at now_ms: the newest success, and the feeds are working.
inline void note_feed_success(AircraftStatus& s, std::int64_t now_ms) {
    if (now_ms > s.last_fetch_at) s.last_fetch_at = now_ms;
    s.ok = true;
}

// `ok` as of now_ms: some feed answered within the last 60 s.
inline void refresh_feed_health(AircraftStatus& s, std::int64_t now_ms) {
    s.ok = s.last_fetch_at > 0 && now_ms - s.last_fetch_at < kFeedsHealthyMs;
}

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
