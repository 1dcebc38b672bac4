// The aircraft domain's housekeeping: the periodic registry prune, the periodic save of the
// last-seen store (skipped while nothing changed), the last-seen window setter and the restore it
// may start.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <utility>

#include "aircraft/aircraft_registry.hpp"
#include "aircraft/lastseen_store.hpp"
#include "core/app_state.hpp"
#include "core/runtime.hpp"

namespace vx::aircraft {

inline constexpr std::chrono::seconds kPrunePeriod{30};
inline constexpr std::chrono::seconds kPersistPeriod{300};

// (row count, newest lastSeen) of the last snapshot a save was started for.
class PersistSignature {
public:
    // Records the signature of these rows; false when it equals the one recorded before.
    bool changed(const std::vector<LastSeenRow>& rows);

private:
    std::mutex mutex_;
    std::pair<std::size_t, std::int64_t> last_{0, 0};
};

PersistSignature& persist_signature();

// One persist cycle after its wait: snapshot, signature test, save on the blocking pool. Returns
// whether a save ran.
asio::awaitable<bool> persist_last_seen_cycle(AircraftRegistry& registry, PersistSignature& signature,
                                              const core::AppState& state, Runtime& rt);

// Every 30 s, the first at once; missed ticks fire back to back.
asio::awaitable<void> prune_registry_task();
// Every 300 s, the first 300 s after start.
asio::awaitable<void> persist_last_seen_task(core::AppStatePtr state);

asio::awaitable<void> restore_last_seen_task(std::filesystem::path data_root);

// Stores the window and starts a restore when the window grew (or force), is above 0 and the
// domain is on. Returns whether a restore was started.
bool set_aircraft_lastseen_window(std::filesystem::path data_root, std::int64_t window_ms, bool force,
                                  bool domain_on);
bool set_aircraft_lastseen_window(AircraftRegistry& registry, Runtime& rt, std::filesystem::path data_root,
                                  std::int64_t window_ms, bool force, bool domain_on);

}  // namespace vx::aircraft
