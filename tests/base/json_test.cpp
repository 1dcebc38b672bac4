/*
 * Covers how JSON values are written as text, how text is parsed, and how single values are
 * decoded into typed results. Much of it compares exact strings, because the number forms and
 * error messages are themselves the expected result. The member lookup is checked against a full
 * parse of the same text, so the two must accept and refuse alike. The last test covers the parser
 * that refuses repeated keys.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/decode.hpp"
#include "base/json_member.hpp"

namespace vx {
namespace bj = boost::json;

// Whole values keep ".0", so they still read as floating point, and negative zero keeps its sign.
// The form changes with size: 1e-5 is written out as 0.00001 while 1.5e-7 and 1e16 take an
// exponent. NaN has no JSON form and becomes null.
TEST(JsonText, NumbersInShortestRoundTripForm) {
    const std::pair<double, const char*> cases[] = {
        {51.5, "51.5"},     {1.0, "1.0"},       {0.0, "0.0"},       {-2.25, "-2.25"},
        {1e21, "1e21"},     {1.5e-7, "1.5e-7"}, {0.1, "0.1"},       {123456.0, "123456.0"},
        {1e-5, "0.00001"},  {1e16, "1e16"},     {-0.0, "-0.0"},
    };
    for (auto [d, text] : cases) {
        EXPECT_EQ(json::to_text(bj::value(d)), text) << d;
    }
    EXPECT_EQ(json::to_text(bj::value(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(JsonText, ObjectsKeepInsertionOrderAndSortedMapsSortByBytes) {
    bj::object o;
    o["zeta"] = 1;
    o["alpha"] = "a\"b\n\x01";
    EXPECT_EQ(json::to_text(o), R"({"zeta":1,"alpha":"a\"b\n\u0001"})");
    // Sorting goes by byte value, so "B" (0x42) comes before "a" (0x61) whatever order the pairs
    // are given in.
    auto sorted = json::sorted_object({{"b", 1}, {"B", 2}, {"a", 3}});
    EXPECT_EQ(json::to_text(sorted), R"({"B":2,"a":3,"b":1})");
    EXPECT_EQ(json::to_text_pretty(bj::value{{"a", bj::array{}}, {"b", bj::array{1, 2}}}),
              "{\n  \"a\": [],\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonText, ParseReportsTrailingTextAndIncompleteInput) {
    EXPECT_TRUE(json::parse(R"({"a":1})").ok());
    EXPECT_FALSE(json::parse(R"({"a":1} x)").ok());
    EXPECT_FALSE(json::parse(R"({"a":)").ok());
    EXPECT_FALSE(json::parse("").ok());
}

// The member read without a value gives what parsing the whole text gives, line for line.
TEST(JsonText, TopLevelIntegerMemberAgreesWithTheParsedObject) {
    // The reference answer from a full parse. is_int64() is false for a fraction, an exponent form
    // and a number above INT64_MAX, so each of these gives no value instead of a converted one.
    auto parsed_t = [](std::string_view text) -> std::optional<std::int64_t> {
        auto v = json::parse(text);
        if (!v || !v->is_object()) return std::nullopt;
        const bj::value* t = v->get_object().if_contains("t");
        if (!t || !t->is_int64()) return std::nullopt;
        return t->get_int64();
    };
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {R"({"data":{"t":1},"t":5})", 5},
        {R"({"t":-3})", -3},
        {R"({"t":0})", 0},
        {R"( {"t":7} )", 7},
        {R"({"t":7,"t":9})", 9},             // the last of a key given twice
        {R"({"t":7,"t":"x"})", std::nullopt},
        {R"({"t":7,"t":{"t":8}})", std::nullopt},
        {R"({"\u0074":11})", 11},            // an escaped key is the same key
        {R"({"t ":1,"tt":2})", std::nullopt},
        {R"({"data":{"t":1}})", std::nullopt},
        {R"({"a":[{"t":1}],"b":[1,{"c":2}]})", std::nullopt},
        {R"({"t":1.5})", std::nullopt},
        {R"({"t":1e3})", std::nullopt},
        {R"({"t":9223372036854775807})", INT64_MAX},
        {R"({"t":9223372036854775808})", std::nullopt},  // above INT64_MAX
        {R"({"t":-9223372036854775808})", INT64_MIN},
        {R"({"t":true})", std::nullopt},
        {R"({"t":null})", std::nullopt},
        {R"([{"t":1}])", std::nullopt},
        {"5", std::nullopt},
        {R"({"t":1} x)", std::nullopt},      // trailing text
        {R"({"t":1,"a":)", std::nullopt},    // cut short after the member
        {R"({"t":1,"a":tru})", std::nullopt},
        {R"({"t":1,"a":"\xff"})", std::nullopt},  // not UTF-8
        {R"({"t":1 /* c */})", std::nullopt},     // comments are refused as parse refuses them
        {"", std::nullopt},
    };
    // Both routes are compared with the expected value and not just with each other, so a mistake
    // they share would still be found.
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(json::top_level_int64(text, "t"), expected) << text;
        EXPECT_EQ(parsed_t(text), expected) << text;
    }
    // Nesting as deep as the parser refuses is refused here too; one level less is read.
    const auto nested = [](int depth) { return "{\"t\":2,\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}"; };
    for (int depth : {31, 32, 33}) {
        EXPECT_EQ(json::top_level_int64(nested(depth), "t"), parsed_t(nested(depth))) << depth;
    }
    // Pins the two sides of the bound. Without these lines the loop would also pass if both routes
    // refused all three depths.
    EXPECT_EQ(json::top_level_int64(nested(31), "t"), 2);
    EXPECT_EQ(json::top_level_int64(nested(32), "t"), std::nullopt);
}

