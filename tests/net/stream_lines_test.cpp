/*
 * Checks how a byte stream is cut into lines with a fixed buffer of 8 bytes. The helper run()
 * plays the reader: it calls take() until that asks for more, copies the next bytes into room()
 * and reports them with filled(). Each outcome becomes a string, so a case is just chunks in and
 * lines out.
 */
#include "net/stream_lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vx::net {
namespace {

// Feeds the chunks as reads into an 8-byte buffer and writes down what take() gave out.
std::vector<std::string> run(const std::vector<std::string>& chunks) {
    StreamLines lines(8);
    std::vector<std::string> out;
    std::string_view line;
    // Copies the line into a string at once, because the next take() may change the view.
    const auto said = [&](StreamLines::Take got) {
        return got == StreamLines::Take::Line      ? std::string(line)
               : got == StreamLines::Take::TooLong ? "<too long>"
                                                   : "<not utf-8>";
    };
    for (const auto& chunk : chunks) {
        std::string_view rest = chunk;
        while (!rest.empty()) {
            auto got = lines.take(line);
            if (got == StreamLines::Take::More) {
                const auto room = lines.room();
                // A chunk can be larger than the free room, so it may take several rounds.
                const std::size_t n = std::min(room.size(), rest.size());
                std::copy_n(rest.data(), n, room.data());
                lines.filled(n);
                rest.remove_prefix(n);
                continue;
            }
            out.push_back(said(got));
        }
    }
    // The last bytes may have completed several lines, so these are drained until More.
    for (auto got = lines.take(line); got != StreamLines::Take::More; got = lines.take(line))
        out.push_back(said(got));
    return out;
}

TEST(StreamLines, SplitsReadsIntoLines) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    // The newline counts towards the 8 bytes: seven characters fit, eight do not.
    const Case cases[] = {
        {"two in one read, CRLF and LF", {"ab\r\ncd\n"}, {"ab", "cd"}},
        {"a line across reads", {"ab", "c", "d\n"}, {"abcd"}},
        {"an empty line", {"\n\nx\n"}, {"", "", "x"}},
        {"a line longer than the buffer is dropped to its end", {"0123456789abc\nok\n"}, {"<too long>", "ok"}},
        {"exactly the buffer without its newline is too long", {"01234567", "\nok\n"}, {"<too long>", "ok"}},
        {"seven bytes and the newline fit", {"0123456\n"}, {"0123456"}},
        {"not UTF-8", {"a\xff\nb\n"}, {"<not utf-8>", "b"}},
        {"an unfinished line stays behind", {"ab\ncd"}, {"ab"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.chunks), c.lines);
    }
}

}  // namespace
}  // namespace vx::net
