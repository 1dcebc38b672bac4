#include "ships/commands.hpp"

#include "ships/view_box.hpp"

namespace vx::ships {

using namespace core;

void register_ships_commands(CommandRegistry& reg) {
    reg.unavailable<Size, Bool, Opt<Int>, Opt<Record<ViewBox>>>(
        "set_ship_broadcast_prefs", 4, RunMode::sync, {"budget", "filterActive", "selectedMmsi", "viewBox"});
    reg.unavailable<Opt<Int>, Opt<Int>, Opt<Text>, Opt<Text>>("get_ship_photo", 4, RunMode::async,
                                                             {"imo", "mmsi", "name", "typeCat"});
    reg.unavailable<>("promote_cache_to_seed", 4, RunMode::sync, {});
}

}  // namespace vx::ships
