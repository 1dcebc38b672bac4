// The online services' background tasks, spawned once by the setup hook; each runs its own
// schedule until the process ends.
#pragma once
#include <boost/asio/awaitable.hpp>

#include "shell/shell.hpp"

namespace vx::online {

boost::asio::awaitable<void> run_connectivity_monitor(shell::AppHandle& app);
boost::asio::awaitable<void> run_update_check_task(shell::AppHandle& app);
boost::asio::awaitable<void> run_announcements_task(shell::AppHandle& app);

}  // namespace vx::online
