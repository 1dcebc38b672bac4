// The commands of the shared state that belong to no domain: the status report, the domain
// switches and last-seen windows, the API-key store, and the migration notice.
#pragma once
#include "core/api_keys.hpp"
#include "core/app_state.hpp"
#include "core/commands.hpp"
#include "base/result.hpp"

namespace vx::core {

// get_status, get_domain_enabled, set_domain_enabled, set_lastseen_window, migration_notice,
// get_api_keys_store and save_api_keys_store.
void register_state_commands(CommandRegistry& reg);

// Writes the new store to api-keys.json and, only when that succeeded, puts it and its active
// credentials in effect and signals the neighbours whose keys changed: the OpenSky sign-in
// (client id or secret), the ships stream (the resolved AIS key) and the satellites' Space-Track
// fallback (user or password). A failed write changes nothing and returns the system's text.
Result<void> save_api_keys_store(AppState& state, ApiKeyStore store);

}  // namespace vx::core
