/*
 * Keeps the compact record of one aircraft: builds it from a full state or from a report by view,
 * merges later ones into it, and turns it back into a state or into JSON text. Position and motion
 * move as one block guarded by the time of position, while descriptive fields are replaced one by
 * one whenever the newcomer carries them. For output, json_bound sizes the buffer first and
 * format_json then fills it unchecked, so the two have to change together.
 */
#include "aircraft/held_aircraft.hpp"


#include "base/json_writer.hpp"

namespace vx::aircraft {


// Neither the id nor the hints are taken over: the id is handed in again wherever it is needed,
// and the hints matter only when merging into an older record.
HeldAircraft::HeldAircraft(const AircraftState& s)
    : time_pos(s.time_pos),
      lat(s.lat),
      lon(s.lon),
      alt(s.alt),
      vel(s.vel),
      hdg(s.hdg),
      v_rate(s.v_rate),
      alt_geom(s.alt_geom),
      ias(s.ias),
      tas(s.tas),
      mach(s.mach),
      true_heading(s.true_heading),
      sel_alt(s.sel_alt),
      wind_dir(s.wind_dir),
      wind_spd(s.wind_spd),
      oat(s.oat),
      on_ground(s.on_ground) {
    callsign = s.callsign;
    origin = s.origin;
    category = s.category;
    ac_type = s.ac_type;
    squawk = s.squawk;
    emergency = s.emergency;
    source = s.source;
    nav_modes = s.nav_modes;
}

namespace {
// The position and motion of a report at least as new as the held one (either kind of report).
template <class Report>
void take_position(HeldAircraft& h, const Report& r) {
    // A missing time counts as 0. With 100 held, a report without a time gives 0 >= 100 and leaves
    // the position alone; with no time held either, 0 >= 0 lets it in. Equal times let the later
    // report win.
    const double t = h.time_pos.value_or(0.0);
    const double u = r.time_pos.value_or(0.0);
    if (u >= t) {  // false when either side is NaN
        h.time_pos = r.time_pos;
        h.lat = r.lat;
        h.lon = r.lon;
        // Copied even when absent: an altitude or speed the new report lacks is cleared, not left
        // over from an older position.
        h.alt = r.alt;
        h.on_ground = r.on_ground;
        h.vel = r.vel;
        h.hdg = r.hdg;
        h.v_rate = r.v_rate;
    }
}
}  // namespace

void HeldAircraft::merge(const AircraftState& s) {
    take_position(*this, s);
    auto take = [](auto& held, const auto& incoming) {
        // An absent field says nothing, so the held value stays. This does not look at the time: a
        // report too old to move the aircraft can still supply its callsign or type.
        if (incoming) held = incoming;
    };
    take(callsign, s.callsign);
    take(origin, s.origin);
    take(category, s.category);
    take(ac_type, s.ac_type);
    take(squawk, s.squawk);
    // Three cases: a reported emergency replaces the held one, an explicit "none" ends it, and
    // silence keeps it. Without the hint, an emergency once held could not be ended by a merge.
    if (s.emergency) {
        emergency = s.emergency;
    } else if (s.hints.emergency_none) {
        emergency = std::optional<std::string>{};
    }
    take(alt_geom, s.alt_geom);
    take(ias, s.ias);
    take(tas, s.tas);
    take(mach, s.mach);
    take(true_heading, s.true_heading);
    take(sel_alt, s.sel_alt);
    take(nav_modes, s.nav_modes);
    take(wind_dir, s.wind_dir);
    take(wind_spd, s.wind_spd);
    take(oat, s.oat);
    take(source, s.source);
}

namespace {
std::optional<std::string> owned(const std::optional<std::string_view>& v) {
    // Copies the characters, so the state can outlive the buffer the report's views point into.
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

// A text the report carries replaces the held one; an equal one is left as it is (a long text
// would otherwise be freed and allocated again).
template <std::size_t N>
void take_text(ShortText<N>& held, const std::optional<std::string_view>& incoming) {
    if (incoming && !(held == *incoming)) held.emplace(*incoming);
}
}  // namespace

// Only what a report carries is filled in; squawk, emergency, navigation modes, wind and the like
// stay absent, and so leave held values alone when the state is merged.
AircraftState AircraftReport::to_state() const {
    AircraftState s;
    s.id = std::string(id);
    s.callsign = owned(callsign);
    s.origin = owned(origin);
    s.category = owned(category);
    s.ac_type = owned(ac_type);
    s.source = owned(source);
    s.time_pos = time_pos.optional();
    s.lat = lat;
    s.lon = lon;
    s.alt = alt.optional();
    s.vel = vel.optional();
    s.hdg = hdg.optional();
    s.v_rate = v_rate.optional();
    s.on_ground = on_ground;
    return s;
}

// Category and type come as arguments because the registry may have filled them from its type
// cache; the report's own two fields are not read here, so a caller has to pass them on.
HeldAircraft::HeldAircraft(const AircraftReport& r, std::optional<std::string_view> category_,
                           std::optional<std::string_view> ac_type_)
    : time_pos(r.time_pos),
      lat(r.lat),
      lon(r.lon),
      alt(r.alt),
      vel(r.vel),
      hdg(r.hdg),
      v_rate(r.v_rate),
      on_ground(r.on_ground) {
    take_text(callsign, r.callsign);
    take_text(origin, r.origin);
    take_text(category, category_);
    take_text(ac_type, ac_type_);
    take_text(source, r.source);
}

void HeldAircraft::merge(const AircraftReport& r, std::optional<std::string_view> category_,
                         std::optional<std::string_view> ac_type_) {
    // Follows the same time rule as merging a full state. Fields a report does not have, such as
    // squawk and emergency, keep their held values.
    take_position(*this, r);
    take_text(callsign, r.callsign);
    take_text(origin, r.origin);
    take_text(category, category_);
    take_text(ac_type, ac_type_);
    take_text(source, r.source);
}

// The record does not store its id, so the caller supplies the key it was found under.
AircraftState HeldAircraft::to_state(std::string_view id) const {
    AircraftState s;
    s.id = std::string(id);
    s.callsign = callsign.optional();
    s.origin = origin.optional();
    s.time_pos = time_pos.optional();
    s.lat = lat;
    s.lon = lon;
    s.alt = alt.optional();
    s.on_ground = on_ground;
    s.vel = vel.optional();
    s.hdg = hdg.optional();
    s.v_rate = v_rate.optional();
    s.category = category.optional();
    s.ac_type = ac_type.optional();
    s.squawk = squawk.optional();
    s.emergency = emergency.optional();
    s.alt_geom = alt_geom.optional();
    s.ias = ias.optional();
    s.tas = tas.optional();
    s.mach = mach.optional();
    s.true_heading = true_heading.optional();
    s.sel_alt = sel_alt.optional();
    s.nav_modes = nav_modes.optional();
    s.wind_dir = wind_dir.optional();
    s.wind_spd = wind_spd.optional();
    s.oat = oat.optional();
    s.source = source.optional();
    return s;
}

std::optional<std::int64_t> age_ms(const HeldAircraft& h, std::int64_t now_ms) {
    return position_age_ms(h.time_pos.optional(), now_ms);
}

namespace {

// Places the pieces of one record's text one after the other, with no check of room: format_json's
// caller gives it json_bound bytes.
class Out : public json::Placer {
public:
    using Placer::Placer;
    void number_or_null(const OptionalNumber& d) {
        // Tested before the dereference, so that an absent number becomes null and is not written
        // as some value.
        if (d) {
            number(*d);
        } else {
            lit("null");
        }
    }
    template <std::size_t N>
    void text_or_null(const ShortText<N>& s) {
        if (s) {
            text(*s);
        } else {
            lit("null");
        }
    }
    // A member written only when present; `key` holds the comma, the quoted name and the colon.
    template <std::size_t K>
    void put(const char (&key)[K], const OptionalNumber& d) {
        if (!d) return;
        lit(key);
        number(*d);
    }
    template <std::size_t K, std::size_t N>
    void put(const char (&key)[K], const ShortText<N>& s) {
        if (!s) return;
        lit(key);
        text(*s);
    }
};

// Room for the punctuation and member names of a record with every member (under 300 bytes) and
// for its sixteen numbers (format_number's 32 each).
constexpr std::size_t kFixedBound = 320 + 16 * 32;

}  // namespace

// An upper bound, not the length: 320 + 16 * 32 = 832 bytes for the fixed part, plus the worst
// case of the id, the seven texts and each mode. A new text or number in format_json has to be
// added here, or the writer can run past the buffer.
std::size_t json_bound(std::string_view id, const HeldAircraft& h) {
    std::size_t n = kFixedBound + json::string_bound(id.size());
    for (std::string_view t : {*h.callsign, *h.origin, *h.category, *h.ac_type, *h.squawk, *h.emergency, *h.source})
        n += json::string_bound(t.size());
    // The extra byte is for the comma between modes; the member name and brackets are in the fixed
    // part.
    h.nav_modes.for_each([&](std::string_view m) { n += json::string_bound(m.size()) + 1; });
    return n;
}

// buf needs room for json_bound of the same id and record, and the record must not change between
// the two calls. Returns the number of bytes written, usually less than the bound.
std::size_t format_json(char* buf, std::string_view id, const HeldAircraft& h) {
    // Member for member what write_json writes for the AircraftState, in the same order.
    Out o(buf);
    o.lit(R"({"id":)");
    o.text(id);
    o.lit(R"(,"callsign":)");
    o.text_or_null(h.callsign);
    o.lit(R"(,"origin":)");
    o.text_or_null(h.origin);
    o.lit(R"(,"timePos":)");
    o.number_or_null(h.time_pos);
    o.lit(R"(,"lat":)");
    o.number(h.lat);
    o.lit(R"(,"lon":)");
    o.number(h.lon);
    o.lit(R"(,"alt":)");
    o.number_or_null(h.alt);
    if (h.on_ground) {
        o.lit(R"(,"onGround":true)");
    } else {
        o.lit(R"(,"onGround":false)");
    }
    o.lit(R"(,"vel":)");
    o.number_or_null(h.vel);
    o.lit(R"(,"hdg":)");
    o.number_or_null(h.hdg);
    o.lit(R"(,"vRate":)");
    o.number_or_null(h.v_rate);
    o.put(R"(,"category":)", h.category);
    o.put(R"(,"acType":)", h.ac_type);
    o.put(R"(,"squawk":)", h.squawk);
    o.put(R"(,"emergency":)", h.emergency);
    o.put(R"(,"altGeom":)", h.alt_geom);
    o.put(R"(,"ias":)", h.ias);
    o.put(R"(,"tas":)", h.tas);
    o.put(R"(,"mach":)", h.mach);
    o.put(R"(,"trueHeading":)", h.true_heading);
    o.put(R"(,"selAlt":)", h.sel_alt);
    // Present but empty gives [], as in write_json; absent writes nothing.
    if (h.nav_modes) {
        o.lit(R"(,"navModes":[)");
        bool first = true;
        h.nav_modes.for_each([&](std::string_view m) {
            // The comma goes before each mode but the first, so none trails the list.
            if (!first) o.lit(",");
            first = false;
            o.text(m);
        });
        o.lit("]");
    }
    o.put(R"(,"windDir":)", h.wind_dir);
    o.put(R"(,"windSpd":)", h.wind_spd);
    o.put(R"(,"oat":)", h.oat);
    o.put(R"(,"source":)", h.source);
    o.lit("}");
    return static_cast<std::size_t>(o.end() - buf);
}

std::optional<AircraftEmergencyCandidate> emergency_candidate(std::int64_t now_ms, std::string_view id,
                                                              const HeldAircraft& h) {
    // With neither text there can be no emergency, so such a record is passed over before any time
    // arithmetic.
    if (!h.squawk && !h.emergency) return std::nullopt;
    const auto age = age_ms(h, now_ms);
    // The same limit as is_live: a record without a usable time goes on, one exactly 120,000 ms
    // old does not.
    if (age && *age >= kLiveThresholdMs) return std::nullopt;
    // One of the two may still be absent here; it is passed on as the empty text that
    // emergency_kind takes for absent.
    const auto kind = emergency_kind(*h.squawk, *h.emergency);
    if (!kind) return std::nullopt;
    AircraftEmergencyCandidate c;
    c.id = std::string(id);
    c.label = std::string(trim_white(*h.callsign));
    c.kind = *kind;
    return c;
}

}  // namespace vx::aircraft
