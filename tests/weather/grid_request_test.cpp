/*
 * Runs decode_record for GridRequest over a table of JSON texts and pins both the decoded fields
 * and the exact wording of the errors. Each text is parsed by Boost.JSON and decoded, and the
 * outcome becomes one string: show() for a request, the error itself for a refusal. The table
 * covers the two accepted shapes, an object read by key and an array read by position.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "weather/grid_request.hpp"

namespace vx::weather {
namespace {

// Renders a decoded request so that a case can state it in one line.
std::string show(const GridRequest& r) {
    // The size test in the loop adds a comma only when something already follows the bracket. An
    // absent model prints as none without quotes and an empty one as '', so the table can tell
    // them apart.
    std::string s = "[";
    for (const auto& v : r.variables) s += (s.size() > 1 ? "," : "") + v;
    s += "] model=" + (r.model ? "'" + *r.model + "'" : std::string("none"));
    s += " provider=" + (r.provider ? "'" + *r.provider + "'" : std::string("none"));
    s += r.force_refresh ? " refresh" : "";
    return s;
}

TEST(GridRequestDecode, TakesAnObjectOrAShortArray) {
    struct Case {
        const char* json;
        bool ok;
        const char* expected;  // show() of the request, or the error
    };
    // Array places are variables, model, provider and forceRefresh, and a short array leaves the
    // rest unset: [["a"],"m",null,true] skips the provider yet still refreshes. Null means absent
    // for model and provider but is refused for forceRefresh.
    const Case cases[] = {
        {R"({"variables":["temperature_2m","cape"]})", true, "[temperature_2m,cape] model=none provider=none"},
        {R"({"variables":[],"model":"gfs_seamless","provider":"grib-gfs","forceRefresh":true,"x":1})", true,
         "[] model='gfs_seamless' provider='grib-gfs' refresh"},
        {R"({"variables":["a"],"model":null,"provider":null})", true, "[a] model=none provider=none"},
        // An empty string is a value, not the default.
        {R"({"variables":["a"],"model":"","provider":""})", true, "[a] model='' provider=''"},
        {R"(["a"])", false, R"(invalid type: string "a", expected a sequence)"},
        {R"([["a"]])", true, "[a] model=none provider=none"},
        {R"([["a"],"m",null,true])", true, "[a] model='m' provider=none refresh"},
        {R"({"model":"m"})", false, "missing field `variables`"},
        {R"({"variables":null})", false, "invalid type: null, expected a sequence"},
        {R"({"variables":["a",2]})", false, "invalid type: integer `2`, expected a string"},
        {R"({"variables":["a"],"model":3})", false, "invalid type: integer `3`, expected a string"},
        {R"({"variables":["a"],"forceRefresh":null})", false, "invalid type: null, expected a boolean"},
        {R"({"variables":["a"],"forceRefresh":"yes"})", false, R"(invalid type: string "yes", expected a boolean)"},
        // A wrong value is found before a missing key.
        {R"({"provider":false})", false, "invalid type: boolean `false`, expected a string"},
        {"[]", false, "invalid length 0, expected struct GridRequest with 4 elements"},
        {R"([["a"],"m","p",false,1])", false, "invalid length 5, expected fewer elements in array"},
        {R"([["a"],"m","p",null])", false, "invalid type: null, expected a boolean"},
        {"null", false, "invalid type: null, expected struct GridRequest"},
        {R"("temperature_2m")", false, R"(invalid type: string "temperature_2m", expected struct GridRequest)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = decode_record(boost::json::parse(c.json), std::type_identity<GridRequest>{});
        // The result holds either a request or an error, so the message reads whichever side
        // exists.
        ASSERT_EQ(r.ok(), c.ok) << (r ? show(*r) : r.error());
        EXPECT_EQ(r ? show(*r) : r.error(), c.expected);
    }
}

}  // namespace
}  // namespace vx::weather
