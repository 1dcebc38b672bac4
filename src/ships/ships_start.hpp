// The ships domain's start routine, called once by the setup hook.
#pragma once
#include "core/app_state.hpp"
#include "shell/shell.hpp"

namespace vx::ships {

// Loads the ship caches, starts the national feeds and the snapshot import and spawns the ships
// tasks; problems are logged inside and never stop it.
void start_ships(shell::AppHandle& app, core::AppStatePtr state);

}  // namespace vx::ships
