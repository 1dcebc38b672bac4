// The transit domain's status record as the status report shows it.
#pragma once
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vx::transit {

struct GroundStatus {
    bool enabled = false;
    std::uint64_t count = 0;
    std::int64_t last_fetch_at = 0;  // Unix ms
    std::optional<std::string> last_error;
    std::uint64_t feeds_ok = 0;
    std::uint64_t feeds_failed = 0;
};

// Boost.JSON finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of GroundStatus. A field added to the struct reaches the report only through a line here.
inline void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const GroundStatus& s) {
    boost::json::object o;
    o["enabled"] = s.enabled;
    o["count"] = s.count;
    o["lastFetchAt"] = s.last_fetch_at;
    // Without an error the key is still present, as null.
    o["lastError"] = s.last_error ? boost::json::value(*s.last_error) : boost::json::value(nullptr);
    o["feedsOk"] = s.feeds_ok;
    o["feedsFailed"] = s.feeds_failed;
    jv = std::move(o);
}

}  // namespace vx::transit
