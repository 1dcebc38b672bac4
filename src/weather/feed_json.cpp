/*
 * JSON helpers for writing values in a stable key order and for reading nested members without
 * exceptions.
 */
#include "weather/feed_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace vx::weather {

namespace bj = boost::json;

// Recurses once per nesting level, so the stack used grows with the depth of the value.
void write_sorted(json::Writer& w, const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null: w.null(); break;
        case bj::kind::bool_: w.boolean(v.get_bool()); break;
        case bj::kind::int64: w.integer(v.get_int64()); break;
        // Formatted as digits, since a value such as 18446744073709551615 does not fit a signed
        // 64-bit integer.
        case bj::kind::uint64: w.raw(fmt::format("{}", v.get_uint64())); break;
        case bj::kind::double_: w.number(v.get_double()); break;
        case bj::kind::string: w.string(v.get_string()); break;
        case bj::kind::array:
            w.begin_array();
            for (const bj::value& e : v.get_array()) write_sorted(w, e);
            w.end_array();
            break;
        case bj::kind::object: {
            const bj::object& o = v.get_object();
            std::vector<const bj::key_value_pair*> members;
            members.reserve(o.size());
            for (const auto& kv : o) members.push_back(&kv);
            // Only pointers are sorted, so the source object keeps its order. Bytes compare
            // unsigned: "Z" comes before "a", and non-ASCII keys follow both.
            std::stable_sort(members.begin(), members.end(),
                             [](auto* a, auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
            w.begin_object();
            for (auto* kv : members) {
                w.key(kv->key());
                write_sorted(w, kv->value());
            }
            w.end_object();
            break;
        }
    }
}

// The result points into v and is valid only while v lives unchanged. A malformed pointer gives
// nullptr too.
const bj::value* find_pointer(const bj::value& v, std::string_view pointer) {
    boost::system::error_code ec;
    const bj::value* found = v.find_pointer(pointer, ec);
    return ec ? nullptr : found;
}

// A '/' in key descends a level: "a/b" reads member b of property a. A missing property and a null
// one look alike.
bj::value geojson_property(const bj::value& feature, std::string_view key) {
    const bj::value* found = find_pointer(feature, fmt::format("/properties/{}", key));
    return found ? *found : bj::value(nullptr);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    // text[cut] is the first byte dropped; while it is a continuation byte, the cut would split a
    // character. For "aé" (61 C3 A9) and max 2, cut moves from 2 to 1, leaving "a".
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// Needs an object already open in w. Longitude goes first, as GeoJSON orders positions.
void point_geometry(json::Writer& w, double lon, double lat) {
    w.key("geometry");
    w.begin_object();
    w.key("coordinates");
    w.begin_array();
    w.number(lon);
    w.number(lat);
    w.end_array();
    w.key("type");
    w.string("Point");
    w.end_object();
}

}  // namespace vx::weather
