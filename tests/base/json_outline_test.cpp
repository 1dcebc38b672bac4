/*
 * Checks a light scan that finds the members of a JSON object or the items of an array as places
 * in the original text, and a strict check of whether a text is JSON at all. The scan gives back
 * raw slices, so the tests compare source text, with escapes and inner spacing untouched. The
 * strict check is tested with texts whose brackets balance in number but not in kind.
 */
#include "base/json_outline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::json {
namespace {

// Refused text gives "none" and an empty object gives "", so the two stay apart. Values are
// resolved against the same text that was outlined, since they are held as places in it.
std::string members_text(std::string_view text) {
    auto m = outline_object(text);
    if (!m) return "none";
    std::string out;
    for (const auto& x : *m) out += std::string(x.key) + "=" + std::string(x.value.of(text)) + ";";
    return out;
}

TEST(JsonOutline, MembersAndItemsFollowStringsAndBrackets) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({})", ""},
        {R"( {"a":1,"b":[1,{"c":"]}"}],"d":"x\"}"} )", R"(a=1;b=[1,{"c":"]}"}];d="x\"}";)"},
        {R"({ "sp" : true , "n" : null })", "sp=true;n=null;"},
        {R"({"k\"ey":-1.5e3})", R"(k\"ey=-1.5e3;)"},
        {R"({"a":1,"a":2})", "none"},  // a key twice
        {R"({"a":1,})", "none"},
        {R"({"a" 1})", "none"},
        {R"({"a":"open)", "none"},
        {R"({"a":[1,2})", "none"},
        {R"([1])", "none"},
        {"", "none"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(members_text(text), want) << text;

    // The commas and brackets inside strings and nested arrays must not split items: "a,b" and the
    // string "]" each stay within one item, and the spaces around items are trimmed.
    const std::string list = R"([ {"id":"a,b"} , [1,[2]] ,"]",3 ])";
    auto items = outline_array(list);
    ASSERT_TRUE(items);
    std::vector<std::string> got;
    for (const auto& s : *items) got.emplace_back(s.of(list));
    EXPECT_EQ(got, (std::vector<std::string>{R"({"id":"a,b"})", "[1,[2]]", R"("]")", "3"}));
    EXPECT_TRUE(outline_array("[]")->empty());
    EXPECT_FALSE(outline_array("[1,]"));
    EXPECT_FALSE(outline_array("[1 2]"));
}

TEST(JsonOutline, IsJsonIsStrictAndBuildsNothing) {
    for (std::string_view good : {R"({"a":[1,2.5,"x"]})", " null ", R"("\u00e9")", "[[[]]]"})
        EXPECT_TRUE(is_json(good)) << good;
    // What the outline lets through (brackets counted, not matched) is refused here.
    for (std::string_view bad : {"{]", R"({"a":1]})", "[1,]", "01", "{} {}", "\"\xff\"", "", "tru"})
        EXPECT_FALSE(is_json(bad)) << bad;
    // These two lines place the nesting bound somewhere from 20 to 99 levels without fixing its
    // exact value.
    EXPECT_TRUE(is_json(std::string(20, '[') + std::string(20, ']')));
    EXPECT_FALSE(is_json(std::string(100, '[') + std::string(100, ']'))) << "deeper than the bound";
}

}  // namespace
}  // namespace vx::json
