// The online services' background tasks, spawned once by the setup hook; each runs its own
// schedule until the process ends. The connectivity monitor also starts the gateway session's
// keeper, whose reports are what first moves the state out of init.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "online/connectivity.hpp"
#include "shell/shell.hpp"

namespace vx::online {

boost::asio::awaitable<void> run_connectivity_monitor(shell::AppHandle& app);
boost::asio::awaitable<void> run_update_check_task(shell::AppHandle& app);
boost::asio::awaitable<void> run_announcements_task(shell::AppHandle& app);

// A timer wait on the calling coroutine's executor.
boost::asio::awaitable<void> sleep_for(std::chrono::seconds d);
// The monitor's dependencies in the product: the process-wide record and session, real timers,
// the probe hosts of the endpoints table.
MonitorDeps product_monitor_deps();

}  // namespace vx::online
