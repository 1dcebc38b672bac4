// Log lines on standard error, each beginning with the bracketed tag of its source: "[tag] text".
#pragma once
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace vx::log {

// Writes one whole line (tag, a space, the text, a line break) with a single write, so lines from
// several threads never interleave.
void line(std::string_view tag, std::string_view text);

template <class... Args>
void info(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
    line(tag, fmt::format(f, std::forward<Args>(args)...));
}

// Outside text for a log line: at most `max` bytes of it, every byte outside printable ASCII and
// the backslash written as \xNN, "..." after a cut, so that no input can forge, flood or garble a
// line (bidirectional overrides and terminal escapes included).
std::string excerpt(std::string_view text, std::size_t max = 200);

// Writes a line exactly as given (for the few lines whose tag is part of a fixed text).
void raw(std::string_view text);

// Tests capture log lines (without their line break) instead of letting them reach stderr.
// Returns the previous sink.
using Sink = std::function<void(std::string_view line)>;
Sink set_sink(Sink sink);

}  // namespace vx::log
