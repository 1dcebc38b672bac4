/*
 * Turns a JSON value into a GridRequest, from either an object looked up by key or an array read
 * by position. Both paths end in set_field, where an index into kKeys picks the member and the
 * decoder for its type. The first member that fails to decode ends the whole decode with that
 * member's error.
 */
#include "weather/grid_request.hpp"

#include <boost/json.hpp>

#include <fmt/format.h>

#include "base/decode.hpp"

namespace vx::weather {
namespace {

namespace bj = boost::json;

Result<std::optional<std::string>> optional_text(const bj::value& v) {
    if (v.is_null()) return std::optional<std::string>{};
    auto s = decode::string(v);
    if (!s) return std::move(s).take_error();
    return std::optional<std::string>{std::move(*s)};
}

// Field i of the request from its JSON value; fields keep the declared order.
Result<void> set_field(GridRequest& req, std::size_t i, const bj::value& v) {
    switch (i) {
        case 0: {
            auto list = decode::string_list(v);
            if (!list) return std::move(list).take_error();
            req.variables = std::move(*list);
            return ok();
        }
        case 1:
        case 2: {
            auto s = optional_text(v);
            if (!s) return std::move(s).take_error();
            (i == 1 ? req.model : req.provider) = std::move(*s);
            return ok();
        }
        // Index 3, forceRefresh: both callers keep i below the size of kKeys, so nothing else
        // lands here.
        default: {
            auto b = decode::boolean(v);
            if (!b) return std::move(b).take_error();
            req.force_refresh = *b;
            return ok();
        }
    }
}

// The position of a key is the index set_field switches on, so a change of order here needs the
// same change there.
constexpr std::string_view kKeys[] = {"variables", "model", "provider", "forceRefresh"};

}  // namespace

Result<GridRequest> decode_record(const bj::value& v, std::type_identity<GridRequest>) {
    GridRequest req;
    if (const auto* o = v.if_object()) {
        for (std::size_t i = 0; i < std::size(kKeys); ++i) {
            if (const auto* m = o->if_contains(kKeys[i])) {
                if (auto r = set_field(req, i, *m); !r) return std::move(r).take_error();
            }
        }
        // Checked after the loop, so a present member of the wrong type is reported before a
        // missing "variables".
        if (!o->contains(kKeys[0])) return err(decode::missing_field(kKeys[0]));
        return req;
    }
    if (const auto* a = v.if_array()) {
        if (a->empty()) {
            return err("invalid length 0, expected struct GridRequest with 4 elements");
        }
        // [["TMP"]] sets variables alone and leaves the rest at their defaults. With five elements
        // the first four are still decoded, so a type error among them wins over the length error
        // below.
        for (std::size_t i = 0; i < a->size() && i < std::size(kKeys); ++i) {
            if (auto r = set_field(req, i, (*a)[i]); !r) return std::move(r).take_error();
        }
        if (a->size() > std::size(kKeys)) {
            return err(fmt::format("invalid length {}, expected fewer elements in array", a->size()));
        }
        return req;
    }
    return err(decode::invalid_type(v, "struct GridRequest"));
}

}  // namespace vx::weather
