#include "lookups/commands.hpp"

namespace vx::lookups {

using namespace core;

void register_lookups_commands(CommandRegistry& reg) {
    reg.unavailable<Text, Opt<Text>>("get_aircraft_photo", 10, RunMode::async, {"icao24", "acType"});
    reg.unavailable<Text>("get_aircraft_route", 10, RunMode::async, {"callsign"});
    reg.unavailable<Number, Number, Number, Number>("set_premium_bbox", 10, RunMode::sync,
                                                    {"west", "south", "east", "north"});
}

}  // namespace vx::lookups
