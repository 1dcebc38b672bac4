// Lines of a byte stream (a TCP feed) read through one fixed buffer. The caller reads into room()
// and hands the count to filled(); take() then gives out each complete line as a view into the
// buffer, valid until the next take() or read.
#pragma once
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace vx::net {

class StreamLines {
public:
    enum class Take {
        Line,     // `line` holds a line, without its "\n" or "\r\n"
        TooLong,  // a line filled the whole buffer; its bytes up to its end were dropped
        NotUtf8,  // `line` holds a line that is not UTF-8
        More,     // no complete line buffered: read into room()
    };

    explicit StreamLines(std::size_t capacity) : buf_(capacity) {}

    Take take(std::string_view& line);
    // Where the next read goes; never empty after take() returned More.
    std::span<char> room() { return {buf_.data() + end_, buf_.size() - end_}; }
    void filled(std::size_t n) { end_ += n; }

private:
    std::vector<char> buf_;
    std::size_t start_ = 0, end_ = 0;
    bool too_long_ = false;
};

}  // namespace vx::net
