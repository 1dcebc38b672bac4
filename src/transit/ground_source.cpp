/*
 * Prepares the transit lookup data on disk and then leaves the vehicle polling to a detached
 * coroutine. The stop index and the route-type index are filled on the calling thread before the
 * coroutine is spawned, so the poll loop starts with both lookups already attempted. A lookup that
 * finds no files does not stop the start.
 */
#include "transit/ground_source.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.hpp"
#include "core/runtime.hpp"
#include "platform/data_dir.hpp"
#include "transit/agency_table.hpp"
#include "transit/data_store.hpp"
#include "transit/ground_poll.hpp"
#include "transit/stop_index.hpp"

namespace vx::transit {

namespace fs = std::filesystem;

namespace {
fs::path seed_data_folder() {
    auto dir = platform::resource_dir();
    return dir ? *dir / "seed-data" : fs::path();
}
}  // namespace

std::string seed_stops(const std::vector<fs::path>& places) {
    AgencyStops stops;
    std::string items;
    for (const TransitAgency& a : transit_agency_table()) {
        for (const fs::path& place : places) {
            // The seed folder is an empty path when there is no resource directory; joined to a
            // file name it would be looked up relative to the working directory.
            if (place.empty()) continue;
            auto loaded = load_stops_file(place / (a.id + "-stops.json"));
            if (!loaded) continue;
            if (!items.empty()) items += ' ';
            items += fmt::format("{}={}", a.id, loaded->size());
            stops.emplace(a.id, std::move(*loaded));
            break;
        }
    }
    // Runs even when no file was loaded, so the index then becomes an empty one.
    replace_stop_index(std::move(stops));
    if (items.empty()) {
        log::info("ground",
                  "no agency-stops files found — keyed metro agencies (BART, etc.) won't resolve stop_id-only entries");
    } else {
        log::info("ground", "subway stops loaded: {}", items);
    }
    return items;
}

void start_ground_source(shell::AppHandle& app, core::AppStatePtr state) {
    auto map = ground_vehicles();
    const fs::path data_root = state->data_root.get();
    // The order is the priority: a stops file in the data root wins over the bundled one for the
    // same agency.
    std::vector<fs::path> places{data_root, seed_data_folder()};
#ifdef VANTORIX_SOURCE_SEED_DATA
    places.emplace_back(VANTORIX_SOURCE_SEED_DATA);
#endif
    (void)seed_stops(places);
    if (!data_root.empty()) load_route_type_index(data_root);
    auto subway = std::make_shared<SubwayStateMap>();
    state->ground_status.write([](GroundStatus& s) { s.enabled = false; });
    boost::asio::co_spawn(vx::runtime().executor(), ground_poll_loop(app, state, map, subway),
                          boost::asio::detached);
}

}  // namespace vx::transit
