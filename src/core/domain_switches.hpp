// The per-domain switches and the aircraft and ships last-seen windows that the front end sets.
// Nothing here is persisted: every process starts with all domains off.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/app_state.hpp"
#include "core/runtime.hpp"
#include "base/result.hpp"

namespace vx::core {

// 1096 days: the longest window any store keeps.
inline constexpr std::int64_t kMaxLastSeenWindowMs = 94'694'400'000;

// How the switches start the detached restores of recently seen objects from disk; each is given
// a copy of the data root.
struct RestoreSpawner {
    std::function<void(std::filesystem::path)> aircraft;  // restore_last_seen_task
    std::function<void(std::filesystem::path)> ships;     // restore_last_known_task
};

// The restore tasks spawned on the runtime.
RestoreSpawner restores_on(Runtime& runtime);

// Switches a domain ("aircraft", "ships", "satellites", "ground"; exact match) on or off with
// every effect on its neighbours. Not short-cut when the domain already has that state.
// Error: "unknown domain: {}".
Result<void> set_domain_enabled(AppState& state, std::string_view domain, bool enabled,
                                const RestoreSpawner& restores);

// The four enable flags as an object in byte order of the names.
boost::json::value get_domain_enabled(const AppState& state);

// Stores the domain's ("aircraft" or "ships") window of `seconds`, clamped to 0..1096 days, and
// returns it in whole seconds. Error: "unknown domain: {}".
Result<std::int64_t> set_lastseen_window(AppState& state, std::string_view domain, std::int64_t seconds,
                                         const RestoreSpawner& restores);

}  // namespace vx::core
