/*
 * Asks one source for the aircraft around a fixed list of hubs, in turn, and publishes one frame
 * from the answers. The query list is built once in the constructor; run() then repeats step(),
 * which either idles or makes one sweep. Each answer goes into the shared registry as it arrives,
 * so a failing hub costs only its own part. The failure counter outlives the sweeps and thins the
 * log during an outage.
 */
#include "aircraft/point_sweep.hpp"

#include <fmt/format.h>

#include <limits>

#include "aircraft/aircraft_frame.hpp"
#include "base/log.hpp"

namespace vx::aircraft {

std::vector<FeedEntry> point_sweep_feeds(std::string_view aggregator_c_base) {
    std::string base(aggregator_c_base);
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::vector<FeedEntry> feeds;
    for (std::size_t i = 0; i < kSweepHubs; ++i) {
        const Hub& h = kAggregatorAHubs[i];
        feeds.push_back({std::string(h.code), fmt::format("{}/v2/point/{}/{}/250", base, format_coordinate(h.lat),
                                                          format_coordinate(h.lon))});
    }
    return feeds;
}

PointSweep::PointSweep(shell::AppHandle& app, core::AppStatePtr state, std::string aggregator_c_base,
                       PointSweepDeps deps)
    : app_(app), state_(std::move(state)), feeds_(point_sweep_feeds(aggregator_c_base)), deps_(deps) {}

asio::awaitable<void> PointSweep::step() {
    // The switch is read before a sweep and not during it, so a sweep that has begun still visits
    // its remaining hubs after the domain goes off.
    if (!state_->aircraft_enabled.load()) {
        co_await deps_.sleeper.sleep(kSweepIdleCheck);
        co_return;
    }
    co_await sweep();
}

asio::awaitable<void> PointSweep::run() {
    for (;;) co_await step();
}

asio::awaitable<void> PointSweep::sweep() {
    const std::size_t before = deps_.registry.size();
    std::size_t raw = 0;
    std::size_t hubs_ok = 0;
    const AdsbFetch io{deps_.http, deps_.sleeper, deps_.clock};
    for (const FeedEntry& feed : feeds_) {
        Result<std::vector<AircraftState>> outcome = err("request did not complete");
        try {
            outcome = co_await fetch_adsb_feed(io, feed.url);
        } catch (const std::exception& e) {
            outcome = err(e.what());
        }
        if (outcome) {
            raw += outcome->size();
            ++hubs_ok;
            deps_.registry.upsert_batch(*outcome);
        } else if (failed_sweeps_ % 20 == 0) {
            // Reached at counts 0, 20, 40 and so on: a new outage is logged at once, a lasting one
            // every 20th sweep.
            log::info("aggregator-c", "{} failed: {}", feed.label, outcome.error());
        }
        // The pause follows every query, the last included, because run() adds none between
        // sweeps; 13 hubs take at least 14.3 s.
        co_await deps_.sleeper.sleep(kSweepHubPause);
    }
    if (hubs_ok == 0) {
        // Stops at the maximum, since a wrap to 0 would look like a fresh start.
        if (failed_sweeps_ < std::numeric_limits<std::uint32_t>::max()) ++failed_sweeps_;
        const std::int64_t now = deps_.clock.unix_ms();
        state_->aircraft_status.write([&](AircraftStatus& st) { refresh_feed_health(st, now); });
        co_return;
    }
    failed_sweeps_ = 0;
    const FrameCounts counts =
        emit_aircraft_update(app_, deps_.registry, deps_.handoff, deps_.clock,
                             deps_.broadcast ? deps_.broadcast->prefs() : std::optional<AircraftBroadcastPrefs>{});
    // Guards an unsigned subtraction: 500 before and 480 after gives 0, not a huge number.
    const std::uint64_t added = counts.registry_size > before ? counts.registry_size - before : 0;
    log::info("aggregator-c", "sweep: {}/{} hubs ok, raw {}, +{} new, merged total {}", hubs_ok, kSweepHubs, raw,
              added, counts.registry_size);
    const std::int64_t now = deps_.clock.unix_ms();
    state_->aircraft_status.write([&](AircraftStatus& st) {
        st.count = counts.frame_size;
        st.live_count = counts.live_count;
        note_feed_success(st, now);
    });
}

asio::awaitable<void> point_query_sweep_task(shell::AppHandle& app, core::AppStatePtr state,
                                             std::shared_ptr<AggregatorHttp> http, std::string aggregator_c_base) {
    TimerSleeper sleeper;
    auto handoff = aircraft_handoff();
    // The sweep keeps references to the client, the sleeper and the hand-off, so this coroutine's
    // frame must hold all three until run() ends.
    PointSweep sweep(app, std::move(state), std::move(aggregator_c_base),
                     PointSweepDeps{*http, sleeper, system_clock(), aircraft_registry(), *handoff, &aircraft_broadcast()});
    co_await sweep.run();
}

}  // namespace vx::aircraft
