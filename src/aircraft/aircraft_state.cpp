/*
 * Holds the rules for a merged aircraft record: how old its position is, whether it is live,
 * whether it is an emergency, and how it looks as JSON. Time of position is turned into
 * milliseconds first, the age comes from that, and both liveness and the emergency rule build on
 * the age. The JSON exists in two forms, a Boost.JSON value and text written directly, which have
 * to stay alike. The text helpers at the end work on bytes and keep no state.
 */
#include "aircraft/aircraft_state.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <limits>

#include "base/json_writer.hpp"

namespace vx::aircraft {
namespace bj = boost::json;

std::int64_t seconds_to_ms(double seconds) {
    if (std::isnan(seconds)) return 0;
    const double ms = seconds * 1000.0;
    constexpr double hi = 9223372036854775807.0;  // rounds to 2^63
    if (ms >= hi) return std::numeric_limits<std::int64_t>::max();
    if (ms <= -hi) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ms);  // truncates toward zero
}

std::optional<std::int64_t> age_ms(const AircraftState& s, std::int64_t now_ms) {
    return position_age_ms(s.time_pos, now_ms);
}

std::optional<std::int64_t> position_age_ms(const std::optional<double>& time_pos, std::int64_t now_ms) {
    // Written as a negated comparison so that NaN, for which every comparison is false, is
    // rejected together with zero and negative times.
    if (!time_pos || !(*time_pos > 0)) return std::nullopt;
    const std::int64_t t = seconds_to_ms(*time_pos);
    std::int64_t age = 0;
    // Signed overflow would be undefined, so the difference saturates. In the normal case a time
    // of 1000.5 s seen at 1,002,000 ms gives 1,002,000 - 1,000,500 = 1500. A position from the
    // future gives a negative age.
    if (__builtin_sub_overflow(now_ms, t, &age)) {
        age = now_ms < t ? std::numeric_limits<std::int64_t>::min()
                         : std::numeric_limits<std::int64_t>::max();
    }
    return age;
}

bool is_live(const AircraftState& s, std::int64_t now_ms) {
    auto age = age_ms(s, now_ms);
    // An age of 119,999 ms is live and 120,000 is not. A negative age passes too, so a source
    // whose clock runs ahead does not lose its aircraft.
    return !age || *age < kLiveThresholdMs;
}

namespace {

bj::value number(const std::optional<double>& d) {
    // JSON has no NaN or infinity, so these become null like a missing value.
    if (!d || !std::isfinite(*d)) return nullptr;
    return *d;
}
bj::value finite(double d) {
    if (!std::isfinite(d)) return nullptr;
    return d;
}
bj::value text(const std::optional<std::string>& s) {
    if (!s) return nullptr;
    return bj::string_view(*s);
}
void put(bj::object& o, std::string_view key, const std::optional<double>& d) {
    // Unlike the members that are always written, an absent value leaves no member at all; a
    // present one that is not finite still appears, as null.
    if (d) o.emplace(key, number(d));
}
void put(bj::object& o, std::string_view key, const std::optional<std::string>& s) {
    if (s) o.emplace(key, bj::string_view(*s));
}

}  // namespace

