// Small text rules shared by the update check, the announcements and the ship snapshot import.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vx {

// Without Unicode White_Space at either end (the text is UTF-8).
std::string_view trim_space(std::string_view s);
// Without any number of leading U+FEFF.
std::string_view strip_byte_order_marks(std::string_view s);
// The first n code points of a UTF-8 text, or all of it; nothing is appended.
std::string truncate_chars(std::string_view s, std::size_t n);
// The text in double quotes with backslash escapes, as the log lines name ids, dates and links.
std::string log_quoted(std::string_view s);

}  // namespace vx
