// The community ADS-B aggregators: circles around a point, special lists (military, privacy,
// limited display), squawk lists and address look-ups, answered in the aggregators' own units.
// A control route sets emergencies, rate refusals and malformed answers for the requests to come;
// the same can be asked per request with the query flags fw_status=<code> and fw_malformed=<kind>.
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"
#include "service.hpp"

namespace fakeworld {
namespace {

// Answers three aggregator-style APIs from one simulated world. A route handler passes its request
// to serve, which counts it, applies a planned refusal or a forced status, runs the route's
// builder and may then replace the body with a broken one. The builders accept different paths,
// but the ones that match end in answer, which walks the flights, places them at one common time
// and appends the records a predicate keeps. Control settings are shared by the three services and
// used up by the requests that follow, so they must be set before the requests they are meant for.
constexpr double kFeetPerMetre = 3.28084;
constexpr double kKnotsPerMs = 1.94384;

// Wall-clock seconds in millisecond steps; dividing by 1000.0 rather than 1000 keeps the fraction,
// so 1500 ms gives 1.5.
double now_s() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() / 1000.0;
}

// Empty parts are dropped, so leading, trailing and doubled slashes make no difference:
// "/v2//mil/" gives "v2" and "mil". The routes can therefore match on exact segment counts.
std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> out;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (!part.empty()) out.push_back(part);
    }
    return out;
}

// True only when stod consumes the whole text and the result is finite, so "12x", "nan" and an
// empty string fail. For "12x" out has already been set to 12, so callers may use out only after a
// true result.
bool parse_double(const std::string& s, double& out) {
    try {
        std::size_t used = 0;
        out = std::stod(s, &used);
        return used == s.size() && std::isfinite(out);
    } catch (...) {
        return false;
    }
}

// The plain fields are read and written under mutex; requests is atomic because serve counts
// before it takes the lock.
struct Control {
    std::mutex mutex;
    int refuse_next = 0;
    std::string malformed;
    // Requests still to be answered with the malformed kind; at zero the kind stays stored but has
    // no effect.
    int malformed_next = 0;
    int hang_c_next = 0;  // aggregator-c requests still to hang (60 s without an answer)
    std::atomic<std::uint64_t> requests{0};
};

// Converts the world's metric values to feet, knots and feet per minute while appending.
// append_string supplies the quotes around a text, so the literals next to it carry none.
void append_record(std::string& out, const World& world, const Flight& f, const Position& p, double t) {
    using vx::json::append_number;
    using vx::json::append_string;
    out += "{\"hex\":";
    append_string(out, f.hex);
    out += ",\"type\":\"adsb_icao\",\"flight\":";
    append_string(out, fmt::format("{:<8}", f.callsign));
    out += ",\"r\":";
    append_string(out, f.registration);
    out += ",\"t\":";
    append_string(out, f.type);
    // The flags are added as bits, so a military flight that is also ladd gets 1 + 8 = 9.
    out += fmt::format(",\"dbFlags\":{}", (f.military ? 1 : 0) | (f.pia ? 4 : 0) | (f.ladd ? 8 : 0));
    if (p.on_ground) {
        // On the ground alt_baro is a text instead of a number and alt_geom is absent, so a reader
        // has to cope with both shapes.
        out += ",\"alt_baro\":\"ground\"";
    } else {
        // Altitudes move in steps of 25 ft: 10000 m is 32808.4 ft or 1312.3 steps, which gives
        // 32800. alt_geom is taken 120 m higher, about 394 ft before rounding.
        out += fmt::format(",\"alt_baro\":{},\"alt_geom\":{}", std::lround(p.alt_m * kFeetPerMetre / 25) * 25,
                           std::lround((p.alt_m + 120) * kFeetPerMetre / 25) * 25);
    }
    out += ",\"gs\":";
    append_number(out, std::round(p.speed_ms * kKnotsPerMs * 10) / 10);
    out += ",\"track\":";
    append_number(out, std::round(p.track_deg * 100) / 100);
    // Metres per second become feet per minute in steps of 64: 5 m/s is 984 ft/min or 15.4 steps,
    // which gives 960.
    out += fmt::format(",\"baro_rate\":{}", std::lround(p.vrate_ms * kFeetPerMetre * 60 / 64) * 64);
    out += ",\"squawk\":";
    append_string(out, world.squawk_of(f));
    const auto emergency = world.emergency_of(f);
    out += ",\"emergency\":";
    append_string(out, emergency.value_or("none"));
    out += ",\"category\":";
    append_string(out, f.category);
    if (!p.on_ground) {
        out += fmt::format(",\"nav_altitude_mcp\":{},\"nav_modes\":[\"autopilot\",\"vnav\",\"lnav\",\"tcas\"]",
                           std::lround(f.cruise_alt_m * kFeetPerMetre / 100) * 100);
        // These values follow from speed and clock alone. Mach divides by a fixed 295 m/s, ias and
        // tas are fixed shares of the ground speed, wd turns by 37 degrees every ten minutes, ws
        // stays within 15 to 54 and oat within -56 to -52.
        out += fmt::format(",\"mach\":{:.3f},\"ias\":{},\"tas\":{},\"true_heading\":{:.1f},\"wd\":{},\"ws\":{},\"oat\":{}",
                           p.speed_ms / 295.0, std::lround(p.speed_ms * kKnotsPerMs * 0.62),
                           std::lround(p.speed_ms * kKnotsPerMs * 1.02), p.track_deg, (std::lround(t / 600) * 37) % 360,
                           15 + std::lround(t / 900) % 40, -56 + std::lround(t / 1200) % 5);
    }
    out += ",\"lat\":";
    append_number(out, std::round(p.lat * 1e6) / 1e6);
    out += ",\"lon\":";
    append_number(out, std::round(p.lon * 1e6) / 1e6);
    // The age follows a sine of the time, shifted by offset_s so that flights with different
    // offsets differ. fmod folds the swing of 7 into 0 to 5: a sine of 0.9 gives 6.3 and so 1.3.
    const double seen = std::fmod(std::fabs(std::sin(t + f.offset_s)) * 7.0, 5.0);
    out += ",\"seen_pos\":";
    append_number(out, std::round(seen * 10) / 10);
    out += ",\"seen\":";
    append_number(out, std::round(seen * 10) / 10);
    // The minus sign is part of the format text, so an older position goes with a weaker signal:
    // seen 2 gives -18.0. The doubled brace at the end prints the one that closes the record.
    out += fmt::format(",\"messages\":{},\"rssi\":-{:.1f},\"mlat\":[],\"tisb\":[]}}", 1000 + std::lround(t) % 90000,
                       10 + seen * 4);
}

