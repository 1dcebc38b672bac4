/*
 * Checks the Base64 decoder in two ways: a table pins which texts it accepts and the exact error
 * for each refusal, and a round trip through the encoder checks that both directions agree. The
 * error texts carry the symbol's byte value and its offset, so a change to the wording or to the
 * order of the checks shows up here. The two tests share no state.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/base64.hpp"

namespace vx::base64 {
namespace {

struct DecodeCase {
    std::string input;
    bool ok;
    std::string expected;  // the bytes, or the error text
};

TEST(Base64Decode, AcceptsOnlyCanonicalPaddedStandardText) {
    // "aGl=" shows the last-symbol rule: "l" has the value 37, binary 100101, and three symbols
    // carry 18 bits for two bytes, so its low two bits, 01, are left over and the text is refused.
    // "k" is 36, binary 100100, and passes.
    const DecodeCase cases[] = {
        {"", true, ""},
        {"aGk=", true, "hi"},
        {"aA==", true, "h"},
        {"aGVsbG8h", true, "hello!"},
        {"+/8=", true, "\xfb\xff"},
        {"AAAA", true, std::string("\0\0\0", 3)},
        // White space and line breaks are not part of the alphabet.
        {"aG\nk=", false, "Invalid symbol 10, offset 2."},
        {" aGk=", false, "Invalid symbol 32, offset 0."},
        {"aGk*", false, "Invalid symbol 42, offset 3."},
        // The URL-safe alphabet is not accepted.
        {"-_8=", false, "Invalid symbol 45, offset 0."},
        {"\xc3\xa9==", false, "Invalid symbol 195, offset 0."},
        // Padding in the middle: the first "=" is the offending symbol.
        {"aA==aGk=", false, "Invalid symbol 61, offset 2."},
        {"a=k=", false, "Invalid symbol 61, offset 1."},
        {"a", false, "Invalid input length: 1"},
        {"aGVsb", false, "Invalid input length: 5"},
        {"a===", false, "Invalid input length: 4"},
        {"aGk", false, "Invalid padding"},
        {"aA=", false, "Invalid padding"},
        {"aGk==", false, "Invalid padding"},
        {"aGVs=", false, "Invalid padding"},
        {"====", false, "Invalid padding"},
        // Bits beyond the last byte must be zero.
        {"aGl=", false, "Invalid last symbol 108, offset 2."},
        {"aB==", false, "Invalid last symbol 66, offset 1."},
        {"aGVsbG9=", false, "Invalid last symbol 57, offset 6."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = decode(c.input);
        // Has to be an ASSERT: the next line picks the value or the error by the state of r, and
        // the comparison means nothing once that state is wrong.
        ASSERT_EQ(r.ok(), c.ok) << (r ? std::string("decoded") : r.error());
        EXPECT_EQ(r ? *r : r.error(), c.expected);
    }
}

TEST(Base64Decode, RoundTripsEveryLengthAndByteValue) {
    std::mt19937 rng(7);
    std::string bytes;
    // The byte is appended after the checks, so each pass sees exactly len bytes, starting with
    // none. Lengths 0 to 69 meet every remainder modulo 3, and so each form of padding.
    for (int len = 0; len < 70; ++len) {
        SCOPED_TRACE(len);
        auto text = encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        auto back = decode(text);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, bytes);
        bytes.push_back(static_cast<char>(rng() & 0xff));
    }
    std::string all;
    // The counter is an int because an unsigned char could never reach 256 and the loop would not
    // end.
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    EXPECT_EQ(*decode(encode(all)), all);
}

}  // namespace
}  // namespace vx::base64
