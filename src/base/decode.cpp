/*
 * Turns single JSON values into C++ values or an error text. Each decoder goes by the kind that
 * Boost.JSON stored and does not convert between strings and numbers. A wrong kind gives an
 * invalid_type text; an integer outside the wanted range gives an invalid_value text. The messages
 * do not say where the value stood, so a caller that wants the field's name in them has to add it.
 */
#include "base/decode.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/json.hpp"

namespace vx::decode {
namespace {

// Debug-style quoting of a string: quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string describe_float(double d) {
    // NaN and the infinities have no decimal digits, so they are named before the plain-decimal
    // writer is reached.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    std::string out;
    json::append_plain_decimal(out, d);
    return out;
}

std::string describe(const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null: return "null";
        case bj::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
        case bj::kind::int64: return fmt::format("integer `{}`", v.get_int64());
        case bj::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
        case bj::kind::double_: return fmt::format("floating point `{}`", describe_float(v.get_double()));
        case bj::kind::string: return "string " + quoted(v.get_string());
        case bj::kind::array: return "sequence";
        case bj::kind::object: return "map";
    }
    return "value";
}

std::string invalid_type(const bj::value& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const bj::value& found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

Result<std::string> string(const bj::value& v) {
    if (!v.is_string()) return err(invalid_type(v, kString));
    return std::string(v.get_string());
}

Result<bool> boolean(const bj::value& v) {
    if (!v.is_bool()) return err(invalid_type(v, kBoolean));
    return v.get_bool();
}

Result<double> f64(const bj::value& v) {
    if (v.is_double()) return v.get_double();
    // Whole numbers are accepted as floats; beyond 2^53 the conversion may round.
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    return err(invalid_type(v, kF64));
}

Result<std::int64_t> i64(const bj::value& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64()) return err(invalid_value(v, kI64));  // above 2^63-1
    // A double is refused even when it is whole: 5.0 gives "invalid type: floating point `5.0`,
    // expected i64".
    return err(invalid_type(v, kI64));
}

namespace {
// The range check shared by the unsigned decoders, which differ in the limit and the name they
// pass. For u8, 255 passes and 256 gives "invalid value: integer `256`, expected u8".
Result<std::uint64_t> unsigned_of(const bj::value& v, std::string_view expected, std::uint64_t max) {
    if (v.is_int64()) {
        // The sign is tested before the cast, which would turn -1 into 2^64-1.
        if (v.get_int64() < 0 || static_cast<std::uint64_t>(v.get_int64()) > max)
            return err(invalid_value(v, expected));
        return static_cast<std::uint64_t>(v.get_int64());
    }
    if (v.is_uint64()) {
        if (v.get_uint64() > max) return err(invalid_value(v, expected));
        return v.get_uint64();
    }
    return err(invalid_type(v, expected));
}
}  // namespace

Result<std::uint64_t> u64(const bj::value& v) {
    return unsigned_of(v, kU64, std::numeric_limits<std::uint64_t>::max());
}

Result<std::uint32_t> u32(const bj::value& v) {
    auto r = unsigned_of(v, kU32, std::numeric_limits<std::uint32_t>::max());
    if (!r) return std::move(r).take_error();
    // Narrowing loses nothing here, since the limit was checked above.
    return static_cast<std::uint32_t>(*r);
}

Result<std::uint8_t> u8(const bj::value& v) {
    auto r = unsigned_of(v, kU8, std::numeric_limits<std::uint8_t>::max());
    if (!r) return std::move(r).take_error();
    return static_cast<std::uint8_t>(*r);
}

// 64 bits wide whatever the platform; it differs from u64 only in the name shown in errors.
Result<std::uint64_t> usize(const bj::value& v) {
    return unsigned_of(v, kUsize, std::numeric_limits<std::uint64_t>::max());
}

Result<std::vector<std::string>> string_list(const bj::value& v) {
    if (!v.is_array()) return err(invalid_type(v, kSequence));
    std::vector<std::string> out;
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) {
        auto s = string(e);
        // The first bad element ends the decoding, and its message carries no index: ["a",5] gives
        // "invalid type: integer `5`, expected a string".
        if (!s) return std::move(s).take_error();
        out.push_back(std::move(*s));
    }
    return out;
}

}  // namespace vx::decode