// The time is taken once, so all records of an answer belong to the same instant. Hidden flights
// are dropped before keep is asked, so no filter or address look-up can bring them back.
std::string answer(const World& world, const std::function<bool(const Flight&, const Position&)>& keep) {
    const double t = now_s();
    std::string ac;
    std::size_t n = 0;
    for (const Flight& f : world.flights()) {
        if (world.is_hidden(f)) continue;
        const Position p = world.position(f, t);
        if (!keep(f, p)) continue;
        // The counter is zero only at the first kept record, which avoids a leading comma, and
        // ends up as the total.
        if (n++) ac += ',';
        append_record(ac, world, f, p, t);
    }
    const auto ms = static_cast<long long>(t * 1000);
    return fmt::format(R"({{"ac":[{}],"msg":"No error","now":{},"total":{},"ctime":{},"ptime":3}})", ac, ms, n, ms);
}

// Broken answers for the decoder's hostile paths.
std::string malformed(const std::string& kind, const std::string& good) {
    if (kind == "not-json") return "<html><body>502 Bad Gateway</body></html>";
    // Half the bytes of the real answer, so the JSON breaks off before its closing brace.
    if (kind == "truncated") return good.substr(0, good.size() / 2);
    if (kind == "null-ac") return R"({"ac":null,"msg":"No error"})";
    // This parses as JSON; the trouble is gs, a text where append_record writes a number.
    if (kind == "wrong-type") return R"({"ac":[{"hex":"bad001","lat":10,"lon":20,"gs":"fast"}]})";
    if (kind == "duplicate-key") return R"({"ac":[{"hex":"bad001","lat":10,"lat":11,"lon":20}]})";
    if (kind == "huge-string")
        return R"({"ac":[{"hex":"bad001","lat":10,"lon":20,"seen":1,"flight":")" + std::string(4 << 20, 'X') + "\"}]}";
    // 1e999 exceeds the range of a double and 500 is no latitude, while good01 is usable, so a
    // decoder that drops single records still has one to keep.
    if (kind == "nan-position")
        return R"({"ac":[{"hex":"bad001","lat":1e999,"lon":20,"seen":1},{"hex":"bad002","lat":500,"lon":20,"seen":1},)"
               R"({"hex":"good01","lat":10,"lon":20,"seen":1}]})";
    // The 100,000 nested arrays are properly closed, so only their depth is unusual.
    if (kind == "deep") return R"({"ac":[],"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    if (kind == "huge-array") {
        std::string body = R"({"ac":[)";
        for (int i = 0; i < 200000; ++i) body += fmt::format(R"({}{{"hex":"{:06x}","lat":1,"lon":1,"seen":1}})", i ? "," : "", i);
        return body + "]}";
    }
    // An unknown kind leaves the answer as it was, so a misspelt one shows no error.
    return good;
}

