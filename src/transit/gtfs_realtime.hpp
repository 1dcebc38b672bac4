// The vehicle-position subset of a GTFS-realtime FeedMessage, decoded straight from the
// Protocol Buffers wire format in one forward pass. Everything outside the subset is skipped by
// its wire type; repeated nested messages merge, repeated scalars keep the last value.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vx::transit {

struct FeedHeader {
    std::optional<std::string> gtfs_realtime_version;
    std::optional<std::uint64_t> timestamp;
};

struct TripDescriptor {
    std::optional<std::string> trip_id, start_time, start_date, route_id;
};

struct VehicleDescriptor {
    std::optional<std::string> id, label, license_plate;
};

struct Position {
    std::optional<float> latitude, longitude, bearing, speed;
};

struct VehiclePosition {
    std::optional<TripDescriptor> trip;
    std::optional<Position> position;
    std::optional<std::uint32_t> current_stop_sequence;
    std::optional<std::int32_t> current_status;
    std::optional<std::uint64_t> timestamp;
    std::optional<std::string> stop_id;
    std::optional<VehicleDescriptor> vehicle;
};

struct FeedEntity {
    std::optional<std::string> id;
    std::optional<VehiclePosition> vehicle;
};

struct FeedMessage {
    std::optional<FeedHeader> header;
    std::vector<FeedEntity> entity;
};

// Fails with "failed to decode Protobuf message: " and the path of kept fields the failure
// passed through, innermost first, then what went wrong.
Result<FeedMessage> decode_feed_message(std::string_view body);
// The same into m, whose room is reused: what it held is replaced.
Result<void> decode_feed_message(std::string_view body, FeedMessage& m);

}  // namespace vx::transit
