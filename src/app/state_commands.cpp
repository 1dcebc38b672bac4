/*
 * Registers the seven state commands through the registry's "unavailable" form, each with its run
 * mode, argument types and argument names.
 */
#include "app/state_commands.hpp"

namespace vx::app {

void register_state_commands(CommandRegistry& reg) {
    reg.unavailable<>("get_status", 1, RunMode::sync, {});
    reg.unavailable<>("get_domain_enabled", 1, RunMode::sync, {});
    // Types and names pair by position: Text goes with "domain", Bool with "enabled".
    reg.unavailable<Text, Bool>("set_domain_enabled", 1, RunMode::sync, {"domain", "enabled"});
    reg.unavailable<Text, Int>("set_lastseen_window", 1, RunMode::sync, {"domain", "seconds"});
    reg.unavailable<>("migration_notice", 1, RunMode::sync, {});
    reg.unavailable<>("get_api_keys_store", 1, RunMode::sync, {});
    reg.unavailable<Any>("save_api_keys_store", 1, RunMode::sync, {"store"});
}

}  // namespace vx::app
