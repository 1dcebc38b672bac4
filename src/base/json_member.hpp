// One member of a JSON object read without building the object's value (see json.hpp for parse).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace vx::json {

// The integer member `key` of a text that parse() reads as an object, as parse() would give it
// (the last of a key given twice), without building the value: nothing when the text is not one
// JSON object, when the member is missing or when it is no int64 (a double, or an integer above
// INT64_MAX).
std::optional<std::int64_t> top_level_int64(std::string_view text, std::string_view key);

}  // namespace vx::json
