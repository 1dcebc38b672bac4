// Starts the aircraft domain's long-running tasks on the shared runtime, each detached: the
// registry prune, the last-seen persist, the community ADS-B tick and the premium poll, in that
// order. The other pollers are started next to these as they land.
#pragma once
#include <memory>

#include "aircraft/adsb_tick.hpp"
#include "aircraft/aggregator_http.hpp"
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
};

void spawn_aircraft_tasks(shell::AppHandle& app, core::AppStatePtr state, AircraftSourcesConfig config);

}  // namespace vx::aircraft
