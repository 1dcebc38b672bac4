// The ships domain's start routine, called once by the setup hook.
#pragma once
#include <filesystem>

#include "core/app_state.hpp"
#include "shell/shell.hpp"
#include "ships/ship.hpp"

namespace vx::ships {

// Restores the last-known fleet, merges the user's static cache over the seed, registers both
// tables and spawns the emitter, prune, persist and AIS stream tasks; problems are logged inside
// and never stop it.
void start_ships(shell::AppHandle& app, core::AppStatePtr state);

// The seed of the program's resources: <folder of the executable>/seed-data/ais-static-cache.json.
std::filesystem::path seed_file_path();

// A user entry replaces the seed's unless the seed's last_seen is at least as new.
StaticMap merge_statics(StaticMap seed, StaticMap user);

}  // namespace vx::ships
