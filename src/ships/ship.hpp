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

#include "ships/packed_fields.hpp"
#include "ships/row_table.hpp"

namespace vx::ships {

// A row is ~200 bytes with every text inline (see packed_fields.hpp): the table holds up to
// 300,000 of them.
struct Ship {
    std::int64_t mmsi = 0;
    double lat = 0;
    double lon = 0;
    std::int64_t last_seen = 0;  // Unix ms of the last accepted report
    PackedNumber<double> sog;  // knots
    PackedNumber<double> cog;  // degrees
    PackedNumber<double> hdg;  // degrees
    PackedNumber<double> draft_m;
    PackedNumber<double> rate_of_turn;
    PackedNumber<std::int64_t> type;
    PackedNumber<std::int64_t> imo;
    PackedNumber<std::int64_t> length_m;
    PackedNumber<std::int64_t> beam_m;
    PackedNumber<std::int64_t> nav_status;
    ShortText<24> name;
    ShortText<24> destination;
    ShortText<16> eta;  // "MM-DD HH:MM UTC"
    ShortText<16> callsign;
    SourceName source;  // "live", "digitraffic", "kystverket", "snapshot"
    std::optional<bool> pos_accuracy;
    // Consecutive implausible jumps the gate refused; never written to JSON.
    std::uint8_t jump_strikes = 0;
};

struct ShipStatic {
    ShortText<24> name;
    PackedNumber<std::int64_t> type;
    ShortText<24> destination;
    ShortText<16> eta;
    PackedNumber<std::int64_t> imo;
    ShortText<16> callsign;
    PackedNumber<std::int64_t> length_m;
    PackedNumber<std::int64_t> beam_m;
    PackedNumber<double> draft_m;
    // Unix ms of the last static report that touched the entry; 0 for seed entries.
    std::int64_t last_seen = 0;
};

using ShipMap = RowTable<Ship>;
using StaticMap = RowTable<ShipStatic>;

// Appends the record form: compact, declaration order, name/type/sog/cog/hdg as null when absent,
// the other optional keys omitted when absent, non-finite floats as null.
void ship_record_json(const Ship& s, std::string& out);
// Appends `[record,record,...]`.
void ships_array_json(std::span<const Ship> ships, std::string& out);

// The value form (keys sorted when written).
boost::json::value ship_record_tracking_json(const Ship& s, boost::json::storage_ptr sp = {});

}  // namespace vx::ships