TEST(Decode, KindsAndTheirMessages) {
    struct Case {
        const char* json;
        // A plain function pointer is enough because the lambdas below capture nothing and so
        // convert to it.
        std::string (*run)(const bj::value&);
        const char* expected;
    };
    auto str = [](const bj::value& v) { auto r = decode::string(v); return r ? "ok:" + *r : r.error(); };
    auto i64 = [](const bj::value& v) { auto r = decode::i64(v); return r ? "ok:" + std::to_string(*r) : r.error(); };
    auto u64 = [](const bj::value& v) { auto r = decode::u64(v); return r ? "ok:" + std::to_string(*r) : r.error(); };
    auto u32 = [](const bj::value& v) { auto r = decode::u32(v); return r ? "ok:" + std::to_string(*r) : r.error(); };
    auto f64 = [](const bj::value& v) { auto r = decode::f64(v); return r ? "ok:" + std::to_string(*r) : r.error(); };
    auto list = [](const bj::value& v) { auto r = decode::string_list(v); return r ? "ok:" + std::to_string(r->size()) : r.error(); };
    // A wrong kind of value is an "invalid type", while an integer of the right kind but out of
    // range is an "invalid value": 4294967296 is 2^32, one above the largest u32. A fraction is
    // refused for i64 even when it is whole, as with 2.0, yet f64 takes the integer 7. In a list
    // the message is about the item that failed.
    const Case cases[] = {
        {R"("x")", str, "ok:x"},
        {"null", str, "invalid type: null, expected a string"},
        {"5", str, "invalid type: integer `5`, expected a string"},
        {"true", str, "invalid type: boolean `true`, expected a string"},
        {"[1]", str, "invalid type: sequence, expected a string"},
        {"{}", str, "invalid type: map, expected a string"},
        {"1.5", i64, "invalid type: floating point `1.5`, expected i64"},
        {"2.0", i64, "invalid type: floating point `2.0`, expected i64"},
        {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64"},
        {"-1", u64, "invalid value: integer `-1`, expected u64"},
        {"18446744073709551615", u64, "ok:18446744073709551615"},
        {"4294967296", u32, "invalid value: integer `4294967296`, expected u32"},
        {R"("7")", f64, "invalid type: string \"7\", expected f64"},
        {"7", f64, "ok:7.000000"},
        {R"("a")", list, "invalid type: string \"a\", expected a sequence"},
        {R"(["a",2])", list, "invalid type: integer `2`, expected a string"},
        {R"(["a","b"])", list, "ok:2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(bj::parse(c.json)), c.expected) << c.json;
    }
}

}  // namespace vx

TEST(JsonUniqueKeys, RejectsAKeyGivenTwiceInOneObjectAtAnyDepth) {
    // The same key in sibling or separate objects is allowed; only a repeat within one object
    // counts.
    EXPECT_TRUE(vx::json::parse_unique_keys(R"({"a":{"k":1},"b":{"k":2},"c":[{"k":1},{"k":2}]})").ok());
    auto nested = vx::json::parse_unique_keys(R"({"a":[{"k":1,"k":2}]})");
    ASSERT_FALSE(nested.ok());
    EXPECT_EQ(nested.error(), "duplicate field `k`");
    EXPECT_FALSE(vx::json::parse_unique_keys(R"({"a\u0062":1,"ab":2})").ok()) << "keys compare after unescaping";
    EXPECT_FALSE(vx::json::parse_unique_keys("").ok());
    EXPECT_FALSE(vx::json::parse_unique_keys("  ").ok());
    EXPECT_FALSE(vx::json::parse_unique_keys("{} {}").ok());
}
