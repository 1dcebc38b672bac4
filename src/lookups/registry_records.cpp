/*
 * Decodes the JSON replies of two aircraft registries into plain structs, with each kind of object
 * described once by a constant table that ties a JSON key to a struct member. The tables nest: an
 * inner one is passed by name to the one that wraps it, so it has to be defined earlier, which
 * also makes it the first to be initialised. The functions at the end hand the reply text and the
 * outermost table to strict::decode_body and return its Result unchanged.
 */
#include "lookups/registry_records.hpp"

#include "base/strict_json.hpp"

namespace vx::lookups {
namespace {

using strict::RecordShape;
using strict::text;
using strict::number;
using strict::nested;
using strict::required;

const RecordShape<AdsbdbAircraft> kAircraft{"struct AdsbdbAircraft", "", {
    text("type", &AdsbdbAircraft::type),
    text("icao_type", &AdsbdbAircraft::icao_type),
    text("manufacturer", &AdsbdbAircraft::manufacturer),
    text("registration", &AdsbdbAircraft::registration),
    text("registered_owner", &AdsbdbAircraft::registered_owner),
    text("registered_owner_country_name", &AdsbdbAircraft::registered_owner_country_name),
    text("url_photo", &AdsbdbAircraft::url_photo),
    text("url_photo_thumbnail", &AdsbdbAircraft::url_photo_thumbnail),
}};
// The aircraft object sits two levels down, as {"response": {"aircraft": {...}}}, so this shape
// and the next each unwrap one level. The members they fill are plain structs, not optionals, and
// are therefore listed with required.
const RecordShape<AdsbdbResponseInner> kInner{"struct AdsbdbResponseInner", "struct AdsbdbResponseInner with 1 element",
                                              {required("aircraft", &AdsbdbResponseInner::aircraft, kAircraft)}, 1};
const RecordShape<AdsbdbResponse> kResponse{"struct AdsbdbResponse", "struct AdsbdbResponse with 1 element",
                                            {required("response", &AdsbdbResponse::response, kInner)}, 1};

const RecordShape<AdsbdbAirport> kAirport{"struct AdsbdbAirport", "", {
    text("iata_code", &AdsbdbAirport::iata_code),
    text("icao_code", &AdsbdbAirport::icao_code),
    text("name", &AdsbdbAirport::name),
    text("municipality", &AdsbdbAirport::municipality),
    text("country_name", &AdsbdbAirport::country_name),
    number("latitude", &AdsbdbAirport::latitude),
    number("longitude", &AdsbdbAirport::longitude),
}};
// Both ends share the airport shape and each is optional, so a caller must test origin and
// destination before reading them.
const RecordShape<AdsbdbFlightroute> kFlightroute{"struct AdsbdbFlightroute", "", {
    nested("origin", &AdsbdbFlightroute::origin, kAirport),
    nested("destination", &AdsbdbFlightroute::destination, kAirport),
}};
const RecordShape<AdsbdbRouteResponseInner> kRouteInner{
    "struct AdsbdbRouteResponseInner", "struct AdsbdbRouteResponseInner with 1 element",
    {required("flightroute", &AdsbdbRouteResponseInner::flightroute, kFlightroute)}, 1};
const RecordShape<AdsbdbRouteResponse> kRouteResponse{
    "struct AdsbdbRouteResponse", "struct AdsbdbRouteResponse with 1 element",
    {required("response", &AdsbdbRouteResponse::response, kRouteInner)}, 1};

// This record has no wrapper, so the table is itself the outermost one. Its keys are capitalised,
// unlike those of adsbdb.
const RecordShape<HexdbAircraft> kHexdb{"struct HexdbAircraft", "", {
    text("ICAOTypeCode", &HexdbAircraft::ICAOTypeCode),
    text("Manufacturer", &HexdbAircraft::Manufacturer),
    text("Type", &HexdbAircraft::Type),
    text("Registration", &HexdbAircraft::Registration),
    text("RegisteredOwners", &HexdbAircraft::RegisteredOwners),
}};

}  // namespace

Result<AdsbdbResponse> decode_adsbdb_aircraft_reply(std::string_view body) { return strict::decode_body(body, kResponse); }
Result<AdsbdbRouteResponse> decode_adsbdb_route_reply(std::string_view body) {
    return strict::decode_body(body, kRouteResponse);
}
Result<HexdbAircraft> decode_hexdb_aircraft_reply(std::string_view body) { return strict::decode_body(body, kHexdb); }

}  // namespace vx::lookups
