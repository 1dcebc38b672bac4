// The visible map area that the page sends with its ship and aircraft broadcast preferences.
#pragma once
#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.hpp"

namespace vx {

// Degrees. min_lon may exceed max_lon: the box then crosses the antimeridian.
struct ViewBox {
    static constexpr std::string_view record_name = "ViewBox";

    double min_lon = 0;
    double max_lon = 0;
    double min_lat = 0;
    double max_lat = 0;
};

// An object with the numbers "minLon", "maxLon", "minLat" and "maxLat" (other members ignored),
// or an array of exactly these four numbers in that order. Integers are taken as floats.
Result<ViewBox> decode_record(const boost::json::value& v, std::type_identity<ViewBox>);

bool view_box_valid(const ViewBox& b);
bool in_view_box(const ViewBox& b, double lat, double lon);
// "ViewBox { min_lon: -10.0, max_lon: 10.0, min_lat: 40.0, max_lat: 60.0 }"
std::string view_box_text(const ViewBox& b);

}  // namespace vx