void tag_invoke(bj::value_from_tag, bj::value& jv, const AircraftState& s) {
    // The exact member count: objects of up to 18 members skip the hash table entirely.
    const std::size_t members = 11 + !!s.category + !!s.ac_type + !!s.squawk + !!s.emergency + !!s.alt_geom +
                                !!s.ias + !!s.tas + !!s.mach + !!s.true_heading + !!s.sel_alt + !!s.nav_modes +
                                !!s.wind_dir + !!s.wind_spd + !!s.oat + !!s.source;
    // Built on the storage of jv, so that the move at the end hands the memory over instead of
    // copying every member.
    bj::object o(jv.storage());
    // Eleven members are always written and fifteen only when present, so a record with just a
    // squawk and a source reserves 13. A new member has to be counted here too.
    o.reserve(members);
    o.emplace("id", bj::string_view(s.id));
    o.emplace("callsign", text(s.callsign));
    o.emplace("origin", text(s.origin));
    o.emplace("timePos", number(s.time_pos));
    o.emplace("lat", finite(s.lat));
    o.emplace("lon", finite(s.lon));
    o.emplace("alt", number(s.alt));
    o.emplace("onGround", s.on_ground);
    o.emplace("vel", number(s.vel));
    o.emplace("hdg", number(s.hdg));
    o.emplace("vRate", number(s.v_rate));
    put(o, "category", s.category);
    put(o, "acType", s.ac_type);
    put(o, "squawk", s.squawk);
    put(o, "emergency", s.emergency);
    put(o, "altGeom", s.alt_geom);
    put(o, "ias", s.ias);
    put(o, "tas", s.tas);
    put(o, "mach", s.mach);
    put(o, "trueHeading", s.true_heading);
    put(o, "selAlt", s.sel_alt);
    // A present but empty list is written as [], which a reader can tell from an absent one.
    if (s.nav_modes) {
        bj::array a(jv.storage());
        a.reserve(s.nav_modes->size());
        for (const auto& m : *s.nav_modes) a.emplace_back(bj::string_view(m));
        o.emplace("navModes", std::move(a));
    }
    put(o, "windDir", s.wind_dir);
    put(o, "windSpd", s.wind_spd);
    put(o, "oat", s.oat);
    put(o, "source", s.source);
    jv = std::move(o);
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const AircraftUpdate& u) {
    bj::object o(jv.storage());
    o.reserve(2);
    o.emplace("time", u.time);
    bj::array states(jv.storage());
    states.reserve(u.states.size());
    // Passing the storage on keeps each record in the same memory as the array, so push_back can
    // move it in.
    for (const auto& s : u.states) states.push_back(bj::value_from(s, jv.storage()));
    o.emplace("states", std::move(states));
    jv = std::move(o);
}

namespace {
void put(json::Writer& w, std::string_view key, const std::optional<double>& d) {
    if (!d) return;
    w.key(key);
    w.number(*d);
}
void put(json::Writer& w, std::string_view key, const std::optional<std::string>& s) {
    if (!s) return;
    w.key(key);
    w.string(*s);
}
}  // namespace

// A member added, renamed or moved here needs the same change in the value form above and in
// format_json, which writes the held record.
void write_json(json::Writer& w, const AircraftState& s) {
    // Member for member what the value form holds, in the same order.
    w.begin_object();
    w.key("id");
    w.string(s.id);
    w.key("callsign");
    w.string_or_null(s.callsign);
    w.key("origin");
    w.string_or_null(s.origin);
    w.key("timePos");
    w.number_or_null(s.time_pos);
    w.key("lat");
    w.number(s.lat);
    w.key("lon");
    w.number(s.lon);
    w.key("alt");
    w.number_or_null(s.alt);
    w.key("onGround");
    w.boolean(s.on_ground);
    w.key("vel");
    w.number_or_null(s.vel);
    w.key("hdg");
    w.number_or_null(s.hdg);
    w.key("vRate");
    w.number_or_null(s.v_rate);
    put(w, "category", s.category);
    put(w, "acType", s.ac_type);
    put(w, "squawk", s.squawk);
    put(w, "emergency", s.emergency);
    put(w, "altGeom", s.alt_geom);
    put(w, "ias", s.ias);
    put(w, "tas", s.tas);
    put(w, "mach", s.mach);
    put(w, "trueHeading", s.true_heading);
    put(w, "selAlt", s.sel_alt);
    if (s.nav_modes) {
        w.key("navModes");
        w.begin_array();
        for (const auto& m : *s.nav_modes) w.string(m);
        w.end_array();
    }
    put(w, "windDir", s.wind_dir);
    put(w, "windSpd", s.wind_spd);
    put(w, "oat", s.oat);
    put(w, "source", s.source);
    w.end_object();
}

// A fixed part plus 480 bytes per record: 10 records ask for 4,864.
std::size_t aircraft_update_reserve(std::size_t n) { return 64 + n * 480; }

