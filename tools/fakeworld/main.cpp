// fakeworld: a loopback stand-in for the outside services the app speaks to, with deterministic
// synthetic data. It listens on 127.0.0.1 only and never reaches the internet.
//
//   fakeworld [--port N] [--write-endpoints FILE] [--scale N] [--ships N] [--satellites N]
//             [--vehicles N] [--cameras N] [--seed N] [--gfs-grid 1|0.25] [--gfs-sample FILE]
//             [--quakes N] [--sondes N] [--fires N]
//
// --port 0 (the default) picks a free port; --write-endpoints writes {"service": "<base URL>"}
// once the socket listens; --scale multiplies the default 3,000 aircraft and may be a fraction
// (--scale 0.34 gives 1,020); the AIS stream carries as many ships as aircraft (at most 300,000)
// unless --ships gives their number (1 to 300,000); --satellites grows the catalogue past its
// 12,000 (up to 39,000, as five-digit catalogue numbers allow) with debris; --gfs-grid sets the GFS
// files' grid in degrees (0.25, as the real files, by default; 1 writes them 16 times faster), and
// --gfs-sample serves a real GFS file instead as every hour (nomads.cpp);
// --cameras sets the camera catalogue's size (default 300, at most 60,000); --quakes (300, at most
// 20,000), --sondes (500, at most 5,000) and --fires (2,000, at most 500,000) size the hazard feeds.
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "service.hpp"

namespace {

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "fakeworld: %s\nusage: fakeworld [--port N] [--write-endpoints FILE] [--scale N] [--ships N] [--satellites N] [--vehicles N] [--cameras N] [--seed N] [--gfs-grid 1|0.25] [--gfs-sample FILE] [--quakes N] [--sondes N] [--fires N]\n", why);
    std::exit(2);
}

unsigned long long number_arg(int argc, char** argv, int& i) {
    if (i + 1 >= argc) usage("missing value");
    char* end = nullptr;
    const unsigned long long v = std::strtoull(argv[++i], &end, 10);
    if (!end || *end) usage("not a number");
    return v;
}

double scale_arg(int argc, char** argv, int& i) {
    if (i + 1 >= argc) usage("missing value");
    char* end = nullptr;
    const double v = std::strtod(argv[++i], &end);
    if (!end || *end) usage("not a number");
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long long port = 0, seed = 42, ships = 0, satellites = 0, transit_vehicles = 30, cameras = 300;
    double scale = 1, gfs_grid = 0.25;
    std::string endpoints_file, gfs_sample;
    fakeworld::HazardOptions hazards;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--port") port = number_arg(argc, argv, i);
        else if (a == "--scale") scale = scale_arg(argc, argv, i);
        else if (a == "--seed") seed = number_arg(argc, argv, i);
        else if (a == "--gfs-grid") {
            gfs_grid = scale_arg(argc, argv, i);
            if (gfs_grid != 1 && gfs_grid != 0.25) usage("gfs-grid must be 1 or 0.25");
        }
        else if (a == "--ships") {
            ships = number_arg(argc, argv, i);
            if (ships < 1 || ships > 300'000) usage("ships must be 1 to 300,000");
        } else if (a == "--satellites") {
            satellites = number_arg(argc, argv, i);
            if (satellites > 39'000) usage("satellites must be at most 39,000");
        }
        else if (a == "--vehicles") {
            transit_vehicles = number_arg(argc, argv, i);
            if (transit_vehicles > 20'000) usage("vehicles must be at most 20,000 per feed");
        }
        else if (a == "--cameras") {
            cameras = number_arg(argc, argv, i);
            if (cameras < 1 || cameras > 60'000) usage("cameras must be 1 to 60,000");
        }
        else if (a == "--quakes") {
            hazards.quakes = number_arg(argc, argv, i);
            if (hazards.quakes < 1 || hazards.quakes > 20'000) usage("quakes must be 1 to 20,000");
        } else if (a == "--sondes") {
            hazards.sondes = number_arg(argc, argv, i);
            if (hazards.sondes > 5'000) usage("sondes must be at most 5,000");
        } else if (a == "--fires") {
            hazards.fires = number_arg(argc, argv, i);
            if (hazards.fires > 500'000) usage("fires must be at most 500,000");
        }
        else if (a == "--gfs-sample" && i + 1 < argc) gfs_sample = argv[++i];
        else if (a == "--write-endpoints" && i + 1 < argc) endpoints_file = argv[++i];
        else usage(("unknown argument " + a).c_str());
    }
    if (port > 65535) usage("port out of range");
    if (!(scale * 3000 >= 1) || scale > 1000) usage("scale must give 1 to 3,000,000 aircraft");

    fakeworld::World world(static_cast<std::size_t>(3000 * scale + 0.5), seed);
    fakeworld::Server server(static_cast<std::uint16_t>(port));
    fakeworld::Endpoints endpoints;
    fakeworld::mount_aggregators(server, world, endpoints);
    fakeworld::mount_opensky(server, world, endpoints);
    fakeworld::mount_ogn(server, endpoints);
    fakeworld::mount_ais_stream(server, endpoints,
                                ships ? ships : std::min<std::size_t>(3000 * scale, 300'000), seed);
    fakeworld::mount_basemaps(server, endpoints);
    fakeworld::mount_places(server, endpoints);
    fakeworld::mount_kystverket(server, world, endpoints);
    fakeworld::mount_vessel_photos(server, world, endpoints);
    fakeworld::mount_lookups(server, world, endpoints);
    fakeworld::mount_digitraffic(server, world, endpoints);
    fakeworld::mount_ships_snapshot(server);
    fakeworld::mount_online(server, world, endpoints);
    fakeworld::mount_satellites(server, world, endpoints, satellites);
    fakeworld::mount_transit(server, endpoints, transit_vehicles);
    fakeworld::mount_weather(server, endpoints);
    fakeworld::mount_nomads(server, endpoints, gfs_grid, gfs_sample);
    hazards.seed = seed;
    fakeworld::mount_hazards(server, endpoints, hazards);
    fakeworld::mount_imagery(server, endpoints);
    fakeworld::mount_cameras(server, endpoints, cameras, "http://127.0.0.1:" + std::to_string(server.port()),
                             endpoints["vantorix_gateway"]);
    server.route("/health", [](const fakeworld::Request&) { return fakeworld::Response::json(R"({"ok":true})"); });

    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    if (!endpoints_file.empty()) {
        boost::json::object o;
        for (const auto& [service, prefix] : endpoints) o[service] = prefix.starts_with("/") ? base + prefix : prefix;
        auto written = vx::write_file_atomic(endpoints_file, vx::json::to_text_pretty(o) + "\n");
        if (!written) {
            vx::log::info("fakeworld", "cannot write {}: {}", endpoints_file, written.error());
            return 1;
        }
    }
    vx::log::info("fakeworld", "{} aircraft on great circles", world.flights().size());
    vx::log::info("fakeworld", "listening on {}", base);
    server.run();
}
