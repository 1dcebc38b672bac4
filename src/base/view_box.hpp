// The visible map area that the page sends with its ship broadcast preferences.
#pragma once
#include <boost/json/value.hpp>

#include <string_view>
#include <type_traits>

#include "base/result.hpp"

namespace vx::ships {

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

}  // namespace vx::ships
