// The satellite catalogue as records: one element set (`Tle`) and one whole catalogue
// (`SatellitesSnapshot`), with their two JSON forms. The direct form (keys in declaration order)
// is the cache file, the get_satellites_snapshot reply and the satellites-update payload; the
// value form (keys in byte order) is what the recorder and the tracking ingest receive.
#pragma once
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.hpp"

namespace vx::satellites {

struct Tle {
    std::string name;
    std::string l1;
    std::string l2;
    std::string group;

    bool operator==(const Tle&) const = default;
};

struct SatellitesSnapshot {
    std::int64_t fetched_at = 0;  // Unix s; 0 for the built-in seed
    std::vector<Tle> tles;

    bool operator==(const SatellitesSnapshot&) const = default;
};

// Direct form: {"name","l1","l2","group"} and {"fetchedAt","tles"} in that order.
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Tle& t);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const SatellitesSnapshot& s);

// The direct form as compact text.
std::string snapshot_text(const SatellitesSnapshot& s);

// Value form: the same keys in byte order (fetchedAt, tles; group, l1, l2, name).
boost::json::value tle_value(const Tle& t);
boost::json::value serialize_satellites_snapshot(const SatellitesSnapshot& s);

// Readers of either form (object or positional array). Every field is required, a key given
// twice is an error, unknown keys are skipped, fetchedAt must fit a signed 64-bit integer.
Result<Tle> tle_from_json(const boost::json::value& v);
Result<SatellitesSnapshot> snapshot_from_json(const boost::json::value& v);

// Parses one JSON text (white space may follow it) and refuses any object with a key given
// twice, which the document model would silently collapse.
Result<boost::json::value> parse_json_strict(std::string_view text);

// For the command argument decoder.
Result<SatellitesSnapshot> decode_record(const boost::json::value& v,
                                         std::type_identity<SatellitesSnapshot>);

}  // namespace vx::satellites
