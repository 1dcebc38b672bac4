/*
 * Holds the streaming JSON writer to the same output, byte for byte, as the functions that
 * serialise through values. Numbers and strings go through both and the results are compared, with
 * tables for known edge cases and loops for wide coverage. A nested document is then written call
 * by call and compared with the same document parsed and serialised. The last test covers the pool
 * of shared text buffers and when it may hand a buffer out again.
 */
#include "base/json_writer.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "base/json.hpp"

namespace vx::json {
namespace {

std::string via_writer(double d) {
    std::string out;
    Writer(out).number(d);
    return out;
}

std::string via_value(double d) {
    std::string out;
    append_number(out, d);
    return out;
}

TEST(JsonWriter, NumbersMatchTheValueSerialiser) {
    // Includes both zeros, values on each side of the points where the exponent form begins, the
    // smallest subnormal, the largest finite value, and NaN and the infinities.
    const double table[] = {0.0, -0.0, 1.0, -1.0, 51.5, 0.1, 0.3, 1e-5, 9.99999e-6, 1e-7, 1e15, 9999999999999998.0,
                            1e16, 1e21, 1e22, 123456789012345678.0, 5e-324, std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::min(), 10972.800000000001, 0.514444 * 480,
                            std::nan(""), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
    for (double d : table) EXPECT_EQ(via_writer(d), via_value(d)) << d;

    // Random bit patterns cover every exponent; random decimals the ranges our records hold.
    std::mt19937_64 rng(18);
    std::uniform_real_distribution<double> coordinate(-180.0, 180.0);
    for (int i = 0; i < 200'000; ++i) {
        // Reinterprets 64 random bits as a double, so subnormals, NaN and infinities can come up
        // too. ASSERT stops at the first mismatch, where EXPECT could report up to 200,000 of
        // them.
        const double bits = std::bit_cast<double>(rng());
        ASSERT_EQ(via_writer(bits), via_value(bits)) << bits;
        // Rounding to six decimals gives values with a short decimal form. The product below
        // usually needs many more digits, which exercises the long form as well.
        const double c = std::round(coordinate(rng) * 1e6) / 1e6;
        ASSERT_EQ(via_writer(c), via_value(c)) << c;
        const double scaled = c * 0.3048;
        ASSERT_EQ(via_writer(scaled), via_value(scaled)) << scaled;
    }
}

TEST(JsonWriter, StringsAndStructureMatchTheValueSerialiser) {
    std::string every_byte;
    for (int c = 1; c < 256; ++c) every_byte += static_cast<char>(c);
    // The explicit length 10 is needed to keep the zero byte: built from the pointer alone, the
    // string would end after "nul". every_byte starts at 1, so zero is covered here and in the
    // loop below.
    const std::string texts[] = {"", "plain", std::string("nul\0inside", 10), "quote\" back\\slash", every_byte,
                                 "\xe2\x80\xae bidi", "tab\tline\n"};
    for (const auto& t : texts) {
        std::string out;
        Writer(out).string(t);
        std::string reference;
        append_string(reference, t);
        EXPECT_EQ(out, reference);
    }
    // Every byte at every place of a run longer than two words.
    for (int c = 0; c < 256; ++c) {
        // 17 places are two runs of eight bytes and one byte more, so the special byte also falls
        // on both edges of each run and on the leftover byte.
        for (std::size_t at = 0; at < 17; ++at) {
            std::string t(17, 'a');
            t[at] = static_cast<char>(c);
            std::string out;
            Writer(out).string(t);
            std::string reference;
            append_string(reference, t);
            ASSERT_EQ(out, reference) << c << " at " << at;
        }
    }

    const auto value = boost::json::parse(
        R"({"a":[],"b":{},"c":[1,{"d":null,"e":[true,false,"x"]},[[]]],"f":-7,"g":2.5})");
    // Starting with text already in the string checks that the writer appends to it and does not
    // clear it.
    std::string out = "prefix:";
    Writer w(out);
    // No call here writes a comma, so the writer must place them itself, including after an empty
    // container and after a nested one has closed, as between the object and [[]] in "c".
    w.begin_object();
    w.key("a"), w.begin_array(), w.end_array();
    w.key("b"), w.begin_object(), w.end_object();
    w.key("c"), w.begin_array(), w.integer(1), w.begin_object();
    w.key("d"), w.null();
    w.key("e"), w.begin_array(), w.boolean(true), w.boolean(false), w.string("x"), w.end_array();
    w.end_object(), w.begin_array(), w.begin_array(), w.end_array(), w.end_array(), w.end_array();
    w.key("f"), w.integer(-7);
    w.key("g"), w.number(2.5);
    w.end_object();
    EXPECT_EQ(out, "prefix:" + to_text(value));
}

TEST(JsonWriter, PoolHandsBackOnlyBuffersNobodyHolds) {
    SharedTextPool pool(1);
    auto first = pool.acquire();
    // 65,536 characters are far too many for storage inside the string object, so data() points to
    // allocated memory and comparing addresses later says something about reuse.
    first->assign(1 << 16, 'x');
    const char* storage = first->data();
    // A second owner of the same buffer. Resetting first then leaves the buffer in use, and the
    // next acquire has to return another one.
    std::shared_ptr<const std::string> held = first;
    first.reset();
    auto second = pool.acquire();
    EXPECT_NE(second.get(), held.get()) << "a buffer still held by a page must not be rewritten";
    held.reset();
    second.reset();
    auto third = pool.acquire();
    // The buffer comes back empty but at the old address: its contents are cleared while its
    // allocation is kept.
    EXPECT_TRUE(third->empty());
    EXPECT_EQ(third->data(), storage) << "a released buffer is reused with its capacity";
}

}  // namespace
}  // namespace vx::json
