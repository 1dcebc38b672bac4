// Starts the aircraft domain's long-running tasks on the shared runtime, each detached, in this
// order: the registry prune, the last-seen persist, the community ADS-B tick, the tracked-aircraft
// refresh, the point-query sweep, the premium poll and the OpenSky poller.
#pragma once
#include <memory>

#include "aircraft/adsb_tick.hpp"
#include "aircraft/aggregator_http.hpp"
#include "aircraft/opensky.hpp"
#include "core/app_state.hpp"

namespace vx::shell {
class AppHandle;
}

namespace vx::aircraft {

struct AircraftSourcesConfig {
    // The shared HTTP client behind the aggregator interface, with a 10 s total time-out; without
    // one the tick is not started.
    std::shared_ptr<AggregatorHttp> http;
    AdsbEndpoints endpoints;
    std::string aggregator_c;  // the point-query sweep's base; empty: no sweep
    OpenSkyEndpoints opensky;  // empty api: no OpenSky poller
};

void spawn_aircraft_tasks(shell::AppHandle& app, core::AppStatePtr state, AircraftSourcesConfig config);

}  // namespace vx::aircraft
