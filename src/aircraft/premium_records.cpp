/*
 * Decodes provider replies through constant tables that pair each JSON key with the record member
 * it fills. Inner tables are handed to the outer ones that contain them, so one call with the
 * outermost table covers the whole reply. The three public functions differ only in the table they
 * pass to strict::decode_body. Apart from the tables the code keeps no state.
 */
#include "aircraft/premium_records.hpp"

#include "base/strict_json.hpp"

namespace vx::aircraft {
namespace {

using strict::Node;
using strict::RecordShape;
using strict::text;
using strict::number;
using strict::any;
using strict::nested;
using strict::list;

// An inner table has to stand above the table that takes it as an argument, because objects in one
// source file are initialised in order of definition: position and links, then flight, then
// response.
const RecordShape<FaPos> kFaPos{"struct FaPos", "", {
    number("latitude", &FaPos::latitude),
    number("longitude", &FaPos::longitude),
    number("altitude", &FaPos::altitude),
    number("groundspeed", &FaPos::groundspeed),
    number("heading", &FaPos::heading),
    text("update_type", &FaPos::update_type),
}};

const RecordShape<FaLinks> kFaLinks{"struct FaLinks", "", {text("next", &FaLinks::next)}};

const RecordShape<FaFlight> kFaFlight{"struct FaFlight", "", {
    text("ident", &FaFlight::ident),
    text("aircraft_type", &FaFlight::aircraft_type),
    nested("last_position", &FaFlight::last_position, kFaPos),
}};

const RecordShape<FaResponse> kFaResponse{"struct FaResponse", "", {
    list("flights", &FaResponse::flights, kFaFlight),
    nested("links", &FaResponse::links, kFaLinks),
}};

// squawkCode is read with any() because its member is a raw JSON value, whereas the squawk of
// AxAircraft is a text member and uses text().
const RecordShape<RbFlight> kRbFlight{"struct RbFlight", "", {
    text("aircraftModeS", &RbFlight::aircraftModeS),
    text("aircraftRegistration", &RbFlight::aircraftRegistration),
    text("callsign", &RbFlight::callsign),
    text("flightNumberIcao", &RbFlight::flightNumberIcao),
    text("aircraftType", &RbFlight::aircraftType),
    number("latitude", &RbFlight::latitude),
    number("longitude", &RbFlight::longitude),
    number("altitude", &RbFlight::altitude),
    number("groundSpeed", &RbFlight::groundSpeed),
    number("heading", &RbFlight::heading),
    number("verticalRate", &RbFlight::verticalRate),
    any("squawkCode", &RbFlight::squawkCode),
    text("depAirportIcao", &RbFlight::depAirportIcao),
}};

// The scalar fields have hand-written readers because their members are integers, a flag and a
// plain string rather than the optional doubles and texts read by number() and text(). Each reader
// stores straight into the record and ignores its int argument. cost and comment are not optional,
// so unlike totalRecords they have no empty state that a caller could test.
const RecordShape<RbResponse> kRbResponse{"struct RbResponse", "", {
    {"cost", [](RbResponse& r, const Node& n, int) { return strict::take_integer(n, r.cost); }},
    list("flights", &RbResponse::flights, kRbFlight),
    {"success", [](RbResponse& r, const Node& n, int) { return strict::take_bool(n, r.success); }},
    {"comment", [](RbResponse& r, const Node& n, int) { return strict::take_text(n, r.comment); }},
    {"totalRecords", [](RbResponse& r, const Node& n, int) { return strict::take_integer(n, r.totalRecords); }},
    {"maxRecords", [](RbResponse& r, const Node& n, int) { return strict::take_integer(n, r.maxRecords); }},
}};

// The 10 in the text matches the ten entries below, so adding or removing a field means changing
// the text as well.
const RecordShape<AxAircraft> kAxAircraft{"struct AxAircraft", "struct AxAircraft with 10 elements", {
    text("hex", &AxAircraft::hex),
    text("flight", &AxAircraft::flight),
    number("lat", &AxAircraft::lat),
    number("lon", &AxAircraft::lon),
    any("alt_baro", &AxAircraft::alt_baro),
    number("gs", &AxAircraft::gs),
    number("track", &AxAircraft::track),
    number("baro_rate", &AxAircraft::baro_rate),
    text("squawk", &AxAircraft::squawk),
    text("t", &AxAircraft::t),
}, 1};

const RecordShape<AxResponse> kAxResponse{"struct AxResponse", "", {
    list("ac", &AxResponse::ac, kAxAircraft),
    text("msg", &AxResponse::msg),
}};

}  // namespace

// The table's record type fixes the result type, and a decoding error reaches the caller unchanged
// through Result.
Result<FaResponse> decode_aeroapi_reply(std::string_view body) { return strict::decode_body(body, kFaResponse); }
Result<RbResponse> decode_radarbox_reply(std::string_view body) { return strict::decode_body(body, kRbResponse); }
Result<AxResponse> decode_adsbx_reply(std::string_view body) { return strict::decode_body(body, kAxResponse); }

}  // namespace vx::aircraft
