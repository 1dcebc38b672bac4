#include "online/commands.hpp"

namespace vx::online {

using namespace core;

void register_online_commands(CommandRegistry& reg) {
    reg.unavailable<>("connectivity_status", 7, RunMode::sync, {});
    reg.unavailable<>("connectivity_recheck", 7, RunMode::async, {});
    reg.unavailable<>("check_for_update", 7, RunMode::async, {});
    reg.unavailable<>("announcements_current", 7, RunMode::async, {});
    reg.unavailable<Text, Text, Number, Number, TextList>("community_submit", 7, RunMode::async,
                                                          {"videoId", "name", "lat", "lon", "tags"});
    reg.unavailable<Text>("community_remove", 7, RunMode::async, {"videoId"});
    reg.unavailable<Text, Opt<Text>>("community_report", 7, RunMode::async, {"videoId", "reason"});
    reg.unavailable<>("community_list", 7, RunMode::async, {});
}

}  // namespace vx::online
