#include "aircraft/aircraft_housekeeping.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vx::aircraft {

bool PersistSignature::changed(const std::vector<LastSeenRow>& rows) {
    std::int64_t newest = 0;
    for (const auto& r : rows) newest = std::max(newest, r.last_seen);
    const std::pair<std::size_t, std::int64_t> now{rows.size(), newest};
    std::lock_guard lock(mutex_);
    if (now == last_) return false;
    last_ = now;
    return true;
}

PersistSignature& persist_signature() {
    static PersistSignature s;
    return s;
}

asio::awaitable<bool> persist_last_seen_cycle(AircraftRegistry& registry, PersistSignature& signature,
                                              const app::AppState& state, Runtime& rt) {
    std::vector<LastSeenRow> rows = snapshot_last_seen_rows(registry);
    if (rows.empty()) co_return false;
    // Recorded before the save and whatever its outcome: a failed save is tried again only once
    // the rows change.
    if (!signature.changed(rows)) co_return false;
    std::filesystem::path root = state.data_root.get();
    const std::size_t count = rows.size();
    const Clock& clock = registry.clock();
    try {
        co_await rt.run_blocking([root = std::move(root), rows = std::move(rows), count, &clock]() mutable {
            persist_last_seen_job(root, std::move(rows), count, clock);
            return true;
        });
    } catch (...) {
        // The job logs its own outcome; an abnormal end is dropped.
    }
    co_return true;
}

asio::awaitable<void> prune_registry_task() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(due);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        prune_aircraft_registry();
        due += kPrunePeriod;
    }
}

asio::awaitable<void> persist_last_seen_task(app::AppStatePtr state) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(kPersistPeriod);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await persist_last_seen_cycle(aircraft_registry(), persist_signature(), *state, runtime());
    }
}

namespace {
asio::awaitable<void> restore_into(AircraftRegistry& registry, Runtime& rt, std::filesystem::path data_root) {
    try {
        co_await rt.run_blocking([&registry, root = std::move(data_root)] {
            restore_last_seen_job(registry, root);
            return true;
        });
    } catch (...) {
        // The job logs its own outcome; an abnormal end is dropped.
    }
}
}  // namespace

asio::awaitable<void> restore_last_seen_task(std::filesystem::path data_root) {
    co_await restore_into(aircraft_registry(), runtime(), std::move(data_root));
}

bool set_aircraft_lastseen_window(AircraftRegistry& registry, Runtime& rt, std::filesystem::path data_root,
                                  std::int64_t window_ms, bool force, bool domain_on) {
    const std::int64_t previous = registry.exchange_window_ms(window_ms);
    if (window_ms > 0 && domain_on && (force || window_ms > previous)) {
        asio::co_spawn(rt.executor(), restore_into(registry, rt, std::move(data_root)), asio::detached);
        return true;
    }
    return false;
}

bool set_aircraft_lastseen_window(std::filesystem::path data_root, std::int64_t window_ms, bool force,
                                  bool domain_on) {
    return set_aircraft_lastseen_window(aircraft_registry(), runtime(), std::move(data_root), window_ms,
                                        force, domain_on);
}

}  // namespace vx::aircraft
