#include "online/online_tasks.hpp"

namespace vx::online {

boost::asio::awaitable<void> run_connectivity_monitor(shell::AppHandle&) { co_return; }
boost::asio::awaitable<void> run_update_check_task(shell::AppHandle&) { co_return; }
boost::asio::awaitable<void> run_announcements_task(shell::AppHandle&) { co_return; }

}  // namespace vx::online
