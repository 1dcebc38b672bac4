/*
 * Starts the domain's long-running coroutines on the shared runtime, all detached, so the caller
 * gets no handle to wait for them or cancel them. Which ones start depends on the configuration:
 * the prune, the persist and the premium poll need nothing from it, while the community and
 * OpenSky pollers need an HTTP client.
 */
#include "aircraft/aircraft_tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "aircraft/aircraft_housekeeping.hpp"
#include "aircraft/point_sweep.hpp"
#include "aircraft/premium_poll.hpp"
#include "aircraft/tracked_refresh.hpp"
#include "core/runtime.hpp"
#include "base/log.hpp"

namespace vx::aircraft {

void spawn_aircraft_tasks(shell::AppHandle& app, core::AppStatePtr state, AircraftSourcesConfig config) {
    Runtime& rt = runtime();
    asio::co_spawn(rt.executor(), prune_registry_task(), asio::detached);
    asio::co_spawn(rt.executor(), persist_last_seen_task(state), asio::detached);
    if (!config.http) {
        log::info("adsb", "no HTTP client configured - the community ADS-B tick is not started");
    } else {
        // The tick's fan-out shares the task's state between its requests: one strand keeps them apart.
        asio::co_spawn(asio::make_strand(rt.executor()), adsb_tick_task(app, state, config.http, config.endpoints),
                       asio::detached);
        // A strand of its own: this task's handlers do not overlap each other but may run
        // alongside the tick.
        asio::co_spawn(asio::make_strand(rt.executor()),
                       tracked_refresh_task(app, state, config.http, config.endpoints.aggregator_a), asio::detached);
        if (!config.aggregator_c.empty()) {
            asio::co_spawn(asio::make_strand(rt.executor()),
                           point_query_sweep_task(app, state, config.http, config.aggregator_c), asio::detached);
        }
    }
    asio::co_spawn(rt.executor(), premium_poll_task(app, state), asio::detached);
    // Last because state and the endpoints are moved into this task; one added below would find
    // them moved from.
    if (config.http && !config.opensky.api.empty()) {
        // On a strand: a wake is posted to the waiting poller's strand.
        asio::co_spawn(asio::make_strand(rt.executor()),
                       opensky_poll_task(app, std::move(state), std::move(config.opensky)), asio::detached);
    }
}

}  // namespace vx::aircraft
