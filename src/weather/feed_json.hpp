// Small JSON pieces the point forecast and the hazard feeds share: number reads, a copy of any
// value written with its object keys in byte order, a point's geometry, and the property reader
// of GeoJSON features.
#pragma once
#include <boost/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.hpp"

namespace vx::weather {

// The value as a double when it is a JSON number of any kind.
inline std::optional<double> as_number(const boost::json::value* v) {
    if (!v) return std::nullopt;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    return std::nullopt;
}

// The member's value, or nothing when v is not an object or lacks it.
inline const boost::json::value* member(const boost::json::value* v, std::string_view key) {
    const boost::json::object* o = v ? v->if_object() : nullptr;
    return o ? o->if_contains(key) : nullptr;
}

// Writes v with the keys of every object at every level in ascending byte order; integers stay
// integers, other numbers shortest round-trip (non-finite as null).
void write_sorted(json::Writer& w, const boost::json::value& v);
// A GeoJSON feature's "geometry" member: the point at lon, lat.
void point_geometry(json::Writer& w, double lon, double lat);
inline void write_sorted_or_null(json::Writer& w, const boost::json::value* v) {
    if (v) write_sorted(w, *v);
    else w.null();
}

// The value at the JSON pointer "/properties/{key}" of a feature (key put in unchanged), or null
// when the pointer does not resolve.
boost::json::value geojson_property(const boost::json::value& feature, std::string_view key);
// The same without the copy: nothing when the pointer does not resolve.
const boost::json::value* find_pointer(const boost::json::value& v, std::string_view pointer);

// At most max bytes of the text, cut back to a whole UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t max);

}  // namespace vx::weather
