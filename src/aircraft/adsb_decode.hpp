// Decoding of the community aggregators' answers: an object whose `ac` array holds one record per
// aircraft in the aggregator's units (feet, knots, feet per minute, seconds since the last
// message), turned into AircraftState records in SI units. One bad record fails the document;
// records without a usable position are left out. Outside text is kept to sane lengths.
#pragma once
#include <cstddef>
#include <string_view>
#include <vector>

#include "aircraft/aircraft_state.hpp"
#include "base/result.hpp"

namespace vx::aircraft {

inline constexpr double kFeetToMetres = 0.3048;
inline constexpr double kKnotsToMetresPerSecond = 0.514444;
inline constexpr double kFeetPerMinuteToMetresPerSecond = 0.00508;

// The most records one answer may hand on; the rest are read, checked and dropped.
inline constexpr std::size_t kMaxRecordsPerAnswer = 100'000;

// Longest kept texts, in bytes; longer ones are cut at a character boundary.
inline constexpr std::size_t kMaxIdBytes = 16;
inline constexpr std::size_t kMaxCallsignBytes = 16;
inline constexpr std::size_t kMaxCodeBytes = 8;   // category, type, squawk
inline constexpr std::size_t kMaxWordBytes = 24;  // emergency, source, one autopilot mode
inline constexpr std::size_t kMaxNavModes = 16;

// Altitudes, speeds and headings outside these bounds are left out of the record.
inline constexpr double kMinAltitudeMetres = -1'500.0;
inline constexpr double kMaxAltitudeMetres = 50'000.0;
inline constexpr double kMaxSpeedMetresPerSecond = 1'500.0;

// What the decoder had to leave out or mend; the fetch logs it when anything hostile showed up.
struct AdsbDecodeReport {
    std::size_t records = 0;           // records in `ac`
    std::size_t no_position = 0;       // without a usable lat/lon (a normal case)
    std::size_t bad_id = 0;            // empty, overlong or non-printable `hex`
    std::size_t out_of_range = 0;      // lat/lon outside the globe
    std::size_t bad_time = 0;          // `seen` that would date the position before 1970
    std::size_t over_limit = 0;        // records past kMaxRecordsPerAnswer
    std::size_t texts_mended = 0;      // texts cut or stripped of control characters
    std::size_t negative_seen = 0;     // `seen` below 0, read as 0
    std::size_t values_out_of_range = 0;  // altitudes, speeds, headings left out
    bool read_strictly = false;        // read by the strict reader (outside the scanner's grammar, or failed)

    bool hostile() const {
        return bad_id || out_of_range || bad_time || over_limit || texts_mended || negative_seen ||
               values_out_of_range;
    }
    bool operator==(const AdsbDecodeReport&) const = default;
};

// doc_time_s: the current time in whole Unix seconds, read once for the document.
Result<std::vector<AircraftState>> decode_adsb_response(std::string_view body, double doc_time_s,
                                                        AdsbDecodeReport* report = nullptr,
                                                        std::size_t max_records = kMaxRecordsPerAnswer);
// The same decoding by the strict event reader alone, which words every error: what
// decode_adsb_response falls back to when its scanner meets anything outside the plain grammar of
// real answers, and the reference that the scanner is tested and fuzzed against.
Result<std::vector<AircraftState>> decode_adsb_response_strict(std::string_view body, double doc_time_s,
                                                               AdsbDecodeReport* report = nullptr,
                                                               std::size_t max_records = kMaxRecordsPerAnswer);

// Keeps at most max_bytes of s (never splitting a UTF-8 sequence) without control characters (C0,
// DEL, C1), bidi controls and zero-width characters; returns whether anything was changed.
bool sanitise_text(std::string& s, std::size_t max_bytes);

}  // namespace vx::aircraft
