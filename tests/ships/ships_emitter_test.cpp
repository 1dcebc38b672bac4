// The emitter's early frame: one per switch-on of the ships domain, as soon as the table holds
// ships, and never while the domain is off.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ships/ships_tasks.hpp"

namespace vx::ships {
namespace {

TEST(EarlyShipsFrame, OncePerSwitchOnAsSoonAsTheTableHoldsShips) {
    struct Case {
        std::string name;
        std::vector<std::pair<bool, std::size_t>> polls;  // (domain on, rows in the table) per poll
        std::vector<bool> want;
    };
    const std::vector<Case> cases = {
        {"off: never, whatever the table holds", {{false, 0}, {false, 40}, {false, 40}}, {false, false, false}},
        {"switched on over an empty table: the poll after the first ships came",
         {{false, 0}, {true, 0}, {true, 0}, {true, 600}, {true, 900}, {true, 1200}},
         {false, false, false, true, false, false}},
        {"switched on over the ships restored from disk: at once", {{false, 30}, {true, 30}, {true, 31}}, {false, true, false}},
        {"on from the first poll (restored at start)", {{true, 0}, {true, 5}, {true, 9}}, {false, true, false}},
        {"off before any ship came: nothing, and the next switch-on arms it again",
         {{true, 0}, {false, 0}, {false, 50}, {true, 50}, {true, 60}},
         {false, false, false, true, false}},
        {"each switch-on its own early frame", {{true, 10}, {true, 10}, {false, 10}, {true, 10}, {true, 10}},
         {true, false, false, true, false}},
    };
    for (const auto& c : cases) {
        EarlyShipsFrame early;
        std::vector<bool> got;
        for (const auto& [on, rows] : c.polls) got.push_back(early.due(on, rows));
        EXPECT_EQ(got, c.want) << c.name;
    }
}

}  // namespace
}  // namespace vx::ships
