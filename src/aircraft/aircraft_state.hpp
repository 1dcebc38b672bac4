// One merged aircraft as every source produces it, the frame sent to the page, and the rule that
// makes a live aircraft an emergency for auto-record.
#pragma once
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::json {
class Writer;
}

namespace vx::aircraft {

// An aircraft is live while its position is younger than this.
inline constexpr std::int64_t kLiveThresholdMs = 120'000;
inline constexpr std::string_view kAircraftUpdateEvent = "aircraft-update";
inline constexpr std::string_view kAircraftStatusEvent = "aircraft-status";

struct AircraftState {
    std::string id;
    std::optional<std::string> callsign;
    std::optional<std::string> origin;
    std::optional<double> time_pos;  // Unix seconds, may carry a fraction
    double lat = 0;
    double lon = 0;
    std::optional<double> alt;  // metres
    bool on_ground = false;
    std::optional<double> vel;     // m/s
    std::optional<double> hdg;     // degrees
    std::optional<double> v_rate;  // m/s, positive when climbing
    std::optional<std::string> category;
    std::optional<std::string> ac_type;
    std::optional<std::string> squawk;
    std::optional<std::string> emergency;
    // What the feed said of a field it left empty, for the merge alone: not part of the aircraft,
    // so two records that differ only here are equal.
    struct FeedHints {
        bool emergency_none = false;  // "none" in place of an emergency: one held from before ends
        bool operator==(const FeedHints&) const { return true; }
    };
    FeedHints hints;
    std::optional<double> alt_geom;
    std::optional<double> ias;
    std::optional<double> tas;
    std::optional<double> mach;
    std::optional<double> true_heading;
    std::optional<double> sel_alt;
    std::optional<std::vector<std::string>> nav_modes;
    std::optional<double> wind_dir;
    std::optional<double> wind_spd;
    std::optional<double> oat;
    std::optional<std::string> source;

    bool operator==(const AircraftState&) const = default;
};

// `timePos` in milliseconds: truncated toward zero, saturating, NaN giving 0.
std::int64_t seconds_to_ms(double seconds);

// Age in milliseconds at now_ms, or none for a record without a usable time of position (absent,
// not greater than 0, or NaN), which counts as fresh everywhere.
std::optional<std::int64_t> age_ms(const AircraftState& s, std::int64_t now_ms);
// The same for a time of position alone.
std::optional<std::int64_t> position_age_ms(const std::optional<double>& time_pos, std::int64_t now_ms);

// Fresh, or heard less than two minutes ago.
bool is_live(const AircraftState& s, std::int64_t now_ms);

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const AircraftState& s);

struct AircraftUpdate {
    std::int64_t time = 0;  // whole Unix seconds
    std::vector<AircraftState> states;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const AircraftUpdate& u);

// The same JSON forms written straight as text, without building a value: one record, and the
// `aircraft-update` payload {"time","states"} appended to out.
void write_json(json::Writer& w, const AircraftState& s);
void append_aircraft_update(std::string& out, std::int64_t time, std::span<const AircraftState> states);
// Bytes to reserve for a payload of n records, so that the buffer grows at most once.
std::size_t aircraft_update_reserve(std::size_t n);

enum class EmergencyKind : std::uint8_t {
    unlawful_interference = 0,  // squawk 7500
    radio_failure = 1,          // squawk 7600
    general = 2,                // squawk 7700 or a reported emergency
};

struct AircraftEmergencyCandidate {
    std::string id;
    std::string label;
    std::string domain = "aircraft";
    EmergencyKind kind = EmergencyKind::general;

    bool operator==(const AircraftEmergencyCandidate&) const = default;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv,
                const AircraftEmergencyCandidate& c);

std::optional<AircraftEmergencyCandidate> emergency_candidate(std::int64_t now_ms,
                                                              const AircraftState& s);
// The rule itself, on the squawk and the reported emergency (absent as empty), allocating nothing.
std::optional<EmergencyKind> emergency_kind(std::string_view squawk, std::string_view emergency);

// ASCII-only helpers shared by the registry and the decoders.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Removes white space at both ends, the Unicode white space characters included (UTF-8).
std::string_view trim_white(std::string_view s);

}  // namespace vx::aircraft
