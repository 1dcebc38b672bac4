// The satellite catalogue as the shared state holds it and get_satellites_snapshot returns it.
#pragma once
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vx::satellites {

struct Tle {
    std::string name;
    std::string l1;
    std::string l2;
    std::string group;
};

struct SatellitesSnapshot {
    std::int64_t fetched_at = 0;  // Unix s
    std::vector<Tle> tles;
};

inline void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Tle& t) {
    jv = boost::json::object{{"name", t.name}, {"l1", t.l1}, {"l2", t.l2}, {"group", t.group}};
}

inline void tag_invoke(boost::json::value_from_tag, boost::json::value& jv,
                       const SatellitesSnapshot& s) {
    boost::json::object o;
    o["fetchedAt"] = s.fetched_at;
    o["tles"] = boost::json::value_from(s.tles);
    jv = std::move(o);
}

}  // namespace vx::satellites
