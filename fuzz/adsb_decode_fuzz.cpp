// The community aggregators' answers are outside input: any bytes must decode or fail cleanly,
// what decodes must hold only sane values and write the same event text both ways, and the fast
// scanner must agree with the strict reader on every document: the same records, counts and error.
#include <boost/json/value_from.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "aircraft/adsb_decode.hpp"
#include "aircraft/held_aircraft.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"

namespace {
using namespace vx::aircraft;

bool clean(const std::optional<std::string>& s) {
    if (!s) return true;
    std::string copy = *s;
    return !sanitise_text(copy, 1 << 20);  // nothing left that cleaning would remove
}

bool within(const std::optional<double>& v, double lo, double hi) { return !v || (*v >= lo && *v <= hi); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    AdsbDecodeReport report;
    auto decoded = decode_adsb_response(body, 1'700'000'000.0, &report, 1000);
    AdsbDecodeReport strict_report;
    auto strict = decode_adsb_response_strict(body, 1'700'000'000.0, &strict_report, 1000);
    if (decoded.ok() != strict.ok()) __builtin_trap();
    if (!decoded) {
        if (decoded.error() != strict.error()) __builtin_trap();
        return 0;
    }
    strict_report.read_strictly = report.read_strictly;
    if (decoded.value() != strict.value() || !(report == strict_report)) __builtin_trap();
    for (const auto& a : decoded.value()) {
        if (!(a.lat >= -90 && a.lat <= 90 && a.lon >= -180 && a.lon <= 180)) __builtin_trap();
        if (!clean(a.callsign) || !clean(a.squawk) || !clean(a.emergency) || !clean(a.category) ||
            !clean(a.ac_type) || !clean(a.source))
            __builtin_trap();
        if (!within(a.alt, kMinAltitudeMetres, kMaxAltitudeMetres) || !within(a.vel, 0, kMaxSpeedMetresPerSecond) ||
            !within(a.hdg, 0, 360))
            __builtin_trap();
    }
    // The registry's compact record gives back the very record, and writes the same text.
    std::vector<char> buf;
    for (const auto& a : decoded.value()) {
        const HeldAircraft held(a);
        if (!(held.to_state(a.id) == a)) __builtin_trap();
        buf.resize(json_bound(a.id, held));
        const std::string_view held_text(buf.data(), format_json(buf.data(), a.id, held));
        std::string one;
        vx::json::Writer w(one);
        write_json(w, a);
        if (held_text != one) __builtin_trap();
    }
    const AircraftUpdate update{1'700'000'000, std::move(decoded).value()};
    std::string text;
    append_aircraft_update(text, update.time, update.states);
    if (text != vx::json::to_text(boost::json::value_from(update))) __builtin_trap();
    return 0;
}
