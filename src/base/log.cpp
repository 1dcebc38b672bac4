/*
 * Both line and raw hand a finished string to emit, which holds one mutex until the whole line is
 * out, to the sink if one is set and otherwise to standard error. set_sink takes the same mutex.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace vx::log {
namespace {
std::mutex g_mutex;
Sink g_sink;

void emit(std::string text) {
    std::lock_guard lock(g_mutex);
    if (g_sink) {
        // Runs with the lock held, so a sink must not log or call set_sink itself.
        g_sink(text);
        return;
    }
    text.push_back('\n');
    std::string_view rest = text;
    while (!rest.empty()) {
        // May take only part of the text; the loop goes on with the rest.
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}
}  // namespace

void line(std::string_view tag, std::string_view text) {
    std::string out;
    out.reserve(tag.size() + text.size() + 4);
    out += '[';
    out += tag;
    out += "] ";
    out += text;
    emit(std::move(out));
}

std::string excerpt(std::string_view text, std::size_t max) {
    std::string out;
    out.reserve(std::min(text.size(), max) + 8);
    // max counts input bytes: each can become four, a newline \x0a.
    for (std::size_t i = 0; i < text.size() && i < max; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > max) out += "...";
    return out;
}

void raw(std::string_view text) { emit(std::string(text)); }

Sink set_sink(Sink sink) {
    std::lock_guard lock(g_mutex);
    std::swap(g_sink, sink);
    return sink;
}

}  // namespace vx::log
