/*
 * Decodes view boxes from JSON in their two forms, an object with named members or an array of
 * four numbers, and checks the result or the exact error text. One table drives everything: each
 * row is parsed, decoded and compared. A failing row ends at its error text, since it has no box
 * to look at.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/view_box.hpp"

namespace vx {
namespace {

struct Case {
    const char* json;
    bool ok;
    const char* error;
    ViewBox box;
};

TEST(ViewBoxDecode, TakesAnObjectOrAFourNumberArray) {
    // The array order is minLon, maxLon, minLat, maxLat, while an object's members may come in any
    // order and extra ones such as "zoom" are ignored. A member of the wrong type is reported
    // ahead of missing ones: {"maxLon":"2"} names the string although minLon is absent too.
    const Case cases[] = {
        {R"({"minLon":-10,"maxLon":10.5,"minLat":40,"maxLat":60,"zoom":3})", true, "", {-10, 10.5, 40, 60}},
        {R"({"maxLat":4,"minLat":3,"maxLon":2,"minLon":1})", true, "", {1, 2, 3, 4}},
        {"[170, -170, -5.5, 5.5]", true, "", {170, -170, -5.5, 5.5}},
        // Decoding keeps what it is given; whether a box is usable is its user's decision.
        {R"({"minLon":500,"maxLon":0,"minLat":9,"maxLat":-9})", true, "", {500, 0, 9, -9}},
        {R"({"minLon":1,"maxLon":2,"minLat":3})", false, "missing field `maxLat`", {}},
        {R"({"min_lon":1,"max_lon":2,"min_lat":3,"max_lat":4})", false, "missing field `minLon`", {}},
        {R"({"maxLon":"2"})", false, R"(invalid type: string "2", expected f64)", {}},
        {R"({"minLon":1,"maxLon":2,"minLat":null,"maxLat":4})", false, "invalid type: null, expected f64", {}},
        {"[1,2,3]", false, "invalid length 3, expected struct ViewBox with 4 elements", {}},
        {"[]", false, "invalid length 0, expected struct ViewBox with 4 elements", {}},
        {"[1,2,3,4,5]", false, "invalid length 5, expected fewer elements in array", {}},
        {"[1,true,3,4]", false, "invalid type: boolean `true`, expected f64", {}},
        {R"("1,2,3,4")", false, R"(invalid type: string "1,2,3,4", expected struct ViewBox)", {}},
        {"7", false, "invalid type: integer `7`, expected struct ViewBox", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The type_identity argument only names the type to decode; no ViewBox has to be built to
        // choose it.
        auto r = decode_record(boost::json::parse(c.json), std::type_identity<ViewBox>{});
        ASSERT_EQ(r.ok(), c.ok) << (r ? "" : r.error());
        if (!c.ok) {
            EXPECT_EQ(r.error(), c.error);
            // A failed result holds no box, so the member comparisons below must not be reached.
            continue;
        }
        EXPECT_EQ(r->min_lon, c.box.min_lon);
        EXPECT_EQ(r->max_lon, c.box.max_lon);
        EXPECT_EQ(r->min_lat, c.box.min_lat);
        EXPECT_EQ(r->max_lat, c.box.max_lat);
    }
}

}  // namespace
}  // namespace vx