void append_aircraft_update(std::string& out, std::int64_t time, std::span<const AircraftState> states) {
    // The payload is appended, so what out already holds counts towards the capacity.
    out.reserve(out.size() + aircraft_update_reserve(states.size()));
    json::Writer w(out);
    w.begin_object();
    w.key("time");
    w.integer(time);
    w.key("states");
    w.begin_array();
    for (const auto& s : states) write_json(w, s);
    w.end_array();
    w.end_object();
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const AircraftEmergencyCandidate& c) {
    bj::object o(jv.storage());
    o.emplace("id", c.id);
    o.emplace("label", c.label);
    o.emplace("domain", c.domain);
    // Goes out as the enum's number, 0 to 2, so renumbering EmergencyKind changes what readers
    // receive.
    o.emplace("kind", static_cast<std::uint64_t>(c.kind));
    jv = std::move(o);
}

namespace {
// ASCII letters compared without case, as ascii_lower would have them.
bool equals_lowered(std::string_view s, std::string_view lower) {
    // Only s is folded; lower has to be in lower case already, or its capitals never match.
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}
}  // namespace

std::optional<EmergencyKind> emergency_kind(std::string_view squawk, std::string_view emergency) {
    // The three squawk codes are tested first and win over the word: 7600 with "none" is still a
    // radio failure. Any other squawk, an empty one included, leaves the decision to the word.
    squawk = trim_white(squawk);
    if (squawk == "7500") return EmergencyKind::unlawful_interference;
    if (squawk == "7600") return EmergencyKind::radio_failure;
    if (squawk == "7700") return EmergencyKind::general;
    const std::string_view word = trim_white(emergency);
    // "None" and " NO " count as no emergency; any other word that is not empty gives the general
    // kind.
    if (word.empty() || equals_lowered(word, "no") || equals_lowered(word, "none")) return std::nullopt;
    return EmergencyKind::general;
}

std::optional<AircraftEmergencyCandidate> emergency_candidate(std::int64_t now_ms,
                                                              const AircraftState& s) {
    // A stale record is dropped before its texts are looked at, so an old emergency code raises
    // nothing.
    if (!is_live(s, now_ms)) return std::nullopt;
    const auto kind = emergency_kind(s.squawk ? std::string_view(*s.squawk) : std::string_view{},
                                     s.emergency ? std::string_view(*s.emergency) : std::string_view{});
    if (!kind) return std::nullopt;
    AircraftEmergencyCandidate c;
    c.id = s.id;
    // Without a callsign the label stays empty; the id is not put in its place.
    c.label = s.callsign ? std::string(trim_white(*s.callsign)) : std::string{};
    c.kind = *kind;
    return c;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Bytes above 0x7f are left alone, so UTF-8 text stays valid and keeps its length.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

namespace {

// Length of the white-space character at the front of s, 0 when s does not start with one.
std::size_t white_prefix(std::string_view s) {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
    // The size is checked before each further byte is read, so a sequence cut off at the end of
    // the text counts as not white.
    if (s.size() >= 2 && b0 == 0xc2) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        if (b1 == 0x85 || b1 == 0xa0) return 2;  // NEL, NBSP
    }
    if (s.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        const auto b2 = static_cast<unsigned char>(s[2]);
        if (b0 == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;  // U+1680
        if (b0 == 0xe2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf))
            return 3;  // U+2000..200A, 2028, 2029, 202F
        if (b0 == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;  // U+205F
        if (b0 == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
    }
    return 0;
}

std::size_t white_suffix(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        std::string_view tail = s.substr(s.size() - n);
        // The tail must be exactly one white-space character. For text ending in the bytes c2 a0,
        // the single byte a0 is no match, while the two-byte tail is and gives 2.
        if (white_prefix(tail) == n) return n;
    }
    return 0;
}

}  // namespace

std::string_view trim_white(std::string_view s) {
    // Every white-space character starts with a space, a control or a byte over 0x7f, and ends
    // with one of them.
    auto visible_ascii = [](char c) { return static_cast<unsigned char>(c) - 0x21u < 0x5eu; };
    // The unsigned subtraction accepts 0x21 to 0x7e in one comparison, since a space wraps round
    // to a huge number. With such a character at both ends there is nothing to trim.
    if (!s.empty() && visible_ascii(s.front()) && visible_ascii(s.back())) return s;
    while (std::size_t n = white_prefix(s)) s.remove_prefix(n);
    while (std::size_t n = white_suffix(s)) s.remove_suffix(n);
    // The result points into the caller's text and is good only as long as that text is.
    return s;
}

}  // namespace vx::aircraft
