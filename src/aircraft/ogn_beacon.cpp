/*
 * Turns the text of a glider position stream into aircraft reports, without doing any network work
 * itself. The map box gives a range filter and login line; each received line is parsed on its own
 * into a beacon, or dropped. A beacon then meets the device database, which decides whether it may
 * be merged and which labels it gets, and the result goes to the registry while the database's
 * read lock is still held. The batch holds beacons that share one arrival second and passes them
 * on together, so its owner must flush it before waiting or stopping. The backoff holds just the
 * next wait; sleeping is left to the caller.
 */
#include "aircraft/ogn_beacon.hpp"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "aircraft/adsb_decode.hpp"

namespace vx::aircraft {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRad = kPi / 180.0;
constexpr std::size_t kMaxDeviceIdBytes = 16;
constexpr std::size_t kMaxRegistrationBytes = 16;
constexpr std::size_t kMaxModelBytes = 32;

bool digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits alone, as nothing is checked here: callers test the characters first.
int number(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Blanks, control bytes, DEL and bytes from 0x80 up are refused. The loop variable is unsigned so
// that the high bytes compare as large instead of negative. An empty text passes, so the caller
// tests for that itself.
bool printable_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7f) return false;
    }
    return true;
}

// One comparison covers both ends: a character below '0' wraps round to a large unsigned value, so
// '/' becomes 255 and fails.
bool digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// "DDMM.mm" (lat, 2 degree digits) or "DDDMM.mm" (lon, 3) at f: degrees and minutes, or false.
bool degrees_minutes(const char* f, std::size_t deg_digits, int& degrees, double& minutes) {
    // Reads deg_digits + 5 characters without a length check, so the caller must have made sure of
    // them. With two degree digits, "4712.34" gives 47 and 12.34. The outputs are written on
    // success alone.
    int deg = 0;
    for (std::size_t i = 0; i < deg_digits; ++i) {
        if (!digit(f[i])) return false;
        deg = deg * 10 + (f[i] - '0');
    }
    const char* m = f + deg_digits;
    if (!digit(m[0]) || !digit(m[1]) || m[2] != '.' || !digit(m[3]) || !digit(m[4])) return false;
    const double mins = ((m[0] - '0') * 10 + (m[1] - '0')) + ((m[3] - '0') * 10 + (m[4] - '0')) / 100.0;
    // A full 60 minutes would be another degree, so "4760.00" is refused, not carried over.
    if (mins >= 60.0) return false;
    degrees = deg;
    minutes = mins;
    return true;
}

// "!Wab!": the third decimal of the minutes of latitude (a) and longitude (b).
bool extra_precision(std::string_view t) {
    return t.size() == 5 && t[0] == '!' && t[1] == 'W' && t[4] == '!' && digit(t[2]) && digit(t[3]);
}

}  // namespace

OgnFilter ogn_filter_for_box(const std::optional<core::PremiumBox>& box) {
    if (!box) return OgnFilter{};
    double west = box->west, east = box->east;
    const double south = box->south, north = box->north;
    // From here on east may exceed 180. For west 170 and east -170, east becomes 190 and the
    // centre 180, not the 0 that a plain mean would give.
    if (east < west) east += 360.0;  // across the antimeridian
    const double latc = (south + north) / 2.0;
    double lonc = (west + east) / 2.0;
    // Brings the centre back into range: west 175 and east 195 have their middle at 185, which is
    // -175.
    if (lonc > 180.0) lonc -= 360.0;
    // Half the width, in degrees of latitude. It is measured from the unwrapped middle, since lonc
    // may just have been moved by 360. The floor of 0.2 keeps the width from shrinking to nothing
    // near the poles.
    const double w = std::min(std::max(std::cos(latc * kRad), 0.2) * std::fabs(east - (west + east) / 2.0), 180.0);
    const double h = std::fabs(north - latc);
    // About 111 km to a degree, plus a fifth as margin, kept within 200 to 2500 km. A box of 20 by
    // 20 degrees centred on the equator has w = h = 10, which gives about 1884 km.
    const double radius = std::clamp(std::sqrt(w * w + h * h) * 111.0 * 1.2, 200.0, 2500.0);
    return OgnFilter{std::clamp(latc, -85.0, 85.0), std::clamp(lonc, -180.0, 180.0), radius};
}

OgnFilter ogn_filter_from_bbox(const core::AppState& state) { return ogn_filter_for_box(state.premium_bbox.get()); }