class Aggregators {
public:
    explicit Aggregators(World& world) : world_(world) {}

    // Applies each parameter that is present, reset first, so one request can clear the old state
    // and set a new one. The lock is held to the end, so serve cannot see half of a change.
    Response control(const Request& r) {
        std::lock_guard lock(control_.mutex);
        // The request counter is not reset; it runs on from the start of the process.
        if (!r.param("reset").empty()) {
            control_.refuse_next = 0;
            control_.malformed.clear();
            control_.malformed_next = 0;
            control_.hang_c_next = 0;
            world_.clear_emergencies();
        }
        if (auto n = r.param("refuse"); !n.empty()) control_.refuse_next = std::stoi(n);
        if (auto n = r.param("hang_c"); !n.empty()) control_.hang_c_next = std::stoi(n);
        // With count=3 the next three requests that are neither refused nor carry their own
        // fw_malformed use up the setting.
        if (auto kind = r.param("malformed"); !kind.empty()) {
            control_.malformed = kind;
            control_.malformed_next = std::stoi(r.param("count", "1"));
        }
        // hide=<hex> leaves an aircraft out of every answer, show=<hex> brings it back.
        if (auto hex = r.param("hide"); !hex.empty()) world_.set_hidden(hex, true);
        if (auto hex = r.param("show"); !hex.empty()) world_.set_hidden(hex, false);
        if (auto squawk = r.param("emergency"); !squawk.empty()) {
            // hex=<address> for one aircraft, or count=<n> for the first n of the world.
            if (auto hex = r.param("hex"); !hex.empty()) {
                world_.set_emergency(hex, squawk);
            } else {
                const std::size_t n = std::stoul(r.param("count", "1"));
                for (std::size_t i = 0; i < n && i < world_.flights().size(); ++i)
                    world_.set_emergency(world_.flights()[i].hex, squawk);
            }
        }
        return Response::json(fmt::format(R"({{"refuseNext":{},"malformed":"{}","malformedNext":{},"requests":{}}})",
                                          control_.refuse_next, control_.malformed, control_.malformed_next,
                                          control_.requests.load()));
    }

    // Applies the flags and the control state, then builds the answer.
    Response serve(const Request& r, const std::function<Response()>& build) {
        ++control_.requests;
        // A kind named in the request wins over the control state and leaves its counter
        // untouched.
        std::string kind = r.param("fw_malformed");
        {
            std::lock_guard lock(control_.mutex);
            // Refusals come first and return at once, so they use up no malformed answer: one of
            // each gives a 429 and then a broken body.
            if (control_.refuse_next > 0) {
                --control_.refuse_next;
                return Response::json(R"({"msg":"You have been rate limited"})", 429);
            }
            if (kind.empty() && control_.malformed_next > 0) {
                --control_.malformed_next;
                kind = control_.malformed;
            }
        }
        if (auto status = r.param("fw_status"); !status.empty()) {
            return Response::json(R"({"msg":"requested status"})", std::stoi(status));
        }
        Response res = build();
        // Only a 200 is broken; a 404 from the builder keeps its body.
        if (!kind.empty() && res.status == 200) res.body = malformed(kind, res.body);
        return res;
    }

    // A nautical mile is 1852 m, so a radius of 250 is 463,000 m; an aircraft exactly on the edge
    // is included.
    Response circle(double lat, double lon, double radius_nm) {
        const double radius_m = radius_nm * 1852.0;
        return Response::json(answer(world_, [&](const Flight&, const Position& p) {
            return distance_m(lat, lon, p.lat, p.lon) <= radius_m;
        }));
    }
    Response list(const std::function<bool(const Flight&)>& keep) {
        return Response::json(answer(world_, [&](const Flight& f, const Position&) { return keep(f); }));
    }
    // Uses the same squawk_of as append_record, so the code matched is the code the record shows.
    Response squawk(const std::string& code) {
        return list([&](const Flight& f) { return world_.squawk_of(f) == code; });
    }
    // The wanted addresses are lower-cased and f.hex is compared as stored, so the world must keep
    // its addresses in lower case. The walk goes over flights, so an address asked for twice still
    // gives one record per flight.
    Response hex(const std::string& csv) {
        std::vector<std::string> wanted;
        std::stringstream ss(csv);
        for (std::string h; std::getline(ss, h, ',');) {
            for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            wanted.push_back(h);
        }
        return list([&](const Flight& f) { return std::find(wanted.begin(), wanted.end(), f.hex) != wanted.end(); });
    }

