// The transit domain's start routine and its hourly expiry of downloaded data.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <filesystem>

#include "core/app_state.hpp"
#include "shell/shell.hpp"

namespace vx::transit {

// Loads the built-in stop files and the route-type index, then spawns the vehicle poll loop.
void start_ground_source(shell::AppHandle& app, core::AppStatePtr state);

// One expiry pass at once and then one every hour for the life of the process.
boost::asio::awaitable<void> transit_ttl_sweep_task(std::filesystem::path data_root);

}  // namespace vx::transit
