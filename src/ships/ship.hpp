// The ship records: `Ship`, the one merged row per vessel that the ship table holds, and
// `ShipStatic`, the static data (name, type, voyage, dimensions) that labels positions as they
// arrive. Ship has two JSON forms with the same keys: the record form, written straight from the
// typed record in declaration order (the `ships-update` payload and ships-lastknown.json), and the
// value form, a generic object whose keys come out in byte order (recorder and tracking).
#pragma once
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace vx::ships {

struct Ship {
    std::int64_t mmsi = 0;
    std::optional<std::string> name;
    std::optional<std::int64_t> type;
    double lat = 0;
    double lon = 0;
    std::optional<double> sog;  // knots
    std::optional<double> cog;  // degrees
    std::optional<double> hdg;  // degrees
    std::optional<std::string> destination;
    std::optional<std::string> eta;  // "MM-DD HH:MM UTC"
    std::optional<std::int64_t> imo;
    std::optional<std::string> callsign;
    std::optional<std::int64_t> length_m;
    std::optional<std::int64_t> beam_m;
    std::optional<double> draft_m;
    std::optional<std::int64_t> nav_status;
    std::optional<double> rate_of_turn;
    std::optional<bool> pos_accuracy;
    std::int64_t last_seen = 0;  // Unix ms of the last accepted report
    std::optional<std::string> source;  // "live", "digitraffic", "kystverket", "snapshot"
    // Consecutive implausible jumps the gate refused; never written to JSON.
    std::uint8_t jump_strikes = 0;
};

struct ShipStatic {
    std::optional<std::string> name;
    std::optional<std::int64_t> type;
    std::optional<std::string> destination;
    std::optional<std::string> eta;
    std::optional<std::int64_t> imo;
    std::optional<std::string> callsign;
    std::optional<std::int64_t> length_m;
    std::optional<std::int64_t> beam_m;
    std::optional<double> draft_m;
    // Unix ms of the last static report that touched the entry; 0 for seed entries.
    std::int64_t last_seen = 0;
};

using ShipMap = std::unordered_map<std::int64_t, Ship>;
using StaticMap = std::unordered_map<std::int64_t, ShipStatic>;

// Appends the record form: compact, declaration order, name/type/sog/cog/hdg as null when absent,
// the other optional keys omitted when absent, non-finite floats as null.
void ship_record_json(const Ship& s, std::string& out);
// Appends `[record,record,...]`.
void ships_array_json(std::span<const Ship> ships, std::string& out);

// The value form (keys sorted when written).
boost::json::value ship_record_tracking_json(const Ship& s, boost::json::storage_ptr sp = {});

}  // namespace vx::ships
