// The two process-wide indexes that the vehicle feeds read: stops per agency (to place trains
// that report only a stop) and GTFS route types per agency (to tell trains from buses), both
// filled from the per-agency files; and the CSV field splitter of the static import.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vx::transit {

struct SubwayStop {
    double lat = 0;
    double lon = 0;
    std::string name;

    bool operator==(const SubwayStop&) const = default;
};

using StopMap = std::unordered_map<std::string, SubwayStop>;
using AgencyStops = std::unordered_map<std::string, StopMap>;

// A stops file: one JSON object of stop id -> {lat, lon, name?} or [lat, lon, name?]; keys
// beginning with "_" are skipped, entries that do not decode are skipped. Nothing when the file is
// missing, unreadable or not one object.
std::optional<StopMap> load_stops_file(const std::filesystem::path& path);

// The stop of the agency; one trailing upper-case N or S of a longer id is dropped first.
std::optional<SubwayStop> lookup_transit_stop(std::string_view agency_id, std::string_view stop_id);
// Loads <folder>/<agency>-stops.json and, when it loads, replaces the agency's stops.
void reload_agency_stops(const std::filesystem::path& folder, std::string_view agency_id);
// Swaps the whole stop index (the start-up's seed).
void replace_stop_index(AgencyStops stops);

// Rebuilds the route-type index from every agency's <folder>/<agency>-route-types.json.
void load_route_type_index(const std::filesystem::path& folder);
std::optional<std::uint8_t> lookup_route_type(std::string_view agency_id, std::string_view route_id);

// One CSV line split into fields: quotes ("" inside quotes is one quote), commas, every field
// trimmed of white space.
std::vector<std::string> split_csv_record(std::string_view line);
// The same into a reused list of reused strings; returns the number of fields.
std::size_t split_csv_record_into(std::string_view line, std::vector<std::string>& fields);

}  // namespace vx::transit
