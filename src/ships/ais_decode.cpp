/*
 * Turns decoded AIS stream messages into updates of two shared tables keyed by MMSI: the live
 * ships and a cache of their static data. A position report builds a fresh row, filling what it
 * lacks from the old row and then from the cache. A static report updates the cache first and then
 * the live row, if there is one, so the two kinds of message may arrive in either order. The small
 * readers at the top turn missing, mistyped or out-of-range fields into empty optionals, which
 * keeps bad input from replacing known values in the static fields. The rest builds the
 * subscription request and formats arrival times.
 */
#include "ships/ais_decode.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/json.hpp"

namespace vx::ships {
namespace bj = boost::json;

namespace {

enum class Path { none, position, stat };

// Types not listed here give none, and apply_ais_message drops them before it takes a lock.
Path path_of(std::string_view type) {
    if (type == "PositionReport" || type == "StandardClassBPositionReport" ||
        type == "ExtendedClassBPositionReport" || type == "LongRangeAisBroadcastMessage" ||
        type == "StandardSearchAndRescueAircraftReport") {
        return Path::position;
    }
    if (type == "ShipStaticData" || type == "StaticDataReport") return Path::stat;
    return Path::none;
}

// Accepts a null object, so a message without a body reads as one whose fields are all missing.
const bj::value* member(const bj::object* o, std::string_view k) { return o ? o->if_contains(k) : nullptr; }

// A JSON integer in the signed 64-bit range; anything else (5.0 included) is missing.
std::optional<std::int64_t> integer(const bj::value* v) {
    if (!v) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    // An unsigned value above INT64_MAX would change in the cast, so it counts as missing.
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(v->get_uint64());
    }
    return std::nullopt;
}
// Whole numbers are accepted too, because JSON such as 52 is held as an integer and not as a
// double.
std::optional<double> number(const bj::value* v) {
    if (!v) return std::nullopt;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    return std::nullopt;
}

// Trims Unicode white space: ASCII blanks, U+0085, U+00A0 and the U+2000 block, U+3000 and friends.
std::string_view trim_unicode(std::string_view s) {
    auto space_at_front = [](std::string_view t) -> std::size_t {
        const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
        if (t.empty()) return 0;
        const unsigned char c = b(0);
        if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
        if (t.size() >= 2 && c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
        if (t.size() >= 3 && c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;
        if (t.size() >= 3 && c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) return 3;
        if (t.size() >= 3 && c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;
        if (t.size() >= 3 && c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;
        return 0;
    };
    // Matches whole UTF-8 sequences from the end, where b(1) is the last byte. The last byte alone
    // is not enough: "à" is C3 A0 and must stay, while C2 A0 is a no-break space and goes.
    auto space_at_back = [](std::string_view t) -> std::size_t {
        const auto n = t.size();
        if (n == 0) return 0;
        const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[n - i]); };
        const unsigned char c = b(1);
        if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
        if (n >= 2 && b(2) == 0xc2 && (c == 0x85 || c == 0xa0)) return 2;
        if (n >= 3) {
            const unsigned char a = b(3), m = b(2);
            if (a == 0xe1 && m == 0x9a && c == 0x80) return 3;
            if (a == 0xe2 && m == 0x80 && ((c >= 0x80 && c <= 0x8a) || c == 0xa8 || c == 0xa9 || c == 0xaf)) return 3;
            if (a == 0xe2 && m == 0x81 && c == 0x9f) return 3;
            if (a == 0xe3 && m == 0x80 && c == 0x80) return 3;
        }
        return 0;
    };
    while (std::size_t k = space_at_front(s)) s.remove_prefix(k);
    while (std::size_t k = space_at_back(s)) s.remove_suffix(k);
    return s;
}

// Blank text counts as missing, so a field of spaces cannot overwrite a known value.
std::optional<std::string> text(const bj::value* v) {
    if (!v || !v->is_string()) return std::nullopt;
    const auto t = trim_unicode(std::string_view(v->get_string()));
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The upper bound is excluded: with 0 and 360, a course of 359.9 is kept and 360 is dropped.
std::optional<double> in_range(std::optional<double> v, double lo, double hi_excl) {
    if (v && std::isfinite(*v) && *v >= lo && *v < hi_excl) return v;
    return std::nullopt;
}

struct StaticValues {
    std::optional<std::string> name, destination, eta, callsign;
    std::optional<std::int64_t> type, imo, length_m, beam_m;
    std::optional<double> draft_m;
};

StaticValues read_static(const bj::object* meta, const bj::object* body) {
    StaticValues v;
    // The first of the three name keys that holds a string decides, even when it is blank.
    for (const bj::value* cand : {member(meta, "ShipName"), member(body, "Name"), member(body, "ShipName")}) {
        if (cand && cand->is_string()) {
            v.name = text(cand);
            break;
        }
    }
    v.type = integer(member(body, "Type"));
    v.destination = text(member(body, "Destination"));
    if (const auto* eta = member(body, "Eta")) v.eta = parse_ais_eta(*eta);
    if (auto imo = integer(member(body, "ImoNumber")); imo && *imo > 0) v.imo = imo;
    v.callsign = text(member(body, "CallSign"));
    if (const auto* dim = member(body, "Dimension"); dim && dim->is_object()) {
        const auto& d = dim->get_object();
        // A missing part counts as 0, so one known part is enough for a length or a beam.
        auto part = [&](std::string_view k) { return integer(d.if_contains(k)).value_or(0); };
        const std::int64_t a = part("A"), b = part("B"), c = part("C"), dd = part("D");
        // Saturating: hostile dimension values must not overflow the sums.
        auto sum = [](std::int64_t x, std::int64_t y) -> std::int64_t {
            // An overflowing sum becomes -1, which the lower bounds below reject.
            std::int64_t r;
            if (__builtin_add_overflow(x, y, &r)) return -1;
            return r;
        };
        // A=120 and B=30 give a length of 150, C=10 and D=12 a beam of 22. Four zeros give 0 for
        // both, which leaves both unset.
        const std::int64_t len = sum(a, b), beam = sum(c, dd);
        if (len >= 1 && len <= 599) v.length_m = len;
        if (beam >= 1 && beam <= 99) v.beam_m = beam;
    }
    if (auto dr = number(member(body, "MaximumStaticDraught")); dr && *dr > 0 && *dr < 50) v.draft_m = dr;
    return v;
}

// Writes only values that are present; an empty optional leaves the field as it was.
template <class Field, class T>
void set_if(Field& field, const std::optional<T>& v) {
    if (v) field = *v;
}

}  // namespace

bj::value aisstream_subscription(std::string_view key, const StreamBox& box) {
    // JSON has no NaN or infinity, so such a bound is sent as null.
    auto num = [](double d) { return std::isfinite(d) ? bj::value(d) : bj::value(nullptr); };
    bj::object o;
    o.emplace("APIKey", bj::string_view(key));
    // The box is given by two corners, minimum first, each with latitude before longitude.
    o.emplace("BoundingBoxes", bj::array{bj::array{bj::array{num(box.min_lat), num(box.min_lon)},
                                                   bj::array{num(box.max_lat), num(box.max_lon)}}});
    return o;
}

std::string aisstream_subscription_text(std::string_view key, const StreamBox& box) {
    return json::to_text(aisstream_subscription(key, box));
}

std::optional<std::string> parse_ais_eta(const bj::value& eta) {
    const auto* o = eta.if_object();
    if (!o) return std::nullopt;
    const auto month = integer(o->if_contains("Month")).value_or(0);
    const auto day = integer(o->if_contains("Day")).value_or(0);
    // The defaults 24 and 60 lie out of range on purpose of the checks below, so a missing hour or
    // minute ends as 0 just like an invalid one. Month and day have no such fallback: month 3, day
    // 7, hour 24, minute 60 gives "03-07 00:00 UTC", but month 0 gives nothing.
    auto hour = integer(o->if_contains("Hour")).value_or(24);
    auto minute = integer(o->if_contains("Minute")).value_or(60);
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    if (hour < 0 || hour > 23) hour = 0;
    if (minute < 0 || minute > 59) minute = 0;
    return fmt::format("{:02}-{:02} {:02}:{:02} UTC", month, day, hour, minute);
}

// Messages without a type, an integer MMSI or a known kind return early and leave both tables
// untouched. The two mutexes are never held together here, so this function imposes no lock order
// on them.
void apply_ais_message(const bj::value& message, ShipTable& table, ShipStaticCache& statics, const Clock& clock) {
    const auto* top = message.if_object();
    if (!top) return;
    const auto* type_v = top->if_contains("MessageType");
    if (!type_v || !type_v->is_string()) return;
    const auto* meta_v = top->if_contains("MetaData");
    if (!meta_v) return;
    const bj::object* meta = meta_v->if_object();
    const auto mmsi = integer(member(meta, "MMSI"));
    if (!mmsi) return;
    const std::string_view type = type_v->get_string();
    const Path path = path_of(type);
    if (path == Path::none) return;
    // The body sits under a key equal to the message type. It may stay null: a position can then
    // still come from the metadata.
    const bj::object* body = nullptr;
    if (const auto* msg = top->if_contains("Message"); msg && msg->is_object()) {
        if (const auto* b = msg->get_object().if_contains(type)) body = b->if_object();
    }

    if (path == Path::position) {
        auto lat = number(member(body, "Latitude"));
        // Each coordinate falls back to the metadata on its own; note the lower-case keys there.
        if (!lat) lat = number(member(meta, "latitude"));
        auto lon = number(member(body, "Longitude"));
        if (!lon) lon = number(member(meta, "longitude"));
        if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon)) return;
        const auto sog = in_range(number(member(body, "Sog")), 0, 102.2);
        const auto cog = in_range(number(member(body, "Cog")), 0, 360);
        const auto hdg = in_range(number(member(body, "TrueHeading")), 0, 360);
        std::optional<std::int64_t> nav = integer(member(body, "NavigationalStatus"));
        // Values outside 0 to 14 are cleared, so 15 is stored as no status.
        if (nav && (*nav < 0 || *nav > 14)) nav.reset();
        std::optional<double> rot = number(member(body, "RateOfTurn"));
        if (rot && !(std::isfinite(*rot) && *rot > -128)) rot.reset();
        std::optional<bool> acc;
        if (const auto* pa = member(body, "PositionAccuracy"); pa && pa->is_bool()) acc = pa->get_bool();
        auto name = text(member(meta, "ShipName"));

        // A copy, so that the cache lock can be released before the table lock is taken.
        std::optional<ShipStatic> st;
        {
            std::shared_lock lock(statics.mutex);
            if (auto it = statics.map.find(*mmsi); it != statics.map.end()) st = it->second;
        }
        const std::int64_t now = clock.unix_ms();
        std::unique_lock lock(table.mutex);
        // Points into the map, so it is valid only under the table lock and until the insert
        // below. The new row is built apart from it because the old values are still being read.
        const Ship* s = nullptr;
        if (auto it = table.map.find(*mmsi); it != table.map.end()) s = &it->second;
        Ship r;
        r.mmsi = *mmsi;
        r.lat = *lat;
        r.lon = *lon;
        // The name in this message wins, then the old row's, then the cached one.
        if (name) r.name = *name;
        else if (s && s->name) r.name = s->name;
        else if (st) r.name = st->name;
        // Chooses field by field: a row that knows its type but not its destination keeps the type
        // and takes the destination from the cache.
        auto pick = [&](auto Ship::*field, auto ShipStatic::*sfield) {
            if (s && s->*field) r.*field = s->*field;
            else if (st) r.*field = (*st).*sfield;
        };
        pick(&Ship::type, &ShipStatic::type);
        pick(&Ship::imo, &ShipStatic::imo);
        pick(&Ship::length_m, &ShipStatic::length_m);
        pick(&Ship::beam_m, &ShipStatic::beam_m);
        pick(&Ship::draft_m, &ShipStatic::draft_m);
        pick(&Ship::destination, &ShipStatic::destination);
        pick(&Ship::eta, &ShipStatic::eta);
        pick(&Ship::callsign, &ShipStatic::callsign);
        // These four are taken from this report alone, so a missing value clears the earlier one.
        // Rate of turn and position accuracy below keep the old value instead.
        r.sog = sog;
        r.cog = cog;
        r.hdg = hdg;
        r.nav_status = nav;
        if (rot) r.rate_of_turn = *rot;
        else if (s) r.rate_of_turn = s->rate_of_turn;
        r.pos_accuracy = acc ? acc : (s ? s->pos_accuracy : std::nullopt);
        // The clock was read before the lock was obtained, so another writer may have stored a
        // later time; the maximum keeps last_seen from going back.
        r.last_seen = s ? std::max(now, s->last_seen) : now;
        r.source = "live";
        gate_and_insert_ship(table.map, std::move(r), clock);
        return;
    }

    // The fields are read before any lock is taken, which keeps the JSON work out of the locked
    // sections.
    const StaticValues v = read_static(meta, body);
    {
        std::unique_lock lock(statics.mutex);
        // Creates the entry for a ship not seen before, so static data that comes ahead of the
        // first position is kept for the position branch to pick up.
        ShipStatic& e = statics.map[*mmsi];
        set_if(e.name, v.name);
        set_if(e.type, v.type);
        set_if(e.destination, v.destination);
        set_if(e.eta, v.eta);
        set_if(e.imo, v.imo);
        set_if(e.callsign, v.callsign);
        set_if(e.length_m, v.length_m);
        set_if(e.beam_m, v.beam_m);
        set_if(e.draft_m, v.draft_m);
        // Milliseconds like every other writer, so that eviction compares like with like.
        e.last_seen = clock.unix_ms();
    }
    std::unique_lock lock(table.mutex);
    auto it = table.map.find(*mmsi);
    // A static report carries no position, so it never creates a live row.
    if (it == table.map.end()) return;
    Ship& row = it->second;
    // Present values replace the row's old ones, unlike in the position branch, where the old row
    // goes before the cache. The row's last_seen is left alone.
    set_if(row.name, v.name);
    set_if(row.type, v.type);
    set_if(row.destination, v.destination);
    set_if(row.eta, v.eta);
    set_if(row.imo, v.imo);
    set_if(row.callsign, v.callsign);
    set_if(row.length_m, v.length_m);
    set_if(row.beam_m, v.beam_m);
    set_if(row.draft_m, v.draft_m);
}

}  // namespace vx::ships
