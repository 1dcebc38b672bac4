// Typed decoding of JSON values with the error texts that the command interface and the settings
// files promise: "invalid type: {what was found}, expected {what the kind wants}" and
// "invalid value: ..., expected ...". Found values are described as `null`, "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence" or "map".
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vx::decode {

namespace bj = boost::json;

// Names of what a kind expects, as they appear in the messages.
inline constexpr std::string_view kString = "a string";
inline constexpr std::string_view kBoolean = "a boolean";
inline constexpr std::string_view kF64 = "f64";
inline constexpr std::string_view kI64 = "i64";
inline constexpr std::string_view kU64 = "u64";
inline constexpr std::string_view kU32 = "u32";
inline constexpr std::string_view kU8 = "u8";
inline constexpr std::string_view kUsize = "usize";
inline constexpr std::string_view kSequence = "a sequence";

std::string describe(const bj::value& v);
// A float as a plain decimal that always shows a decimal point ("1.5", "2.0", "0.0000001").
std::string describe_float(double d);

std::string invalid_type(const bj::value& found, std::string_view expected);
std::string invalid_value(const bj::value& found, std::string_view expected);
std::string missing_field(std::string_view name);  // "missing field `name`"

Result<std::string> string(const bj::value& v);
Result<bool> boolean(const bj::value& v);
Result<double> f64(const bj::value& v);
Result<std::int64_t> i64(const bj::value& v);
Result<std::uint64_t> u64(const bj::value& v);
Result<std::uint32_t> u32(const bj::value& v);
Result<std::uint8_t> u8(const bj::value& v);
Result<std::uint64_t> usize(const bj::value& v);
Result<std::vector<std::string>> string_list(const bj::value& v);

}  // namespace vx::decode
