// The recorder's status summary as the shared state holds it.
#pragma once
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <string>

namespace vx::recording {

struct RecordingStatus {
    bool enabled = false;
    std::string base_dir;  // the recordings folder in use; empty until the recorder publishes
    std::int64_t retention_minutes = 0;
    std::uint64_t disk_bytes = 0;
    std::uint64_t bucket_count = 0;
    std::int64_t oldest_timestamp = 0;
    std::int64_t newest_timestamp = 0;
    std::uint64_t events_recorded = 0;
    std::uint64_t session_count = 0;
    std::uint64_t session_bytes = 0;
};

inline void tag_invoke(boost::json::value_from_tag, boost::json::value& jv,
                       const RecordingStatus& s) {
    boost::json::object o;
    o["enabled"] = s.enabled;
    o["baseDir"] = s.base_dir;
    o["retentionMinutes"] = s.retention_minutes;
    o["diskBytes"] = s.disk_bytes;
    o["bucketCount"] = s.bucket_count;
    o["oldestTimestamp"] = s.oldest_timestamp;
    o["newestTimestamp"] = s.newest_timestamp;
    o["eventsRecorded"] = s.events_recorded;
    o["sessionCount"] = s.session_count;
    o["sessionBytes"] = s.session_bytes;
    jv = std::move(o);
}

}  // namespace vx::recording
