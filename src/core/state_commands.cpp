/*
 * Connects command names to the functions that read and change the shared state, and carries out
 * the saving of API keys. A key save notes the old values, writes the file, updates memory and
 * then compares old with new to signal only the users of changed keys. The other handlers pass
 * their arguments straight on.
 */
#include "core/state_commands.hpp"

#include <filesystem>

#include "base/log.hpp"
#include "core/api_key_store.hpp"
#include "core/domain_signals.hpp"
#include "core/domain_switches.hpp"
#include "core/status.hpp"

namespace vx::core {

Result<void> save_api_keys_store(AppState& state, ApiKeyStore store) {
    const Credentials old_credentials = state.active_credentials.get();
    // The AIS key is resolved from the store, separately from the credentials, so its old value
    // must be taken before the store is replaced.
    const std::string old_ais_key = state.api_key_store.read(resolve_ais_stream_key);
    // Derived now because the store is moved away further down.
    Credentials credentials = credentials_of_active_profile(store);
    const std::filesystem::path data_root = state.data_root.get();

    // The file is written before anything changes in memory, so that a failed save leaves the
    // keys in effect equal to the keys on disk and the error reply means nothing was changed.
    if (auto written = save_api_key_store(data_root, store); !written) return written;

    // Both are in place before any signal below goes out, so whoever reacts to one finds the new
    // keys.
    state.api_key_store.set(std::move(store));
    state.active_credentials.set(credentials);

    if (credentials.client_id != old_credentials.client_id ||
        credentials.client_secret != old_credentials.client_secret) {
        // The hook may be unset; then there is nothing to call.
        if (auto& invalidate = domain_hooks().invalidate_opensky_token) invalidate();
    }
    if (state.api_key_store.read(resolve_ais_stream_key) != old_ais_key) {
        // fetch_add returns the value before the addition, so the + 1 gives the new epoch: from 4
        // the log shows 5.
        const std::uint64_t epoch = ships::ships_reconnect_epoch.fetch_add(1) + 1;
        log::info("ships", "reconnect requested (epoch={})", epoch);
    }
    if (credentials.space_track_user != old_credentials.space_track_user ||
        credentials.space_track_pass != old_credentials.space_track_pass) {
        // A flag, not a counter: two changes before it is cleared count as one.
        satellites::space_track_credentials_changed.exchange(true);
    }
    return ok();
}

// The template types, the argument names in braces and the lambda's parameters describe the same
// arguments in the same order, so they have to change together.
void register_state_commands(CommandRegistry& reg) {
    reg.sync<>("get_status", 1, {}, [](CommandContext& c) -> Result<StatusReport> { return get_status(c.state); });
    reg.sync<>("get_domain_enabled", 1, {},
               [](CommandContext& c) -> Result<bj::value> { return get_domain_enabled(c.state); });
    reg.sync<Text, Bool>("set_domain_enabled", 1, {"domain", "enabled"},
                         [](CommandContext& c, std::string domain, bool enabled) -> Result<void> {
                             return set_domain_enabled(c.state, domain, enabled, restores_on(c.runtime));
                         });
    reg.sync<Text, Int>("set_lastseen_window", 1, {"domain", "seconds"},
                        [](CommandContext& c, std::string domain, std::int64_t seconds) -> Result<std::int64_t> {
                            return set_lastseen_window(c.state, domain, seconds, restores_on(c.runtime));
                        });
    reg.sync<>("get_api_keys_store", 1, {},
               [](CommandContext& c) -> Result<ApiKeyStore> { return c.state.api_key_store.get(); });
    reg.sync<Record<ApiKeyStore>>("save_api_keys_store", 1, {"store"},
                                  [](CommandContext& c, ApiKeyStore store) -> Result<void> {
                                      return save_api_keys_store(c.state, std::move(store));
                                  });
}

}  // namespace vx::core
