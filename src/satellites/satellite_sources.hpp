// The satellites domain's start routine, called once by the setup hook.
#pragma once
#include "core/app_state.hpp"
#include "shell/shell.hpp"

namespace vx::satellites {

// Spawns the catalogue task and the tracked-satellites task and returns at once.
void start_satellites(shell::AppHandle& app, core::AppStatePtr state);

}  // namespace vx::satellites
