// Text rules the road-camera sources share: trimming white space and checking UTF-8.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vx::cameras {

// Without Unicode white space at either end (ASCII blanks, NBSP, the U+2000 spaces, U+3000 ...).
std::string_view trim_space(std::string_view s);
bool valid_utf8(std::string_view s);
// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// A decimal number as the outside feeds write it: optional sign, digits with an optional fraction
// (a point) and exponent, nothing else.
std::optional<double> parse_decimal(std::string_view s);

}  // namespace vx::cameras
