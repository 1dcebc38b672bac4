/*
 * Runs the gzip line reader over buffers built from whole, damaged and joined members, and checks
 * the lines delivered, the first error and the number of resyncs. The read() helper collects these
 * into one value, which each test compares with what it expects. The cases separate faults after
 * which reading goes on at a later member from limits and stops that end the whole reading. The
 * last test checks the UTF-8 test function on its own.
 */
#include "base/gzip_lines.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/recording_support.hpp"

namespace vx {
namespace {

using test::gzip_member;

struct Read {
    std::vector<std::string> lines;
    GzipLinesOutcome outcome;
};

// Copies each line into a string of its own, so the collected lines do not depend on how long the
// view passed to the callback stays valid.
Read read(std::string_view buf, const GzipLinesLimits& limits = {}) {
    Read r;
    r.outcome = read_gzip_lines_resync(buf, [&](std::string_view l) { r.lines.emplace_back(l); }, limits);
    return r;
}

using Lines = std::vector<std::string>;

// All carriage returns directly before a newline are dropped, not just one: "c\r\r\n\r\nd" gives
// "c", an empty line and "d". One inside a line stays.
TEST(GzipLines, MembersEndToEndAndLineEnds) {
    const Read r = read(gzip_member("a\nb\r\n") + gzip_member("c\r\r\n\r\nd"));
    EXPECT_EQ(r.lines, (Lines{"a", "b", "c", "", "d"}));
    EXPECT_FALSE(r.outcome.first_error);
    EXPECT_EQ(r.outcome.resyncs, 0u);
    // A member's unterminated last line stays its own line.
    EXPECT_EQ(read(gzip_member("x") + gzip_member("y\n")).lines, (Lines{"x", "y"}));
    EXPECT_EQ(read(gzip_member("in\rside\n")).lines, (Lines{"in\rside"}));
}

TEST(GzipLines, TheFiveFaultsAndWhatSurvivesThem) {
    std::string bad_crc = gzip_member("one\ntwo\n");
    // A gzip member ends with four bytes of CRC and four of length, so the eighth byte from the
    // end is the first of the CRC. The deflate data stays intact, which is why both lines still
    // arrive before the fault.
    bad_crc[bad_crc.size() - 8] ^= 0xff;
    std::string bad_deflate = gzip_member("one\ntwo\n");
    // The fixed gzip header takes 10 bytes, so in a member without optional header fields the
    // deflate data begins at index 10. The low three bits of that byte hold the final-block flag
    // and the block type.
    bad_deflate[10] = static_cast<char>(0xff);  // block type 3 does not exist
    const std::string whole = gzip_member("complete\nunfinished");
    struct Case {
        const char* what;
        std::string buf;
        Lines lines;
        std::string error;
        std::uint64_t resyncs;
    };
    // A resync is counted only when a later member is found to go on with: the undecodable member
    // with nothing behind it gives 0, the same kind of damage with a member after it gives 1. With
    // two faults the first error is kept and the count is 2. After a bad line the rest of its
    // member is skipped, so "never" does not appear, and the unfinished last line of a cut member
    // is not delivered.
    const Case cases[] = {
        {"wrong CRC, then a member", bad_crc + gzip_member("three\n"), {"one", "two", "three"},
         "corrupt gzip stream does not have a matching checksum", 1},
        {"garbage before the first member", "garbage" + gzip_member("one\n"), {"one"}, "invalid gzip header", 1},
        {"deflate data that cannot be decoded", bad_deflate, {}, "corrupt deflate stream", 0},
        {"a last member cut in the middle", gzip_member("a\n") + whole.substr(0, whole.size() - 4), {"a", "complete"},
         "unexpected end of file", 0},
        {"a line that is not UTF-8", gzip_member("ok\nbad\xff\nnever\n") + gzip_member("next\n"), {"ok", "next"},
         "stream did not contain valid UTF-8", 1},
        {"three zero bytes after the last member", gzip_member("a\n") + std::string(3, '\0'), {"a"},
         "invalid gzip header", 0},
        {"no gzip at all", "plain text", {}, "invalid gzip header", 0},
        {"two faults in a row", "xx" + bad_crc + gzip_member("z\n"), {"one", "two", "z"}, "invalid gzip header", 2},
    };
    for (const auto& c : cases) {
        const Read r = read(c.buf);
        EXPECT_EQ(r.lines, c.lines) << c.what;
        EXPECT_EQ(r.outcome.first_error.value_or("(none)"), c.error) << c.what;
        EXPECT_EQ(r.outcome.resyncs, c.resyncs) << c.what;
    }
}

TEST(GzipLines, OneOrTwoStrayBytesAndTinyBuffersAreNoFault) {
    // Marks the lower side of a boundary: one or two bytes after the last member are ignored,
    // while the table in the test before has three of them as an invalid header.
    for (std::string tail : {std::string(1, '\0'), std::string(2, '\0')}) {
        const Read r = read(gzip_member("a\n") + tail);
        EXPECT_EQ(r.lines, (Lines{"a"}));
        EXPECT_FALSE(r.outcome.first_error);
    }
    // Input shorter than three bytes counts as empty, even when it begins with the gzip magic
    // bytes 1f 8b.
    for (std::string_view tiny : {"", "\x1f", "\x1f\x8b"}) {
        const Read r = read(tiny);
        EXPECT_TRUE(r.lines.empty());
        EXPECT_FALSE(r.outcome.first_error);
    }
}

TEST(GzipLines, LimitsBoundWhatOutsideDataCanCost) {
    GzipLinesLimits limits;
    limits.max_line_bytes = 10;
    // The line of 50 bytes is over the limit of 10 and costs the rest of its own member only;
    // reading goes on with "after".
    const Read r = read(gzip_member("short\n" + std::string(50, 'x') + "\n") + gzip_member("after\n"), limits);
    EXPECT_EQ(r.lines, (Lines{"short", "after"}));
    EXPECT_EQ(r.outcome.first_error, std::string(kLineTooLong));

    GzipLinesLimits small;
    small.max_output_bytes = 1000;
    // The output limit differs from the line limit in that it ends the whole reading: the member
    // after it is not tried, so "later" is missing and no resync is counted.
    const Read big = read(gzip_member(std::string(100000, 'z')) + gzip_member("later\n"), small);
    EXPECT_TRUE(big.lines.empty());
    EXPECT_EQ(big.outcome.first_error, std::string(kOutputTooLarge));
    EXPECT_EQ(big.outcome.resyncs, 0u);
}

// Empty lines cost a call each and nothing to store: past their budget the reading ends, whatever
// members follow. A caller's stop ends it with the caller's reason, between blocks of output.
TEST(GzipLines, EmptyLinesAreBudgetedAndTheCallerCanStop) {
    GzipLinesLimits limits;
    limits.max_empty_lines = 3;
    // Traced with a budget of 3: the two empty lines after "a" use two, "\r\n" after "b" uses the
    // third, and the final newline is the fourth and ends the reading. "c" in the next member is
    // therefore never reached.
    Read r = read(gzip_member("a\n\n\nb\n\r\n\n") + gzip_member("c\n"), limits);
    EXPECT_EQ(r.lines, (Lines{"a", "", "", "b", ""})) << "three empty lines pass";
    EXPECT_EQ(r.outcome.first_error, std::string(kTooManyEmptyLines));
    EXPECT_FALSE(r.outcome.output_limit_hit);
    // Exactly three empty lines use up the budget without passing it, so the next member is still
    // read.
    r = read(gzip_member("\n\n\n") + gzip_member("d\n"), limits);
    EXPECT_EQ(r.lines, (Lines{"", "", "", "d"})) << "the budget is one reading's, not one line's";
    EXPECT_FALSE(r.outcome.first_error);

    // 20 MB of newlines (20 kB of gzip) stop at the default budget.
    r = read(gzip_member(std::string(20'000'000, '\n')));
    EXPECT_EQ(r.lines.size(), 65536u);
    EXPECT_EQ(r.outcome.lines, 65536u);

    int asked = 0;
    GzipLinesLimits stopping;
    stopping.stop = [&]() -> std::optional<std::string_view> {
        // The first two asks let the reading go on and the third ends it. The reason is a string
        // literal, so the view returned stays valid after the callback has returned.
        if (++asked > 2) return "not wanted any more";
        return std::nullopt;
    };
    std::string text;
    // About 209 kB of text, enough for the reader to ask more than twice before the first member
    // ends. A much shorter text could be finished before the stop takes effect, and the upper
    // bound on the line count would fail.
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
    r = read(gzip_member(text) + gzip_member("late\n"), stopping);
    EXPECT_EQ(r.outcome.stopped_by, "not wanted any more");
    EXPECT_EQ(r.outcome.first_error, "not wanted any more");
    EXPECT_GT(r.lines.size(), 0u);
    EXPECT_LT(r.lines.size(), 20000u) << "stopped within the first member";
}

TEST(GzipLines, Utf8Check) {
    EXPECT_TRUE(is_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x9b\xb0"));
    // In order: an overlong form of "/", the surrogate U+D800, U+110000 just above the last code
    // point, a three-byte sequence cut after two bytes, and a continuation byte with no lead byte.
    for (std::string_view bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"})
        EXPECT_FALSE(is_utf8(bad)) << bad;
}

}  // namespace
}  // namespace vx
