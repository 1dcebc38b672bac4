// The glider feed's pieces that need no network: the range filter placed from the map's box, the
// test that the view moved, the beacon lines of the APRS-IS stream, the device database that says
// which devices may be shown and how they are labelled, the ingest into the registry, and the
// waits between connections.
#pragma once
#include <boost/unordered/unordered_flat_map.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aircraft/aircraft_registry.hpp"
#include "base/result.hpp"
#include "core/app_state.hpp"

namespace vx::aircraft {

inline constexpr std::size_t kOgnMaxLineBytes = 8192;
inline constexpr std::int64_t kOgnDeviceDbMaxAgeS = 86'400;
inline constexpr std::string_view kOgnDeviceDbFile = "ogn-devices.json";

struct OgnFilter {
    double lat = 47.0;
    double lon = 8.0;
    double radius_km = 1500.0;
    bool operator==(const OgnFilter&) const = default;
};

// The range filter around the box (the default one without a box). A box whose east edge lies west
// of its west edge crosses the antimeridian: its centre is taken across it.
OgnFilter ogn_filter_for_box(const std::optional<core::PremiumBox>& box);
OgnFilter ogn_filter_from_bbox(const core::AppState& state);
// The centre moved by more than 35 % of the current radius, or the radius changed by more than half.
bool ogn_view_moved(const OgnFilter& current, const OgnFilter& next);
// "user VANTORIX pass -1 vers vantorix 1.0 filter r/47.00/8.00/1500\r\n"
std::string ogn_login_line(const OgnFilter& f);

struct OgnBeacon {
    std::string device_id;  // the address in upper case, as the device database writes it
    double lat = 0;
    double lon = 0;
    std::optional<double> alt;    // metres
    std::optional<double> hdg;    // degrees
    std::optional<double> vel;    // m/s
    std::optional<double> v_rate; // m/s
    bool privacy = false;         // stealth or no-tracking bit
    std::uint8_t address_type = 0;   // 1: ICAO, 2: FLARM, 3: OGN tracker
    std::uint8_t aircraft_type = 0;  // 0-15
};

// A position beacon of a tracked device, or nothing: comments, receivers (no id field), the
// network's own relays (OGNSDR, OGADSB, OGNOBJ), lines over 8,192 bytes, impossible positions.
std::optional<OgnBeacon> parse_ogn_beacon(std::string_view line);

struct OgnDeviceInfo {
    bool tracked = true;
    bool identified = true;
    std::string registration;
    std::string aircraft_model;
};
using OgnDeviceMap = boost::unordered_flat_map<std::string, OgnDeviceInfo>;

// The device database document: an object with a `devices` array, or an error (a document without
// one must not empty the database).
Result<OgnDeviceMap> parse_ogn_device_db(std::string_view body);

class OgnDeviceDb {
public:
    // Replaces the map (download time in Unix seconds; 0 for one read from disk).
    void replace(OgnDeviceMap map, std::int64_t downloaded_at_s);
    std::int64_t downloaded_at() const;
    bool due(std::int64_t now_s) const { return now_s - downloaded_at() >= kOgnDeviceDbMaxAgeS; }
    std::size_t size() const;
    // Runs f(const OgnDeviceInfo*) with the entry (nullptr when missing, or the map is empty).
    template <class F>
    auto with_device(std::string_view id, F&& f) const {
        std::shared_lock lock(mutex_);
        if (map_.empty()) return f(static_cast<const OgnDeviceInfo*>(nullptr));
        auto it = map_.find(std::string(id));
        return f(it == map_.end() ? static_cast<const OgnDeviceInfo*>(nullptr) : &it->second);
    }

    // Runs f(find) under one read lock, find(id) giving the entry or nullptr as for with_device.
    template <class F>
    auto with_devices(F&& f) const {
        std::shared_lock lock(mutex_);
        const auto find = [this](std::string_view id) -> const OgnDeviceInfo* {
            if (map_.empty()) return nullptr;
            auto it = map_.find(std::string(id));
            return it == map_.end() ? nullptr : &it->second;
        };
        return f(find);
    }

private:
    mutable std::shared_mutex mutex_;
    OgnDeviceMap map_;
    std::int64_t downloaded_at_ = 0;
};

OgnDeviceDb& ogn_device_db();

// The registry id of a device: ICAO addresses as the other feeds key them (lower case), FLARM and
// OGN addresses apart from them ("flr:dd1234", "ogn:...", "rnd:..."), so they never merge into an
// airliner of the same number.
std::string ogn_aircraft_id(const OgnBeacon& b);
// Merges the beacon unless it asks for privacy, is of a type not shown, or its device opted out.
// Returns whether it was merged.
bool ingest_ogn_beacon(const OgnBeacon& b, const OgnDeviceDb& db, AircraftRegistry& registry, std::int64_t now_s);
// The same for beacons heard in one second, in order, as ingest_ogn_beacon would one by one, under
// one lock of the database and of the registry: the registry's entries are looked up a block at a
// time, so that their cache misses overlap. Returns how many were merged.
std::size_t ingest_ogn_beacons(std::span<const OgnBeacon> beacons, const OgnDeviceDb& db, AircraftRegistry& registry,
                               std::int64_t now_s);

// Beacons of a burst of the stream, held until the burst ends (the reader is about to wait), the
// second turns, or kOgnBatchBeacons are held, then ingested in one go.
inline constexpr std::size_t kOgnBatchBeacons = 64;
class OgnBeaconBatch {
public:
    void add(OgnBeacon b, std::int64_t now_s, const OgnDeviceDb& db, AircraftRegistry& registry);
    void flush(const OgnDeviceDb& db, AircraftRegistry& registry);
    std::size_t size() const { return beacons_.size(); }

private:
    std::vector<OgnBeacon> beacons_;
    std::int64_t heard_s_ = 0;
};

// The waits between connections: after a failed connect 5 s, doubled each time up to 300 s; a
// connection that ended within 60 s without a beacon (a server closing at once) counts as failed
// too, so it cannot spin; a connection that delivered resets the wait. A deliberate end (the view
// moved) reconnects at once.
class OgnBackoff {
public:
    std::chrono::seconds after_failed_connect();
    std::chrono::seconds after_connection(std::chrono::steady_clock::duration lasted, std::uint64_t beacons,
                                          bool deliberate);
    std::chrono::seconds next() const { return next_; }

private:
    std::chrono::seconds next_{5};
};

}  // namespace vx::aircraft
