/*
 * Runs an endless cycle of waiting and refreshing. A pass picks the tracked ids whose positions
 * are stale, updates the status, then lets a few worker coroutines drain one shared list of lookup
 * addresses. Once the last worker is done, the pass merges the answers into the registry, and only
 * then builds and emits a frame from it. Two members remember the last error and the last count of
 * unusable ids, so that an unchanged condition is not logged at every pass.
 */
#include "aircraft/tracked_refresh.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value_from.hpp>

#include <fmt/format.h>

#include <unordered_set>

#include "aircraft/aircraft_frame.hpp"
#include "base/log.hpp"
#include "shell/shell.hpp"

namespace vx::aircraft {

// Short addresses are not padded with zeros: " AB12 " becomes "ab12". The length is checked after
// trimming, so surrounding blanks do not count towards the six, and lower-casing first means the
// loop needs to accept only a to f.
std::optional<std::string> normalize_icao24(std::string_view id) {
    std::string s = ascii_lower(trim_white(id));
    if (s.empty() || s.size() > 6) return std::nullopt;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return s;
}

// Trailing slashes are cut from the base because pass() adds its own before "v2". deps_ is a copy,
// but it holds references, so the objects behind them must outlive this one.
TrackedRefresh::TrackedRefresh(shell::AppHandle& app, core::AppStatePtr state, std::string aggregator_a_base,
                               TrackedRefreshDeps deps)
    : app_(app), state_(std::move(state)), base_(std::move(aggregator_a_base)), deps_(deps) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// Each pass is awaited before the next sleep, so passes never overlap and the period is the gap
// between them, not a fixed rate.
asio::awaitable<void> TrackedRefresh::run() {
    for (;;) {
        co_await deps_.sleeper.sleep(kTrackedRefreshPeriod);
        co_await pass();
    }
}

void TrackedRefresh::emit_status(const AircraftStatus& copy) {
    (void)app_.emit(kAircraftStatusEvent, boost::json::value_from(copy));
}

namespace {

// State shared by one pass and its workers. next is the index of the first unclaimed address and
// pending the number of workers still running. There is no lock, so the executor must not run the
// workers in parallel.
struct Lookups {
    std::vector<std::string> urls;
    std::size_t next = 0;
    std::size_t pending = 0;
    std::vector<Result<std::vector<AircraftState>>> outcomes;  // in completion order
    std::optional<asio::steady_timer> done;
};

// Both parameters are taken by value so that the coroutine's own frame keeps the shared state
// alive.
asio::awaitable<void> lookup_worker(std::shared_ptr<Lookups> l, AdsbFetch io) {
    while (l->next < l->urls.size()) {
        // Nothing suspends between the loop test and this increment, so two workers cannot claim
        // the same address.
        const std::string url = l->urls[l->next++];
        Result<std::vector<AircraftState>> r = err("request did not complete");
        try {
            r = co_await fetch_adsb_feed(io, url);
        } catch (const std::exception& e) {
            // An exception becomes an ordinary failed outcome. If it left the coroutine, pending
            // would not be lowered and pass() would wait on.
            r = err(e.what());
        }
        l->outcomes.push_back(std::move(r));
    }
    // The last worker to finish wakes pass() by cancelling the timer it waits on.
    if (--l->pending == 0) l->done->cancel();
}

}  // namespace

asio::awaitable<void> TrackedRefresh::pass() {
    const std::vector<std::string> ids = deps_.handoff.tracked_ids_for_domain("aircraft");
    // With nothing tracked, an overflow count left by an earlier pass is cleared. The status is
    // copied inside the write and emitted after it, and only if it changed.
    if (ids.empty()) {
        std::optional<AircraftStatus> copy;
        state_->aircraft_status.write([&](AircraftStatus& st) {
            if (st.tracked_overflow) {
                st.tracked_overflow.reset();
                copy = st;
            }
        });
        if (copy) emit_status(*copy);
        co_return;
    }

    const std::int64_t now = deps_.clock.unix_ms();
    std::vector<std::string> stale;
    for (const std::string& id : ids) {
        if (deps_.registry.tracked_refresh_candidate(id, now, kTrackedRefreshAgeMs)) stale.push_back(id);
    }
    std::vector<std::string> addresses;
    for (const std::string& id : stale) {
        if (auto a = normalize_icao24(id)) addresses.push_back(std::move(*a));
    }

    const std::size_t n = addresses.size();
    // Holds the full number of stale addresses, not the excess: 11 gives 11, while 8 or fewer give
    // no value.
    const std::optional<std::uint64_t> wanted =
        n > kTrackedLookupsPerPass ? std::optional<std::uint64_t>(n) : std::nullopt;
    std::optional<AircraftStatus> copy;
    state_->aircraft_status.write([&](AircraftStatus& st) {
        if (st.tracked_overflow == wanted) return;
        st.tracked_overflow = wanted;
        copy = st;
    });
    if (copy) {
        if (wanted) {
            log::info("adsb", "{} aircraft recordings need a per-hex refresh - only the {} oldest are being updated", n,
                      kTrackedLookupsPerPass);
        }
        emit_status(*copy);
    }

    // Counts over all tracked ids, not just the stale ones. A changed count is logged, except a
    // return to zero, which is only remembered.
    std::size_t non_hex = 0;
    for (const std::string& id : ids) {
        if (!normalize_icao24(id)) ++non_hex;
    }
    if (non_hex != last_non_hex_) {
        last_non_hex_ = non_hex;
        if (non_hex != 0) {
            log::info("adsb",
                      "{} aircraft recording(s) have an object id that is not an ICAO24 hex - they cannot be looked up",
                      non_hex);
        }
    }

    // This return comes after the status updates, so an old overflow is cleared even when no
    // lookup is due.
    if (stale.empty()) co_return;

    auto lookups = std::make_shared<Lookups>();
    for (std::size_t i = 0; i < addresses.size() && i < kTrackedLookupsPerPass; ++i) {
        lookups->urls.push_back(fmt::format("{}/v2/hex/{}", base_, addresses[i]));
    }
    const std::size_t m = lookups->urls.size();
    if (m > 0) {
        auto ex = co_await asio::this_coro::executor;
        lookups->done.emplace(ex);
        // The timer serves as a signal: with the latest possible expiry it ends by cancellation.
        lookups->done->expires_at(asio::steady_timer::time_point::max());
        const AdsbFetch io{deps_.http, deps_.sleeper, deps_.clock};
        // Set before the first worker starts, so that an early finisher cannot bring it to zero
        // too soon. Three addresses give three workers, eight give four. The loop bound is a copy
        // because pending falls as workers finish.
        lookups->pending = std::min(kTrackedLookupsInFlight, m);
        for (std::size_t w = 0, workers = lookups->pending; w < workers; ++w) {
            asio::co_spawn(ex, lookup_worker(lookups, io), asio::detached);
        }
        // Cancellation completes the wait with an error, which would be thrown here if it were not
        // redirected into ec.
        boost::system::error_code ec;
        co_await lookups->done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    bool answered = false;
    std::optional<std::string> error;
    std::vector<AircraftState> records;
    std::unordered_set<std::string> seen;
    for (auto& r : lookups->outcomes) {
        if (!r) {
            error = r.error();
            continue;
        }
        answered = true;
        for (auto& s : *r) {
            // If two answers carry the same id, the one that completed first is kept.
            if (seen.insert(s.id).second) records.push_back(std::move(s));
        }
    }

    // The pass counts as failed only if no lookup succeeded. The error kept is that of the last
    // one to complete, and it is logged only when its text differs from the previous one.
    if (!answered && error) {
        if (last_error_ != *error) {
            log::info("adsb", "tracked-aircraft refresh failed: {}", *error);
            last_error_ = *error;
        }
        co_return;
    }
    // Forgetting the error lets the same text be logged again if the failure returns after a good
    // pass.
    last_error_.reset();
    if (records.empty()) {
        log::info("adsb", "tracked refresh: {} hex lookup(s), no aircraft reporting", m);
        co_return;
    }
    const std::size_t got = records.size();
    for (auto& s : records) deps_.registry.upsert(std::move(s));
    const FrameCounts counts =
        emit_aircraft_update(app_, deps_.registry, deps_.handoff, deps_.clock,
                             deps_.broadcast ? deps_.broadcast->prefs() : std::optional<AircraftBroadcastPrefs>{});
    state_->aircraft_status.write([&](AircraftStatus& st) {
        st.count = counts.frame_size;
        st.live_count = counts.live_count;
    });
    log::info("adsb", "tracked refresh: {} of {} recorded aircraft re-fetched by hex", got, m);
}

asio::awaitable<void> tracked_refresh_task(shell::AppHandle& app, core::AppStatePtr state,
                                           std::shared_ptr<AggregatorHttp> http, std::string aggregator_a_base) {
    // The sleeper, the handoff and the http parameter live in this coroutine's frame, which keeps
    // the references given to the refresh valid while its loop runs.
    TimerSleeper sleeper;
    auto handoff = aircraft_handoff();
    TrackedRefresh refresh(app, std::move(state), std::move(aggregator_a_base),
                           TrackedRefreshDeps{*http, sleeper, system_clock(), aircraft_registry(), *handoff,
                                              &aircraft_broadcast()});
    co_await refresh.run();
}

}  // namespace vx::aircraft
