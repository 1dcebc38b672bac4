/*
 * Writes ship rows as JSON and holds the process-wide set behind SourceName. The text path appends
 * straight to a caller's string through small helpers, each adding its own comma and key, so the
 * first member has to be in place before they run. The value path builds a boost::json object from
 * the same fields. Both turn non-finite floats into null and agree on which absent fields are null
 * and which are left out, so a new field has to be added to both. The name set is the one piece of
 * shared state, and its mutex is taken just for names outside the built-in four.
 */
#include "ships/ship.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <mutex>
#include <unordered_set>

#include "base/json.hpp"

namespace vx::ships {
namespace bj = boost::json;

namespace {

// Digits are written backwards from the end of the buffer: -42 puts down '2', '4', then '-'. The
// magnitude is taken in unsigned arithmetic because negating the smallest int64 would overflow.
// The longest result is 20 characters, so 24 bytes suffice.
void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    char* end = buf + sizeof buf;
    char* p = end;
    std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    // A do loop, so that zero still yields one digit.
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) *--p = '-';
    out.append(p, end);
}

// JSON has no NaN or infinity, hence null.
void append_float(std::string& out, double d) {
    if (std::isfinite(d)) {
        json::append_number(out, d);
    } else {
        out += "null";
    }
}

// Starts with a comma, so it cannot write an object's first member. The key goes out unescaped and
// must need no escaping.
void key(std::string& out, std::string_view k) {
    out += ",\"";
    out += k;
    out += "\":";
}

void nullable(std::string& out, std::string_view k, const PackedNumber<double>& v) {
    key(out, k);
    if (v) append_float(out, *v);
    else out += "null";
}
void omitted(std::string& out, std::string_view k, const PackedNumber<double>& v) {
    if (!v) return;
    key(out, k);
    append_float(out, *v);
}
void omitted(std::string& out, std::string_view k, const PackedNumber<std::int64_t>& v) {
    if (!v) return;
    key(out, k);
    append_int(out, *v);
}
// Serves ShortText and SourceName alike; packed numbers match the exact overloads above instead.
template <class Text>
void omitted(std::string& out, std::string_view k, const Text& v) {
    if (!v) return;
    key(out, k);
    json::append_string(out, *v);
}

bj::value float_value(const PackedNumber<double>& v) {
    if (!v || !std::isfinite(*v)) return nullptr;
    return *v;
}

}  // namespace

const std::string* interned_source_name(std::string_view name) {
    // Node-based, so a name keeps its address while others are added; never shrinks.
    static std::mutex m;
    // Allocated and not freed, so pointers held by rows stay good even while statics are destroyed
    // at exit.
    static auto* names = new std::unordered_set<std::string>{"live", "digitraffic", "kystverket", "snapshot"};
    static const std::string* const known[] = {&*names->find("live"), &*names->find("digitraffic"),
                                               &*names->find("kystverket"), &*names->find("snapshot")};
    // The built-in names are found without the lock, which is sound because these strings and the
    // array do not change after initialisation.
    for (const std::string* k : known) {
        if (*k == name) return k;
    }
    std::lock_guard lock(m);
    // A name already in the set yields its existing element, which lets SourceName compare by
    // pointer. An empty text is interned like the rest and so counts as present.
    return &*names->emplace(name).first;
}

void ship_record_json(const Ship& s, std::string& out) {
    // Written by hand because key() would put a comma after the brace.
    out += "{\"mmsi\":";
    append_int(out, s.mmsi);
    key(out, "name");
    if (s.name) json::append_string(out, *s.name);
    else out += "null";
    key(out, "type");
    if (s.type) append_int(out, *s.type);
    else out += "null";
    key(out, "lat");
    append_float(out, s.lat);
    key(out, "lon");
    append_float(out, s.lon);
    nullable(out, "sog", s.sog);
    nullable(out, "cog", s.cog);
    nullable(out, "hdg", s.hdg);
    omitted(out, "destination", s.destination);
    omitted(out, "eta", s.eta);
    omitted(out, "imo", s.imo);
    omitted(out, "callsign", s.callsign);
    omitted(out, "lengthM", s.length_m);
    omitted(out, "beamM", s.beam_m);
    omitted(out, "draftM", s.draft_m);
    omitted(out, "navStatus", s.nav_status);
    omitted(out, "rateOfTurn", s.rate_of_turn);
    if (s.pos_accuracy) {
        key(out, "posAccuracy");
        out += *s.pos_accuracy ? "true" : "false";
    }
    key(out, "lastSeen");
    append_int(out, s.last_seen);
    omitted(out, "source", s.source);
    out += '}';
}

void ships_array_json(std::span<const Ship> ships, std::string& out) {
    out += '[';
    bool first = true;
    for (const auto& s : ships) {
        if (!first) out += ',';
        first = false;
        ship_record_json(s, out);
    }
    out += ']';
}

bj::value ship_record_tracking_json(const Ship& s, bj::storage_ptr sp) {
    // Inserted in byte order of the keys, the order generic objects are written in.
    bj::object o(sp);
    // Room for the full set of 20 keys, so a complete record does not regrow the object.
    o.reserve(20);
    if (s.beam_m) o.emplace("beamM", *s.beam_m);
    if (s.callsign) o.emplace("callsign", bj::string_view(*s.callsign));
    o.emplace("cog", float_value(s.cog));
    if (s.destination) o.emplace("destination", bj::string_view(*s.destination));
    if (s.draft_m) o.emplace("draftM", float_value(s.draft_m));
    if (s.eta) o.emplace("eta", bj::string_view(*s.eta));
    o.emplace("hdg", float_value(s.hdg));
    if (s.imo) o.emplace("imo", *s.imo);
    o.emplace("lastSeen", s.last_seen);
    o.emplace("lat", std::isfinite(s.lat) ? bj::value(s.lat) : bj::value(nullptr));
    if (s.length_m) o.emplace("lengthM", *s.length_m);
    o.emplace("lon", std::isfinite(s.lon) ? bj::value(s.lon) : bj::value(nullptr));
    o.emplace("mmsi", s.mmsi);
    o.emplace("name", s.name ? bj::value(bj::string_view(*s.name), sp) : bj::value(nullptr));
    if (s.nav_status) o.emplace("navStatus", *s.nav_status);
    if (s.pos_accuracy) o.emplace("posAccuracy", *s.pos_accuracy);
    if (s.rate_of_turn) o.emplace("rateOfTurn", float_value(s.rate_of_turn));
    o.emplace("sog", float_value(s.sog));
    if (s.source) o.emplace("source", bj::string_view(*s.source));
    o.emplace("type", s.type ? bj::value(*s.type) : bj::value(nullptr));
    return o;
}

}  // namespace vx::ships
