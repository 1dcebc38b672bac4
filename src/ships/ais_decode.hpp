// Decoding of the AIS stream's JSON messages: position reports become "live" rows through the
// sanity gate, static reports update the static-data cache (and the same fields of a row the
// table already holds). Every other message type is ignored without a trace.
#pragma once
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "ships/ship_table.hpp"

namespace vx::ships {

struct StreamBox {
    double min_lat = -90, min_lon = -180, max_lat = 90, max_lon = 180;
};

// {"APIKey": key, "BoundingBoxes": [[[minLat, minLon], [maxLat, maxLon]]]}, keys in that order.
boost::json::value aisstream_subscription(std::string_view key, const StreamBox& box);
// The same as compact text, floats always with a decimal point ("-90.0").
std::string aisstream_subscription_text(std::string_view key, const StreamBox& box);

// "MM-DD HH:MM UTC" from the message's Eta object, or none for an unusable month or day.
std::optional<std::string> parse_ais_eta(const boost::json::value& eta);

void apply_ais_message(const boost::json::value& message, ShipTable& table, ShipStaticCache& statics,
                       const Clock& clock = system_clock());

}  // namespace vx::ships
