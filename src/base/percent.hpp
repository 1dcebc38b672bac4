// Percent-decoding of URL parts.
#pragma once
#include <string>
#include <string_view>

namespace vx {

// "%XX" becomes the byte XX; a '%' not followed by two hex digits stays as it is. With
// plus_is_space (form-encoded query values) '+' becomes a blank.
std::string percent_decode(std::string_view in, bool plus_is_space = false);

// The value of one hexadecimal digit of either case, or -1.
int hex_digit_value(char c);

}  // namespace vx
