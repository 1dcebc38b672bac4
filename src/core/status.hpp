// The status report: how each live domain is doing, copied out of the shared state under read
// locks for the front end's status card and health panel.
#pragma once
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <string>

#include "core/aircraft_status.hpp"
#include "core/app_state.hpp"
#include "core/ships_status.hpp"
#include "core/ground_status.hpp"

namespace vx::core {

// The satellites entry, built from the held catalogue and the satellite source status.
struct DomainStatus {
    std::uint64_t count = 0;       // element sets held
    std::int64_t fetched_at = 0;   // Unix s of the held catalogue
    std::string source;
    bool blocked = false;
    std::string note;
};

struct StatusReport {
    aircraft::AircraftStatus aircraft;
    ships::ShipsStatus ships;  // with the stream's live counters in place of its stored copies
    DomainStatus satellites;
    transit::GroundStatus ground;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const DomainStatus& s);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const StatusReport& r);

// Takes only read locks: the two satellite locks one after the other, then the aircraft, ships
// and ground status locks together, in that order.
StatusReport get_status(const AppState& state);

}  // namespace vx::core
