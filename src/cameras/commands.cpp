#include "cameras/commands.hpp"

namespace vx::cameras {

using namespace core;

void register_cameras_commands(CommandRegistry& reg) {
    reg.unavailable<>("get_remote_catalog", 8, RunMode::async, {});
    reg.unavailable<>("get_road_cameras", 8, RunMode::async, {});
    reg.unavailable<Text>("fetch_gateway_frame", 8, RunMode::async, {"url"});
    reg.unavailable<Text, Text>("fetch_netraveldata_cctv", 8, RunMode::async, {"user", "pass"});
    reg.unavailable<Text>("fetch_utic_cctv", 8, RunMode::async, {"key"});
    reg.unavailable<Text, Text>("fetch_vegvesen_cctv", 8, RunMode::async, {"user", "pass"});
}

}  // namespace vx::cameras