bool ogn_view_moved(const OgnFilter& a, const OgnFilter& b) {
    // Both limits are relative to the radius of a, the filter in use, so the order of the
    // arguments matters. With a radius of 1500 km, the centre must move by more than 525 km or the
    // radius change by more than 750 km.
    const double dlat = b.lat - a.lat;
    const double dlon = (b.lon - a.lon) * std::cos(b.lat * kRad);
    const double shift = 111.0 * std::sqrt(dlat * dlat + dlon * dlon);
    if (shift > 0.35 * a.radius_km) return true;
    return std::fabs(b.radius_km - a.radius_km) > 0.5 * a.radius_km;
}

namespace {
std::string shortest(double d) {
    std::string s = fmt::format("{}", d);
    // Drops a trailing ".0" where the formatter writes one, so a whole radius goes out as "1500";
    // a real fraction is kept.
    if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
    return s;
}
}  // namespace

std::string ogn_login_line(const OgnFilter& f) {
    // In APRS-IS, pass -1 marks a login that only receives. The line must end in CR LF for the
    // server to take it as complete.
    return fmt::format("user VANTORIX pass -1 vers vantorix 1.0 filter r/{:.2f}/{:.2f}/{}\r\n", f.lat, f.lon,
                       shortest(f.radius_km));
}

