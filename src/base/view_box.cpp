#include "ships/view_box.hpp"

#include <boost/json.hpp>

#include <array>

#include <fmt/format.h>

#include "base/decode.hpp"

namespace vx::ships {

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

}  // namespace vx::ships
