// Text rules the road-camera sources share: trimming white space and checking UTF-8.
#pragma once
#include <string>
#include <string_view>

namespace vx::cameras {

// Without Unicode white space at either end (ASCII blanks, NBSP, the U+2000 spaces, U+3000 ...).
std::string_view trim_space(std::string_view s);
bool valid_utf8(std::string_view s);

}  // namespace vx::cameras
