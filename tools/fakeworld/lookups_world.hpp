// What the look-ups' stand-in (lookups.cpp) and the paid providers' (premium.cpp) share: the
// faults set through /control/lookups, the premium fleet's airframes and the generated photos.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service.hpp"

namespace fakeworld {

struct LookupFaults {
    std::mutex mutex;
    std::map<std::string, std::string> faults;  // service -> fault
    std::vector<std::string> collected;         // "header: value" that reached the redirect target
    // The service's answer while a fault is set (slow faults only wait), or nothing.
    std::optional<Response> apply(const std::string& service, const Request& r, const std::string& redirect_base);
};
LookupFaults& lookup_faults();

struct Airframe {
    std::string registration, icao_type, manufacturer, type_name, owner, country;
};

// The paid providers; called by mount_lookups.
void mount_premium(Server& server, World& world, Endpoints& endpoints);
// An airframe of the premium fleet by its lower-case hex.
std::optional<Airframe> premium_airframe(const std::string& hex);
// A PNG of an aircraft against the sky, padded to exactly `bytes` bytes (at least its own size).
std::string aircraft_png(const std::string& name, std::size_t bytes);

}  // namespace fakeworld
