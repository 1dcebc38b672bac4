// What every fakeworld service file provides: a function that mounts its routes on the server
// and names the endpoints (service name -> path prefix) it serves for the endpoints file.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "http_server.hpp"
#include "support/loopback_server.hpp"
#include "support/test_pki.hpp"
#include "world.hpp"

namespace fakeworld {


using Endpoints = std::map<std::string, std::string>;  // service -> path prefix on this server, or a full URL

// The one root the stand-in makes at start and the loopback leaf it signed: every TLS service of
// the stand-in (the gateway, the AIS stream) serves that leaf, so the one root file named by
// VANTORIX_GATEWAY_TEST_ROOT lets the app trust them all.
const vx::test::TestPki& stand_in_pki();

void mount_aggregators(Server& server, World& world, Endpoints& endpoints);
// OpenSky's token service and state vectors (the world's flights and a few of its own).
void mount_opensky(Server& server, World& world, Endpoints& endpoints);
// The glider network's APRS-IS stream on its own loopback port and its device database.
void mount_ogn(Server& server, Endpoints& endpoints);
// Starts the AIS stream's WebSocket listeners (TLS and plain, each on its own loopback port) with
// `ships` vessels and names the TLS one (wss://) in the endpoints; /control/ships tells the plain
// one's URL.
void mount_ais_stream(Server& server, Endpoints& endpoints, std::size_t ships, std::uint64_t seed);
void mount_basemaps(Server& server, Endpoints& endpoints);
// The page's geocoder, Street View coverage tiles and embed page, and terrarium elevation tiles.
void mount_places(Server& server, Endpoints& endpoints);
// The Norwegian AIS stream on its own loopback TCP port ("tcp://127.0.0.1:<port>").
void mount_kystverket(Server& server, World& world, Endpoints& endpoints);
void mount_vessel_photos(Server& server, World& world, Endpoints& endpoints);
// The aircraft look-ups' registries, photo hosts and the paid ADS-B providers (lookups.cpp).
void mount_lookups(Server& server, World& world, Endpoints& endpoints);
void mount_digitraffic(Server& server, World& world, Endpoints& endpoints);
void mount_online(Server& server, World& world, Endpoints& endpoints);
// catalog: satellites in the catalogue (at least the built-in 12,000; more are debris clouds).
void mount_satellites(Server& server, World& world, Endpoints& endpoints, std::size_t catalog = 0);
// MET Norway's point forecasts and Open-Meteo's lattice forecast.
void mount_weather(Server& server, Endpoints& endpoints);
// USGS quakes, NHC storms, GDACS alerts, the SWPC aurora grid, SondeHub balloons and FIRMS fires.
struct HazardOptions {
    std::uint64_t seed = 42;
    std::size_t quakes = 300;   // --quakes, up to 20,000
    std::size_t sondes = 500;   // --sondes, up to 5,000
    std::size_t fires = 2000;   // --fires, up to 500,000
    std::string firms_key = "DEMOFIRMSKEY0123456789ABCDEF0000";  // the one key FIRMS accepts
};
void mount_hazards(Server& server, Endpoints& endpoints, const HazardOptions& options);
// The imagery the page fetches itself: the radar index and tiles, the daily mosaic, cloud imagery.
void mount_imagery(Server& server, Endpoints& endpoints);
// NOMADS' GFS GRIB2 files of the clock's run on a grid of 1 or 0.25 degrees.
void mount_nomads(Server& server, Endpoints& endpoints, double grid_degrees, const std::string& sample_path);
// The camera services (--cameras N catalogue entries); after mount_online, whose gateway answers
// the camera routes through serve_camera_gateway. main_base: this server's "http://127.0.0.1:port".
void mount_cameras(Server& server, Endpoints& endpoints, std::size_t count, std::string main_base,
                   std::string gateway_base);
// A gateway request (already authorised) under /v1/catalog, /v1/roadcams or /v1/frames/; false
// for any other path.
bool serve_camera_gateway(const std::string& path, vx::test::Exchange& ex);
// The gateway's static ships tree (served by the gateway of mount_online) and its switches.
// Every transit agency's archives and vehicle feeds, `vehicles` per feed.
void mount_transit(Server& server, Endpoints& endpoints, std::size_t vehicles);
class SnapshotTree;
void mount_ships_snapshot(Server& server);
SnapshotTree& ships_snapshot_tree();

}  // namespace fakeworld