// One pass over the line's fixed-place position and its comment's words, each word told apart by
// its first byte, with no copy but the device id (which fits a string's own room).
std::optional<OgnBeacon> parse_ogn_beacon(std::string_view line) {
    if (line.size() > kOgnMaxLineBytes) return std::nullopt;
    if (line.empty() || line.front() == '#') return std::nullopt;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // The destination: between the first '>' (when it comes before the colon) and the next ','.
    const std::string_view head = line.substr(0, colon);
    if (const std::size_t gt = head.find('>'); gt != std::string_view::npos) {
        std::string_view tocall = head.substr(gt + 1);
        tocall = tocall.substr(0, tocall.find(','));
        // The length test makes sure that the four characters after "OG" exist. For "X>OGADSB,Y:"
        // the destination is "OGADSB" and its kind "ADSB", so the line is dropped.
        if (tocall.size() >= 6 && tocall[0] == 'O' && tocall[1] == 'G') {
            const std::string_view kind = tocall.substr(2, 4);
            if (kind == "ADSB" || kind == "NSDR" || kind == "NOBJ") return std::nullopt;
        }
    }
    const std::string_view body = line.substr(colon + 1);
    // The fixed part is 27 bytes, as in "/120000h4712.34N/00830.00E'": seven bytes of time at 1,
    // latitude at 8, its letter at 15, longitude at 17, its letter at 25, and a symbol byte at 16
    // and 26. The time is not read. This length test is what lets the code below index without
    // checks.
    if (body.size() < 27 || body[0] != '/') return std::nullopt;
    // The symbol bytes at 16 and 26 are not looked at elsewhere, so this is where a non-ASCII one
    // is refused.
    for (std::size_t i : {8u, 16u, 17u, 26u}) {
        if (static_cast<unsigned char>(body[i]) >= 0x80) return std::nullopt;
    }
    int lat_deg = 0, lon_deg = 0;
    double lat_min = 0, lon_min = 0;
    const char ns = body[15], ew = body[25];
    if (!degrees_minutes(body.data() + 8, 2, lat_deg, lat_min) || !degrees_minutes(body.data() + 17, 3, lon_deg, lon_min) ||
        (ns != 'N' && ns != 'S') || (ew != 'E' && ew != 'W'))
        return std::nullopt;

    OgnBeacon b;
    std::string_view rest = body.substr(27);
    // An optional "090/054" straight after the position: course in degrees, speed in knots.
    // Without it the words start right here and both values stay unset.
    if (rest.size() >= 7 && rest[3] == '/' && digit(rest[0]) && digit(rest[1]) && digit(rest[2]) && digit(rest[4]) &&
        digit(rest[5]) && digit(rest[6])) {
        const int course = number(rest.substr(0, 3));
        const int speed = number(rest.substr(4, 3));
        // Course 0 leaves the heading unset, while 360 is stored as 0. The speed is taken even
        // when the course is out of range.
        if (course >= 1 && course <= 360) b.hdg = course == 360 ? 0.0 : course;
        b.vel = speed * kKnotsToMetresPerSecond;
        rest.remove_prefix(7);
    }
    bool have_id = false;
    const char* p = rest.data();
    const char* const end = p + rest.size();
    while (p < end) {
        const char* q = p;
        while (q < end && *q != ' ') ++q;
        const std::string_view tok(p, static_cast<std::size_t>(q - p));
        // Steps over the blank, but stays at end after the last word so that the pointer does not
        // pass the buffer. Two blanks in a row yield an empty word, skipped below.
        p = q < end ? q + 1 : end;
        if (tok.empty()) continue;
        switch (tok[0]) {
            case '/': {
                if (tok.size() < 3 || tok[1] != 'A' || tok[2] != '=') break;
                // Up to six characters after "/A=", in feet: "/A=001234" is 1234 and "/A=-00123"
                // is -123. If something other than digits is left after the sign, the altitude
                // stays unset.
                std::string_view a = tok.substr(3, 6);
                const bool negative = !a.empty() && a[0] == '-';
                if (negative) a.remove_prefix(1);
                if (digits(a)) b.alt = (negative ? -1 : 1) * number(a) * kFeetToMetres;
                // "!Wab!" may follow the altitude without a blank.
                const std::string_view after = tok.substr(std::min<std::size_t>(tok.size(), 9));
                if (extra_precision(after)) {
                    // The digit is a thousandth of a minute: 12.34 with a 5 becomes 12.345. It is
                    // added before the hemisphere's sign is applied, so it moves away from zero on
                    // both sides.
                    lat_min += (after[2] - '0') / 1000.0;
                    lon_min += (after[3] - '0') / 1000.0;
                }
                break;
            }
            case '!':
                if (extra_precision(tok)) {
                    lat_min += (tok[2] - '0') / 1000.0;
                    lon_min += (tok[3] - '0') / 1000.0;
                }
                break;
            case 'i': {
                // "id", two hex digits of flags, then six of address. In "id06DD1234" the flags
                // are binary 00000110: the low two bits give address type 2, the next four
                // aircraft type 1, and the top two, the privacy bits, are clear.
                if (tok.size() != 10 || tok[1] != 'd') break;
                const int hi = hex_digit(tok[2]), lo = hex_digit(tok[3]);
                bool ok = hi >= 0 && lo >= 0;
                for (char c : tok.substr(4)) ok = ok && hex_digit(c) >= 0;
                if (!ok) break;
                const unsigned flags = static_cast<unsigned>(hi * 16 + lo);
                b.privacy = (flags & 0x80) || (flags & 0x40);
                b.aircraft_type = static_cast<std::uint8_t>((flags >> 2) & 0x0F);
                b.address_type = static_cast<std::uint8_t>(flags & 0x03);
                b.device_id.assign(tok.substr(4));
                // The database's keys are upper-cased when it is parsed, so the id must be too or
                // its entry, and with it an opt-out, would not be found.
                for (char& c : b.device_id) {
                    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                }
                have_id = true;
                break;
            }
            case '+':
            case '-': {
                const std::size_t n = tok.size();
                // A climb rate such as "-019fpm": the sign, digits, then the unit. Words with
                // another unit, such as a turn rate, fall through unused.
                if (n > 4 && tok[n - 3] == 'f' && tok[n - 2] == 'p' && tok[n - 1] == 'm' && digits(tok.substr(1, n - 4))) {
                    const int fpm = number(tok.substr(1, n - 4));
                    b.v_rate = (tok[0] == '-' ? -1 : 1) * fpm * kFeetPerMinuteToMetresPerSecond;
                }
                break;
            }
            default: break;
        }
    }
    // Without an id there is neither a key for the registry nor a way to look up the device's
    // wishes.
    if (!have_id) return std::nullopt;
    // The sign goes on last, over degrees and minutes together: 47 degrees 12.34 minutes south is
    // -47.2057.
    b.lat = (lat_deg + lat_min / 60.0) * (ns == 'S' ? -1 : 1);
    b.lon = (lon_deg + lon_min / 60.0) * (ew == 'W' ? -1 : 1);
    // The digit checks let degrees up to 99 and 999 through, so the real range is enforced here.
    if (std::fabs(b.lat) > 90.0 || std::fabs(b.lon) > 180.0) return std::nullopt;
    // An implausible altitude or speed costs just that value; the position is still used.
    if (b.alt && !(*b.alt >= kMinAltitudeMetres && *b.alt <= kMaxAltitudeMetres)) b.alt.reset();
    if (b.vel && *b.vel > kMaxSpeedMetresPerSecond) b.vel.reset();
    return b;
}

