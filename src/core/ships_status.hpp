// The ships domain's status record as the status report shows it.
#pragma once
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vx::ships {

// Mixes units: snapshot_generated is in seconds, the other two times in milliseconds. Scale before
// comparing them: 1700000000 s is 1700000000000 ms.
struct ShipsStatus {
    bool enabled = false;
    bool connected = false;
    std::uint64_t count = 0;
    std::uint64_t live_count = 0;
    std::int64_t last_message_at = 0;  // Unix ms
    std::optional<std::string> last_error;
    std::uint64_t messages_received = 0;
    std::uint64_t messages_this_connection = 0;
    std::int64_t connected_at = 0;  // Unix ms
    std::uint64_t dropped_messages = 0;
    std::uint64_t snapshot_count = 0;
    std::int64_t snapshot_generated = 0;  // Unix s
};

// Has to stay in the namespace of ShipsStatus, where Boost.JSON's conversion looks it up. The key
// names are written by hand, so renaming a field leaves the report unchanged, and a new field
// needs its own line.
inline void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ShipsStatus& s) {
    boost::json::object o;
    o["enabled"] = s.enabled;
    o["connected"] = s.connected;
    o["count"] = s.count;
    o["liveCount"] = s.live_count;
    o["lastMessageAt"] = s.last_message_at;
    // No error is written as null, which keeps it distinct from an error with empty text.
    o["lastError"] = s.last_error ? boost::json::value(*s.last_error) : boost::json::value(nullptr);
    o["messagesReceived"] = s.messages_received;
    o["messagesThisConnection"] = s.messages_this_connection;
    o["connectedAt"] = s.connected_at;
    o["droppedMessages"] = s.dropped_messages;
    o["snapshotCount"] = s.snapshot_count;
    o["snapshotGenerated"] = s.snapshot_generated;
    jv = std::move(o);
}

}  // namespace vx::ships
