// The two satellite commands through the real dispatcher: the held catalogue's direct form (or
// null) and the lookup's argument rule.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "satellites/commands.hpp"
#include "support/dispatch_harness.hpp"

namespace vx::satellites {
namespace {

core::CommandRegistry satellite_commands() {
    core::CommandRegistry reg;
    register_satellites_commands(reg);
    return reg;
}

TEST(SatelliteCommands, SnapshotAndLookupArguments) {
    testing::DispatchHarness h(satellite_commands());
    auto none = h.call_json("get_satellites_snapshot", "{}");
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.text, "null");
    h.state.satellites_snapshot.set(SatellitesSnapshot{5, {Tle{"A", "1 x", "2 y", "seed"}}});
    EXPECT_EQ(h.call_json("get_satellites_snapshot", "{}").text,
              R"({"fetchedAt":5,"tles":[{"name":"A","l1":"1 x","l2":"2 y","group":"seed"}]})");

    // Numbers that do not normalise answer null without a request.
    auto letters = h.call_json("get_satellite_info", R"({"norad":"ISS"})");
    EXPECT_TRUE(letters.ok);
    EXPECT_EQ(letters.text, "null");
    auto number = h.call_json("get_satellite_info", R"({"norad":25544})");
    EXPECT_FALSE(number.ok);
    EXPECT_NE(number.text.find("norad"), std::string::npos) << number.text;
    EXPECT_FALSE(h.call_json("get_satellite_info", "{}").ok);
}

}  // namespace
}  // namespace vx::satellites
