#include "aircraft/aircraft_sources.hpp"

#include "aircraft/aggregator_client.hpp"
#include "aircraft/aircraft_tasks.hpp"
#include "net/endpoints.hpp"

namespace vx::aircraft {

void start_aircraft_sources(shell::AppHandle& app, core::AppStatePtr state) {
    AircraftSourcesConfig config;
    config.http = make_aggregator_http();
    config.endpoints = AdsbEndpoints{net::endpoint("adsb_lol"), net::endpoint("adsb_fi")};
    spawn_aircraft_tasks(app, std::move(state), std::move(config));
}

// Gliders arrive with their own feed; until then the task has nothing to do.
boost::asio::awaitable<void> ogn_task(core::AppStatePtr) { co_return; }

}  // namespace vx::aircraft
