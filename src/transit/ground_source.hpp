// The transit domain's start routine and its hourly expiry of downloaded data.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "shell/shell.hpp"
#include "transit/data_store.hpp"

namespace vx::transit {

// Loads the built-in stop files and the route-type index, then spawns the vehicle poll loop.
void start_ground_source(shell::AppHandle& app, core::AppStatePtr state);

// Fills the stop index from the first of the places holding each agency's stops file, logs what
// it found, and returns the "id=count" items.
std::string seed_stops(const std::vector<std::filesystem::path>& places);


}  // namespace vx::transit
