#include "aircraft/aircraft_housekeeping.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

namespace vx::aircraft {

namespace {
// Moves the calling coroutine onto the blocking pool for the job and back afterwards. The job
// runs inline in the coroutine rather than in a lambda handed to another coroutine, which g++ 12
// miscompiles when the lambda owns the job's data.
asio::awaitable<void> hop_to(Runtime& rt) {
    co_await asio::post(asio::bind_executor(rt.blocking().get_executor(), asio::use_awaitable));
}
asio::awaitable<void> hop_back(const asio::any_io_executor& home) {
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
}
}  // namespace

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
                                              const core::AppState& state, Runtime& rt) {
    std::vector<LastSeenRow> rows = snapshot_last_seen_rows(registry);
    if (rows.empty()) co_return false;
    // Recorded before the save and whatever its outcome: a failed save is tried again only once
    // the rows change.
    if (!signature.changed(rows)) co_return false;
    const std::filesystem::path root = state.data_root.get();
    const std::size_t count = rows.size();
    const auto home = co_await asio::this_coro::executor;
    co_await hop_to(rt);
    try {
        persist_last_seen_job(root, std::move(rows), count, registry.clock());
    } catch (...) {
        // The job logs its own outcome; an abnormal end is dropped.
    }
    co_await hop_back(home);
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

asio::awaitable<void> persist_last_seen_task(core::AppStatePtr state) {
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
    const auto home = co_await asio::this_coro::executor;
    co_await hop_to(rt);
    try {
        restore_last_seen_job(registry, data_root);
    } catch (...) {
        // The job logs its own outcome; an abnormal end is dropped.
    }
    co_await hop_back(home);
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
