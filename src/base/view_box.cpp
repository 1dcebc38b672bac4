/*
 * Reads a map area from JSON, checks its ranges, tests points against it and prints it. Decoding
 * checks only shape and number types, so a decoded box can still hold out-of-range degrees until
 * view_box_valid has passed it. The point test relies on the longitude order to tell a plain box
 * from one that crosses the antimeridian.
 */
#include "base/view_box.hpp"

#include <boost/json.hpp>

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/decode.hpp"
#include "base/json.hpp"

namespace vx {

// The second argument carries no data; its type alone selects this overload. The order of the
// table below is also the element order of the array form.
Result<ViewBox> decode_record(const boost::json::value& v, std::type_identity<ViewBox>) {
    ViewBox box;
    const std::array<std::pair<std::string_view, double*>, 4> fields{{
        {"minLon", &box.min_lon},
        {"maxLon", &box.max_lon},
        {"minLat", &box.min_lat},
        {"maxLat", &box.max_lat},
    }};
    if (const auto* o = v.if_object()) {
        // Wrong values are reported before missing keys, as a field-by-field reader meets them.
        for (const auto& [key, slot] : fields) {
            if (const auto* m = o->if_contains(key)) {
                auto d = decode::f64(*m);
                if (!d) return std::move(d).take_error();
                *slot = *d;
            }
        }
        for (const auto& [key, slot] : fields) {
            if (!o->contains(key)) return err(decode::missing_field(key));
        }
        return box;
    }
    if (const auto* a = v.if_array()) {
        // Elements are read before the length is known to fit: three good numbers fail with
        // "invalid length 3", but a wrong second value is reported first, even in a short array.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= a->size()) {
                return err(fmt::format("invalid length {}, expected struct ViewBox with 4 elements", a->size()));
            }
            auto d = decode::f64((*a)[i]);
            if (!d) return std::move(d).take_error();
            *fields[i].second = *d;
        }
        if (a->size() > fields.size()) {
            return err(fmt::format("invalid length {}, expected fewer elements in array", a->size()));
        }
        return box;
    }
    return err(decode::invalid_type(v, "struct ViewBox"));
}

bool view_box_valid(const ViewBox& b) {
    for (double v : {b.min_lon, b.max_lon, b.min_lat, b.max_lat}) {
        if (!std::isfinite(v)) return false;
    }
    // Latitudes must be in order, longitudes need not be, since min_lon > max_lon is a legal box.
    return std::fabs(b.min_lon) <= 180 && std::fabs(b.max_lon) <= 180 && std::fabs(b.min_lat) <= 90 &&
           std::fabs(b.max_lat) <= 90 && b.min_lat <= b.max_lat;
}

bool in_view_box(const ViewBox& b, double lat, double lon) {
    if (lat < b.min_lat || lat > b.max_lat) return false;
    // Edges count as inside. With min_lon 170 and max_lon -170 the second test accepts 175 and
    // -175 and refuses 0.
    if (b.min_lon <= b.max_lon) return lon >= b.min_lon && lon <= b.max_lon;
    return lon >= b.min_lon || lon <= b.max_lon;
}

std::string view_box_text(const ViewBox& b) {
    auto f = [](double d) {
        std::string s;
        // Non-finite values get their text here, before the decimal writer is reached.
        if (std::isnan(d)) return std::string("NaN");
        if (std::isinf(d)) return std::string(d > 0 ? "inf" : "-inf");
        json::append_plain_decimal(s, d);
        return s;
    };
    return "ViewBox { min_lon: " + f(b.min_lon) + ", max_lon: " + f(b.max_lon) + ", min_lat: " + f(b.min_lat) +
           ", max_lat: " + f(b.max_lat) + " }";
}

}  // namespace vx
