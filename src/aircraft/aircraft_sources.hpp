// The aircraft domain's start routines, called once by the setup hook.
#pragma once
#include <boost/asio/awaitable.hpp>

#include "core/app_state.hpp"
#include "shell/shell.hpp"

namespace vx::aircraft {

// Spawns the seven long-running aircraft tasks on the runtime and returns at once.
void start_aircraft_sources(shell::AppHandle& app, core::AppStatePtr state);

// The glider feed; runs until the process ends.
boost::asio::awaitable<void> ogn_task(core::AppStatePtr state);

}  // namespace vx::aircraft