Result<OgnDeviceMap> parse_ogn_device_db(std::string_view body) {
    boost::system::error_code ec;
    // The error_code overload reports bad JSON as a value instead of throwing.
    boost::json::value doc = boost::json::parse(body, ec);
    if (ec) return err(fmt::format("not JSON: {}", ec.message()));
    const auto* o = doc.if_object();
    if (!o) return err("not an object");
    auto it = o->find("devices");
    if (it == o->end() || !it->value().is_array()) return err("no `devices` array");
    OgnDeviceMap map;
    // A missing or non-string member gives an empty text, which report_of later treats as no
    // label.
    const auto text = [](const boost::json::object& e, std::string_view key, std::size_t max) {
        auto v = e.find(key);
        if (v == e.end() || !v->value().is_string()) return std::string();
        std::string s(v->value().get_string());
        sanitise_text(s, max);
        return std::string(trim_white(s));
    };
    const auto flag = [](const boost::json::object& e, std::string_view key) {
        auto v = e.find(key);
        // Just the exact string "N" turns a flag off. A missing member, another value or another
        // type counts as yes.
        return !(v != e.end() && v->value().is_string() && v->value().get_string() == "N");
    };
    for (const auto& el : it->value().get_array()) {
        const auto* e = el.if_object();
        if (!e) continue;
        auto id = e->find("device_id");
        // An unusable entry is skipped alone; the rest of the document still counts.
        if (id == e->end() || !id->value().is_string()) continue;
        std::string key = ascii_upper(std::string_view(id->value().get_string()));
        if (key.empty() || key.size() > kMaxDeviceIdBytes || !printable_ascii(key)) continue;
        // When two entries have the same id, the later one replaces the earlier.
        map[std::move(key)] = OgnDeviceInfo{flag(*e, "tracked"), flag(*e, "identified"),
                                            text(*e, "registration", kMaxRegistrationBytes),
                                            text(*e, "aircraft_model", kMaxModelBytes)};
    }
    return map;
}

void OgnDeviceDb::replace(OgnDeviceMap map, std::int64_t downloaded_at_s) {
    // Map and download time change under one exclusive lock, so a reader does not see a new map
    // with the old age. Entries handed out by with_device are valid only under its lock, because
    // this drops them.
    std::unique_lock lock(mutex_);
    map_ = std::move(map);
    downloaded_at_ = downloaded_at_s;
}

std::int64_t OgnDeviceDb::downloaded_at() const {
    std::shared_lock lock(mutex_);
    return downloaded_at_;
}

std::size_t OgnDeviceDb::size() const {
    std::shared_lock lock(mutex_);
    return map_.size();
}

OgnDeviceDb& ogn_device_db() {
    // One instance for the whole process, built on the first call; the language makes that first
    // call thread-safe.
    static OgnDeviceDb db;
    return db;
}

