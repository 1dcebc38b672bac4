/*
 * Gathers the HTTP client and the named endpoints into one configuration and passes it with the
 * app state to the task spawner; the glider feed runs as a coroutine of its own.
 */
#include "aircraft/aircraft_sources.hpp"

#include "aircraft/aggregator_client.hpp"
#include "aircraft/aircraft_tasks.hpp"
#include "aircraft/ogn_feed.hpp"
#include "net/endpoints.hpp"

namespace vx::aircraft {

void start_aircraft_sources(shell::AppHandle& app, core::AppStatePtr state) {
    AircraftSourcesConfig config;
    config.http = make_aggregator_http();
    config.endpoints = AdsbEndpoints{net::endpoint("adsb_lol"), net::endpoint("adsb_fi")};
    // An empty address here leaves the point sweep unstarted.
    config.aggregator_c = net::endpoint("airplanes_live");
    config.opensky = OpenSkyEndpoints{net::endpoint("opensky_api"), net::endpoint("opensky_auth")};
    spawn_aircraft_tasks(app, std::move(state), std::move(config));
}

boost::asio::awaitable<void> ogn_task(core::AppStatePtr state) { co_await run_ogn_feed(std::move(state)); }

}  // namespace vx::aircraft
