/*
 * Cuts a byte stream into lines inside one fixed buffer, where start_ to end_ marks the bytes not
 * yet given out. Leftover bytes move to the front only when no newline is found, which makes space
 * for the next read.
 */
#include "net/stream_lines.hpp"

#include <cstring>

#include "base/gzip_lines.hpp"

namespace vx::net {

StreamLines::Take StreamLines::take(std::string_view& line) {
    if (const void* nl = std::memchr(buf_.data() + start_, '\n', end_ - start_)) {
        const auto at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
        line = std::string_view(buf_.data() + start_, at - start_);
        start_ = at + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (too_long_) {
            too_long_ = false;
            return Take::TooLong;
        }
        return is_utf8(line) ? Take::Line : Take::NotUtf8;
    }
    if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    // A line that fills the whole buffer is dropped: skip to its end.
    if (end_ == buf_.size()) {
        // With capacity 4, "abcdef\n" drops "abcd" here, and the later "ef\n" is reported as
        // TooLong.
        too_long_ = true;
        end_ = 0;
    }
    return Take::More;
}

}  // namespace vx::net