namespace {

// Indexed by address type 0 to 3. The id buffers below allow four bytes for the prefix, so a
// longer one needs those sizes raised too.
constexpr std::string_view kIdPrefix[] = {"rnd:", "", "flr:", "ogn:"};

// The registry id written into buf (room for a prefix and the longest device id); its length.
std::size_t write_aircraft_id(const OgnBeacon& b, char* buf) {
    // The same prefixes are spelled out in ogn_aircraft_id; a change to one must be made in the
    // other, or one device gets two ids.
    const std::string_view prefix = kIdPrefix[b.address_type <= 3 ? b.address_type : 0];
    std::memcpy(buf, prefix.data(), prefix.size());
    std::size_t n = prefix.size();
    for (const char c : b.device_id) buf[n++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return n;
}

}  // namespace

std::string ogn_aircraft_id(const OgnBeacon& b) {
    const std::string address = ascii_lower(b.device_id);
    switch (b.address_type) {
        case 1: return address;
        case 2: return "flr:" + address;
        case 3: return "ogn:" + address;
        default: return "rnd:" + address;
    }
}

namespace {

const char* category_of(const OgnBeacon& b) {
    static constexpr std::array<const char*, 16> kCategory{nullptr, "B1", "A1", "A7", "B3", "A1", "B4", "B4",
                                                           "A1",    "A2", nullptr, "B2", "B2", "B6", nullptr, nullptr};
    // A null result means "do not show": it covers the privacy bits as well as the types without a
    // category, 0, 10, 14 and 15.
    if (b.privacy) return nullptr;
    return b.aircraft_type < kCategory.size() ? kCategory[b.aircraft_type] : nullptr;
}

// The report of a beacon that may be shown (category_of gave its category) and whose device did
// not opt out, its id written at id_buf (4 bytes more than the device id), its texts by view of the
// database's entry.
AircraftReport report_of(const OgnBeacon& b, const char* category, const OgnDeviceInfo* info, char* id_buf,
                         std::int64_t now_s) {
    AircraftReport r;
    // The id is a view into id_buf, so that buffer must live, unmoved, until the registry has
    // taken the report.
    r.id = std::string_view(id_buf, write_aircraft_id(b, id_buf));
    r.category = std::string_view(category);
    // A device that is tracked but not identified is still shown, just without registration and
    // model.
    if (info && info->identified) {
        if (!info->registration.empty()) r.callsign = std::string_view(info->registration);
        if (!info->aircraft_model.empty()) r.ac_type = std::string_view(info->aircraft_model);
    }
    // The time is the caller's time of arrival, not the one written in the beacon.
    r.time_pos = static_cast<double>(now_s);
    r.lat = b.lat;
    r.lon = b.lon;
    r.alt = b.alt;
    r.vel = b.vel;
    r.hdg = b.hdg;
    r.v_rate = b.v_rate;
    r.on_ground = false;
    r.source = b.address_type == 1 ? std::string_view("OGN (ICAO)") : std::string_view("OGN/FLARM");
    return r;
}

}  // namespace

bool ingest_ogn_beacon(const OgnBeacon& b, const OgnDeviceDb& db, AircraftRegistry& registry, std::int64_t now_s) {
    // Tested before the lock is taken, so hidden beacons cost no lookup.
    const char* category = category_of(b);
    if (!category) return false;
    // The id in place: a device id is a few bytes, so only an odd one takes the heap.
    char small[4 + 32];
    std::string large;
    char* buf = small;
    if (b.device_id.size() > sizeof small - 4) {
        large.resize(4 + b.device_id.size());
        buf = large.data();
    }
    // Merged while the database's entry is read: the database's lock comes before the
    // registry's, and nothing takes them the other way round.
    return db.with_device(b.device_id, [&](const OgnDeviceInfo* info) {
        // A device missing from the database is merged without labels; just an entry with tracked
        // off refuses. The merge happens in here because the report views the entry's texts, which
        // hold while the lock does.
        if (info && !info->tracked) return false;
        registry.upsert(report_of(b, category, info, buf, now_s));
        return true;
    });
}

std::size_t ingest_ogn_beacons(std::span<const OgnBeacon> beacons, const OgnDeviceDb& db, AircraftRegistry& registry,
                               std::int64_t now_s) {
    std::size_t id_bytes = 0;
    for (const auto& b : beacons) id_bytes += 4 + b.device_id.size();
    // Sized once, so that the reports' ids stay where they were written.
    std::string ids(id_bytes, '\0');
    std::vector<AircraftReport> reports;
    reports.reserve(beacons.size());
    return db.with_devices([&](const auto& find) {
        std::size_t at = 0;
        for (const auto& b : beacons) {
            const char* category = category_of(b);
            if (!category) continue;
            const OgnDeviceInfo* info = find(b.device_id);
            if (info && !info->tracked) continue;
            reports.push_back(report_of(b, category, info, ids.data() + at, now_s));
            // Moves on by the length really written, so ids lie end to end and a skipped beacon
            // uses no room.
            at += reports.back().id.size();
        }
        registry.upsert_each(reports);
        return reports.size();
    });
}

void OgnBeaconBatch::add(OgnBeacon b, std::int64_t now_s, const OgnDeviceDb& db, AircraftRegistry& registry) {
    // The batch has a single arrival time, so beacons of an earlier second must leave before
    // heard_s_ is overwritten.
    if (!beacons_.empty() && now_s != heard_s_) flush(db, registry);
    heard_s_ = now_s;
    beacons_.push_back(std::move(b));
    if (beacons_.size() >= kOgnBatchBeacons) flush(db, registry);
}

void OgnBeaconBatch::flush(const OgnDeviceDb& db, AircraftRegistry& registry) {
    // Makes a flush with nothing held free of locks, so it can be called before each wait.
    if (beacons_.empty()) return;
    ingest_ogn_beacons(beacons_, db, registry, heard_s_);
    beacons_.clear();
}

std::chrono::seconds OgnBackoff::after_failed_connect() {
    const auto wait = next_;
    // Returns the wait before doubling it: 5, 10, 20, 40, 80, 160, then 300 from there on.
    next_ = std::min(next_ * 2, std::chrono::seconds(300));
    return wait;
}

std::chrono::seconds OgnBackoff::after_connection(std::chrono::steady_clock::duration lasted, std::uint64_t beacons,
                                                  bool deliberate) {
    // Leaves next_ alone, so moving the view does not wipe out an earlier run of failures.
    if (deliberate) return std::chrono::seconds(0);
    if (beacons == 0 && lasted < std::chrono::seconds(60)) return after_failed_connect();
    // Reached by a connection that brought beacons, and also by a silent one that lasted a minute
    // or more.
    next_ = std::chrono::seconds(5);
    return std::chrono::seconds(0);
}

}  // namespace vx::aircraft
