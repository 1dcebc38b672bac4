// Each agency's downloaded network as four JSON files directly in the data root (stops, shapes,
// route -> shape, route types): their atomic writes, the network reply for the map with its
// thinned polylines, the per-agency summary, deletion and the days-based expiry.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "transit/agency_table.hpp"

namespace vx::transit {

struct TransitAgencyInfo {
    std::string id, name, region, country, staticUrl;
    std::vector<std::string> staticUrls;
    bool downloaded = false;
    std::uint64_t stopsCount = 0, stopsBytes = 0, shapesBytes = 0;
    std::int64_t modifiedTs = 0;
    std::uint64_t realtimeFeedCount = 0, keyedFeedCount = 0;
    std::string keyHelp, keySignupUrl;
    bool hasUserKey = false;
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const TransitAgencyInfo& i);

// The four files of an agency, in write order.
std::filesystem::path stops_path(const std::filesystem::path& root, std::string_view agency_id);
std::filesystem::path shapes_path(const std::filesystem::path& root, std::string_view agency_id);
std::filesystem::path route_shapes_path(const std::filesystem::path& root, std::string_view agency_id);
std::filesystem::path route_types_path(const std::filesystem::path& root, std::string_view agency_id);

// "X.json" -> "X.json.tmp".
std::filesystem::path temporary_path_of(const std::filesystem::path& target);

// Writes to the temporary sibling, then renames it over the target.
// Errors: "{label} write: {os text}", "{label} rename: {os text}".
Result<void> write_json_atomic(const std::filesystem::path& target, std::string content, std::string_view label);

struct PendingFile {
    std::filesystem::path target;
    std::string content;
    std::string label;
};
// Every temporary is written before the first rename, so a full disk never leaves an agency with
// a new stops file beside old shapes; the first failure ends it with that file's error.
Result<void> write_json_files_atomic(std::vector<PendingFile> files);

// The file's JSON value, or an empty object on any failure.
boost::json::value read_geometry_file(const std::filesystem::path& path);

// A polyline of at least 3 elements with its middle points closer than 50 m to the last kept
// point dropped.
boost::json::array thin_polyline(const boost::json::array& points);

// {agencyId, routeShapes, routeTypes, shapes, stops} with every object's members in byte order.
Result<boost::json::value> build_transit_geometry(const std::filesystem::path& root, std::string_view agency_id);

TransitAgencyInfo describe_transit_agency(const std::filesystem::path& root, const TransitAgency& row,
                                          const AgencyKeys& keys);

// Removes the four files and rebuilds the route-type index. Fails with "unknown agency: {}", or
// with the text of a file that exists and could not be removed (the other files are still tried).
Result<void> delete_agency_data(const std::filesystem::path& root, std::string_view agency_id);

// Removes the data of every agency whose stops file is older than days x 86400 s (0 = never);
// the limit saturates instead of wrapping. Returns the ids removed, in table order.
std::vector<std::string> sweep_transit_ttl(const std::filesystem::path& root, std::uint64_t days,
                                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// One pass at once, then one every hour, reading the day count afresh each time.
boost::asio::awaitable<void> transit_ttl_sweep_task(std::filesystem::path data_root);

}  // namespace vx::transit