    // "/lat/{lat}/lon/{lon}/dist/{nm}" after a version prefix.
    std::optional<Response> circle_route(const std::vector<std::string>& s, std::size_t at) {
        // at is the index of "lat": /v2/lat/50/lon/8/dist/100 has seven segments and at is 1. The
        // size is tested before any indexing, and a bad number gives nullopt so that the caller
        // tries its other paths.
        double lat, lon, dist;
        if (s.size() == at + 6 && s[at] == "lat" && s[at + 2] == "lon" && s[at + 4] == "dist" &&
            parse_double(s[at + 1], lat) && parse_double(s[at + 3], lon) && parse_double(s[at + 5], dist))
            return circle(lat, lon, dist);
        return std::nullopt;
    }

    Response aggregator_a(const Request& r) {
        return serve(r, [&]() -> Response {
            auto s = segments(r.path);
            if (s.size() < 2 || s[0] != "v2") return Response::json(R"({"msg":"unknown path"})", 404);
            if (auto c = circle_route(s, 1)) return *c;
            if (s.size() == 2 && s[1] == "mil") return list([](const Flight& f) { return f.military; });
            if (s.size() == 2 && s[1] == "pia") return list([](const Flight& f) { return f.pia; });
            if (s.size() == 2 && s[1] == "ladd") return list([](const Flight& f) { return f.ladd; });
            if (s.size() == 3 && s[1] == "sqk") return squawk(s[2]);
            if (s.size() == 3 && s[1] == "hex") return hex(s[2]);
            // Compares with the callsign as the world stores it, without the padding the record
            // adds.
            if (s.size() == 3 && s[1] == "callsign")
                return list([&](const Flight& f) { return f.callsign == s[2]; });
            return Response::json(R"({"msg":"unknown path"})", 404);
        });
    }

    // Circles are under v3 and the other lists under v2, so a v3 path that is no circle falls
    // through to the 404.
    Response aggregator_b(const Request& r) {
        return serve(r, [&]() -> Response {
            auto s = segments(r.path);
            if (s.size() >= 2 && s[0] == "api" && s[1] == "v3") {
                if (auto c = circle_route(s, 2)) return *c;
            }
            if (s.size() == 3 && s[0] == "api" && s[1] == "v2" && s[2] == "mil")
                return list([](const Flight& f) { return f.military; });
            if (s.size() == 4 && s[0] == "api" && s[1] == "v2" && s[2] == "hex") return hex(s[3]);
            if (s.size() == 4 && s[0] == "api" && s[1] == "v2" && s[2] == "sqk") return squawk(s[3]);
            return Response::json(R"({"msg":"unknown path"})", 404);
        });
    }

    Response aggregator_c(const Request& r) {
        bool hang = false;
        {
            std::lock_guard lock(control_.mutex);
            if (control_.hang_c_next > 0) {
                --control_.hang_c_next;
                hang = true;
            }
        }
        // Sleeps after the lock is released, since holding it would block the control route and
        // the other services for the whole minute. The request then goes through serve as usual.
        if (hang) std::this_thread::sleep_for(std::chrono::seconds(60));
        return serve(r, [&]() -> Response {
            auto s = segments(r.path);
            double lat, lon, dist;
            if (s.size() == 5 && s[0] == "v2" && s[1] == "point" && parse_double(s[2], lat) &&
                parse_double(s[3], lon) && parse_double(s[4], dist))
                return circle(lat, lon, dist);
            if (s.size() == 3 && s[0] == "v2" && s[1] == "hex") return hex(s[2]);
            return Response::json(R"({"msg":"unknown path"})", 404);
        });
    }

private:
    World& world_;
    Control control_;
};

}  // namespace

// The handlers share one Aggregators object through svc, which lives as long as one of them does.
// It refers to world without owning it, so world must outlive the handlers.
void mount_aggregators(Server& server, World& world, Endpoints& endpoints) {
    auto svc = std::make_shared<Aggregators>(world);
    server.route("/aggregator-a", [svc](const Request& r) { return svc->aggregator_a(r); });
    server.route("/aggregator-b", [svc](const Request& r) { return svc->aggregator_b(r); });
    server.route("/aggregator-c", [svc](const Request& r) { return svc->aggregator_c(r); });
    server.route("/control/aircraft", [svc](const Request& r) { return svc->control(r); });
    // Written under the endpoints table's service names, so that the file overrides them as is.
    endpoints["adsb_lol"] = "/aggregator-a";
    endpoints["adsb_fi"] = "/aggregator-b";
    endpoints["airplanes_live"] = "/aggregator-c";
}

}  // namespace fakeworld
