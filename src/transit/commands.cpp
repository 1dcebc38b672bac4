#include "transit/commands.hpp"

namespace vx::transit {

using namespace core;

void register_transit_commands(CommandRegistry& reg) {
    reg.unavailable<>("list_transit_data", 9, RunMode::sync, {});
    reg.unavailable<Text>("delete_transit_data", 9, RunMode::sync, {"agencyId"});
    reg.unavailable<>("get_transit_ttl_days", 9, RunMode::sync, {});
    reg.unavailable<UInt>("set_transit_ttl_days", 9, RunMode::sync, {"days"});
    reg.unavailable<Text>("read_transit_geometry", 9, RunMode::sync, {"agencyId"});
    reg.unavailable<Text, Text>("set_transit_agency_key", 9, RunMode::sync, {"agencyId", "key"});
    reg.unavailable<>("get_transit_agency_keys", 9, RunMode::sync, {});
    reg.unavailable<Text>("download_transit_static", 9, RunMode::async, {"agencyId"});
}

}  // namespace vx::transit
