/*
 * Three endless coroutines share one pattern: fetch or check, act on the result, wait, repeat. The
 * connectivity loop leaves its pacing to monitor_round, while the other two sleep through
 * sleep_for. The loops have no exit, so an exception leaving a round ends that task for good.
 */
#include "online/online_tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "online/announcements.hpp"
#include "online/gateway.hpp"
#include "online/update_check.hpp"

namespace vx::online {
using namespace std::chrono_literals;

boost::asio::awaitable<void> sleep_for(std::chrono::seconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

MonitorDeps product_monitor_deps() {
    return {connectivity(), sleep_for, [](shell::AppHandle& app) { return recheck_gateway_session(app); },
            default_probe_targets()};
}

boost::asio::awaitable<void> run_connectivity_monitor(shell::AppHandle& app) {
    auto ex = co_await boost::asio::this_coro::executor;
    // Detached on the same executor, so the session's run proceeds alongside the rounds and its
    // outcome is not seen here.
    boost::asio::co_spawn(ex, gateway_session().run(app, sleep_for), boost::asio::detached);
    const MonitorDeps deps = product_monitor_deps();
    for (;;) co_await monitor_round(app, deps);
}

boost::asio::awaitable<void> run_update_check_task(shell::AppHandle& app) {
    // Kept in this coroutine's frame, because check_for_update takes it by reference and reads it
    // again after suspending.
    const DownloadSite site = default_download_site();
    co_await sleep_for(900s);
    for (;;) {
        announce_if_new(app, co_await check_for_update(site));
        // Counted from the end of a check, so a slow check moves the next one later.
        co_await sleep_for(43200s);
    }
}

boost::asio::awaitable<void> run_announcements_task(shell::AppHandle&) {
    co_await sleep_for(20s);
    for (;;) {
        auto notices = co_await announcements().fetch(local_today());
        if (!notices.empty()) log::info("announce", "{} notice(s) currently in window", notices.size());
        co_await sleep_for(43200s);
    }
}

}  // namespace vx::online
