// One GTFS-realtime vehicle feed fetched and turned into the system's transit vehicles: vehicles
// with coordinates as reported, stop-only trains of subway feeds placed at their stop through
// the stop index, with a small per-vehicle memory of the last stop and the current run.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/json_writer.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"
#include "transit/agency_table.hpp"
#include "transit/gtfs_realtime.hpp"

namespace vx::transit {

struct TransitVehicle {
    std::string id;
    std::optional<std::string> tripId, routeId;
    double lat = 0, lon = 0;
    std::optional<double> bearing, speed;
    std::int64_t lastUpdate = 0;
    std::string agency, agencyId, mode;
    std::optional<double> prevStopLat, prevStopLon;
    std::optional<std::int64_t> transitStartedAt;
    std::optional<std::uint32_t> transitSeconds;
    std::optional<std::string> stopName;

    bool operator==(const TransitVehicle&) const = default;
};

// The serialised form (members in declared order, absent ones left out).
void write_vehicle(json::Writer& w, const TransitVehicle& v);
// The same bytes as write_vehicle placed into buf, which holds at least vehicle_text_bound(v)
// bytes; returns their length.
std::size_t format_vehicle(char* buf, const TransitVehicle& v);
std::size_t vehicle_text_bound(const TransitVehicle& v);
// The value form (members in byte order of keys).
boost::json::value vehicle_to_value(const TransitVehicle& v);

struct SubwayState {
    std::optional<std::int64_t> startedAt;
    std::optional<std::string> lastStopId;
    std::optional<std::int32_t> status;
};

struct SubwayStateMap {
    std::shared_mutex mutex;
    std::unordered_map<std::string, SubwayState> entries;
};

std::string transit_vehicle_mode(const VehicleFeed& feed, const std::optional<std::string>& route_id);

// The vehicles of one decoded message, in entity order; logs the statistics line of subway feeds.
std::vector<TransitVehicle> vehicles_from_message(const FeedMessage& m, const VehicleFeed& feed,
                                                  SubwayStateMap& subway, std::int64_t now_s);

// GET with redirects followed by hand: a key header never goes along to another host.
boost::asio::awaitable<net::HttpResult> send_keeping_keys_home(const net::HttpClient& client, net::HttpRequest req,
                                                               int max_redirects = 10);

// Fetches one feed's body. Failure texts name the feed by its URL template, never with a key in it.
boost::asio::awaitable<Result<std::string>> fetch_feed_body(const net::HttpClient& client, std::string url,
                                                            const VehicleFeed& feed,
                                                            std::optional<KeyHeader> key_header);
// Decodes a fetched body and converts its vehicles (any thread).
Result<std::vector<TransitVehicle>> vehicles_from_body(std::string_view body, const VehicleFeed& feed,
                                                       SubwayStateMap& subway, std::int64_t now_s);

// Fetches, decodes and converts one feed.
boost::asio::awaitable<Result<std::vector<TransitVehicle>>> fetch_vehicle_feed(
    const net::HttpClient& client, std::string url, const VehicleFeed& feed,
    std::optional<KeyHeader> key_header, SubwayStateMap& subway, const Clock& clock);

}  // namespace vx::transit
