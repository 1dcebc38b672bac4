// Full Unicode case mapping of UTF-8 text (a German sharp s upper-cases to "SS"), in the root
// locale, so that a text maps the same way on every machine.
#pragma once
#include <string>
#include <string_view>

namespace vx {

std::string unicode_upper(std::string_view s);
std::string unicode_lower(std::string_view s);

}  // namespace vx
