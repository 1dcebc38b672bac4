#include "satellites/commands.hpp"

namespace vx::satellites {

using namespace core;

void register_satellites_commands(CommandRegistry& reg) {
    reg.unavailable<>("get_satellites_snapshot", 5, RunMode::sync, {});
    reg.unavailable<Text>("get_satellite_info", 5, RunMode::async, {"norad"});
}

}  // namespace vx::satellites
