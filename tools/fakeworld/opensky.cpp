// OpenSky: the token service (a form POST of client credentials) and the state vectors of the whole
// world, as arrays by position: the world's flights plus a few that only OpenSky knows, with
// padded callsigns, a null geometric altitude now and then and some seven-element arrays.
// /control/opensky switches what comes next:
//   ?status=429|503&count=N  the next N state requests get that status
//   ?token=unauthorized      the token service answers 401 with a long HTML page
//   ?token=bad               the token service answers JSON without access_token
//   ?states=not-json|huge|hang  the next state answer is HTML, 70 MiB, or never comes (60 s)
//   ?id=..&secret=..&expires_in=N  the credentials the token service accepts and the lifetime
//   ?reset=1                 everything back to normal
// and answers its counters as JSON (tokens issued, state requests, the last Authorization).
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"
#include "service.hpp"

namespace fakeworld {
namespace {

// The cast to whole milliseconds comes before the division by 1000.0, so the fraction of a second
// survives: 1700000000123 ms gives 1700000000.123.
double now_s() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() / 1000.0;
}

// The flights only OpenSky reports: circles of 20 km around fixed points.
struct OnlyHere {
    const char* hex;
    const char* callsign;
    double lat, lon;
};
// The row's position matters as well as its content: it sets where on its circle the flight starts
// and which form its state takes in states_answer.
constexpr OnlyHere kOnlyOpenSky[] = {
    {"4b1f01", "OSK101", 46.9, 7.5},   {"4b1f02", "OSK102", 47.4, 8.6},   {"4b1f03", "OSK103", 48.2, 11.6},
    {"4b1f04", "OSK104", 45.5, 9.2},   {"4b1f05", "OSK105", 52.3, 4.8},   {"4b1f06", "OSK106", 40.4, -3.7},
    {"4b1f07", "OSK107", 37.6, -122.4}, {"4b1f08", "OSK108", -33.9, 18.6}, {"4b1f09", "OSK109", 35.7, 139.7},
    {"4b1f0a", "OSK110", 60.2, 24.9},
};

// Shared by the three routes mounted below. Their handlers may run at the same time, so each takes
// `mutex` before it touches a field.
struct State {
    std::mutex mutex;
    std::string id = "fw-client";
    std::string secret = "fw-secret";
    // Seconds told to the client with the token. The state route looks for the token in `issued`
    // and does not check its age.
    long long expires_in = 1800;
    std::string token_mode;  // "", unauthorized, bad
    // Works once: the state request that reads it also clears it, while `token_mode` stays until
    // it is changed.
    std::string states_mode;
    int status_next = 0;
    int status_count = 0;
    std::uint64_t tokens = 0;
    std::uint64_t state_requests = 0;
    std::string last_authorization;
    // Tokens are added and not removed, so an older token stays accepted after a newer one is
    // issued.
    std::vector<std::string> issued;
};

std::string num(double d) {
    std::string s;
    vx::json::append_number(s, d);
    return s;
}

// One clock reading serves the whole answer, so the header time, the contact times and the
// computed positions agree with each other.
std::string states_answer(const World& world) {
    const double t = now_s();
    std::string out = fmt::format(R"({{"time":{},"states":[)", static_cast<long long>(t));
    // Counts the rows written across both loops, so the comma rule still holds when the world has
    // no visible flight and the first row comes from kOnlyOpenSky.
    std::size_t n = 0;
    for (const Flight& f : world.flights()) {
        if (world.is_hidden(f)) continue;
        const Position p = world.position(f, t);
        if (n++) out += ',';
        // `n` was already raised above, so it starts at 1 here and the 7th, 14th and 21st visible
        // flights get the null.
        const bool geo_null = (n % 7) == 0;
        // Clients read these 17 elements by index, so their order is fixed: longitude (5) stands
        // before latitude (6), and the geometric altitude is at 13. Doubled braces are not needed,
        // as the row has square brackets only.
        out += fmt::format(R"(["{}","{:<8}","Fakeland",{},{},{},{},{},{},{},{},{},null,{},"{}",false,0])", f.hex,
                           f.callsign, static_cast<long long>(t) - 2, static_cast<long long>(t) - 1, num(p.lon),
                           num(p.lat), num(std::round(p.alt_m)), p.on_ground ? "true" : "false",
                           num(std::round(p.speed_ms * 10) / 10), num(std::round(p.track_deg * 10) / 10),
                           num(std::round(p.vrate_ms * 10) / 10),
                           geo_null ? "null" : num(std::round(p.alt_m + 120)), world.squawk_of(f));
    }
    std::size_t i = 0;
    for (const auto& o : kOnlyOpenSky) {
        // One lap takes 600 s, and each row starts 0.6 of a lap after the one before. At t = 0 row
        // 2 has 1.2 laps, which fmod cuts to 0.2, or 72 degrees.
        const double a = std::fmod(t / 600.0 + i * 0.6, 1.0) * 2 * 3.14159265358979;
        const double lat = o.lat + 0.18 * std::sin(a);
        // Degrees of longitude shrink towards the poles, so the offset is divided by the cosine of
        // the latitude to keep the path round: at 60.2 degrees, 0.18 becomes about 0.36.
        const double lon = o.lon + 0.18 * std::cos(a) / std::cos(o.lat * 3.14159265358979 / 180);
        // The angle runs anticlockwise from east, a track clockwise from north. At a = 90 degrees
        // the flight is at the northern point heading west: 360 - 90 + 360 = 630, which fmod turns
        // into 270.
        const double track = std::fmod(360.0 - a * 180 / 3.14159265358979 + 360.0, 360.0);
        if (n++) out += ',';
        // True for rows 3 and 7 of the table.
        if (i % 4 == 3) {
            // Seven elements: id, no callsign, an empty origin, the times and the position.
            out += fmt::format(R"(["{}",null,"",{},{},{},{}])", o.hex, static_cast<long long>(t) - 1,
                               static_cast<long long>(t), num(lon), num(lat));
        } else {
            // Odd rows reach this branch as 1, 5 and 9 and get a null geometric altitude; the even
            // ones get 3050.
            out += fmt::format(R"(["{}","{:<8}","Fakeland",{},{},{},{},3000,false,120.5,{},0.0,null,{},"1000",false,0])",
                               o.hex, o.callsign, static_cast<long long>(t) - 1, static_cast<long long>(t), num(lon),
                               num(lat), num(std::round(track)), i % 2 ? "null" : "3050");
        }
        ++i;
    }
    // What the service also sends: a blank id and a state without latitude, both skipped.
    out += fmt::format(R"(,["   ","BLANK   ","Fakeland",{},{},8.0,47.0,1000,false,1,1,1,null,1000,null,false,0])",
                       static_cast<long long>(t), static_cast<long long>(t));
    // The leading comma needs no test, because the table above has already written rows.
    out += fmt::format(R"(,["4b1fff","NOLAT   ","Fakeland",{},{},8.0,null,1000,false,1,1,1,null,1000,null,false,0])",
                       static_cast<long long>(t), static_cast<long long>(t));
    return out + "]}";
}

}  // namespace

// `world` is captured by reference and must outlive the server's routes. The state is held by
// shared_ptr in the handlers, so it lives on after this function returns.
void mount_opensky(Server& server, World& world, Endpoints& endpoints) {
    auto st = std::make_shared<State>();
    server.route("/opensky-auth", [st](const Request& r) {
        if (r.method != "POST" || r.path != "/auth/realms/opensky-network/protocol/openid-connect/token")
            return Response::json(R"({"error":"not found"})", 404);
        std::lock_guard lock(st->mutex);
        if (st->token_mode == "unauthorized") {
            std::string html = "<!DOCTYPE html><html><head><title>401 Unauthorized</title></head><body>";
            // Forty paragraphs make more than 2,000 bytes, and the non-ASCII characters mean that
            // a cut at a byte count can fall inside one.
            for (int i = 0; i < 40; ++i) html += "<p>Ünauthorized client — the credentials were refused.</p>\n";
            return Response{401, "text/html", html + "</body></html>", {}};
        }
        // Comes before the credential check, so even wrong credentials get this 200 answer, and no
        // token is counted.
        if (st->token_mode == "bad") return Response::json(R"({"token_type":"Bearer","expires_in":300})");
        // The raw body is searched without form decoding, so `id` and `secret` must be values that
        // form encoding leaves unchanged, as the defaults are.
        const bool grant = r.body.find("grant_type=client_credentials") != std::string::npos;
        const bool id = r.body.find("client_id=" + st->id) != std::string::npos;
        const bool secret = r.body.find("client_secret=" + st->secret) != std::string::npos;
        if (!grant || !id || !secret) {
            return Response::json(R"({"error":"unauthorized_client","error_description":"Invalid client credentials"})",
                                  401);
        }
        const std::string token = fmt::format("fw-token-{}", ++st->tokens);
        // The state route accepts only tokens found in this list, so the token must be stored
        // before it is handed out.
        st->issued.push_back(token);
        return Response::json(fmt::format(R"({{"access_token":"{}","expires_in":{},"token_type":"Bearer"}})", token,
                                          st->expires_in));
    });
    server.route("/opensky", [st, &world](const Request& r) {
        if (r.path != "/api/states/all") return Response::json(R"({"error":"not found"})", 404);
        std::string mode;
        {
            // The lock ends with this block. The 60 s sleep and the 70 MiB answer come after it,
            // so they do not hold up the token and control routes.
            std::lock_guard lock(st->mutex);
            ++st->state_requests;
            auto auth = r.headers.find("authorization");
            st->last_authorization = auth == r.headers.end() ? "" : auth->second;
            // A request without the header goes on as an anonymous one; only a header that is
            // present gets checked.
            if (!st->last_authorization.empty()) {
                // Drops the seven characters of "Bearer ". substr throws when the start lies past
                // the end, so a shorter header is cut to an empty token, which then gets the 401.
                const std::string token = st->last_authorization.substr(std::min<std::size_t>(7, st->last_authorization.size()));
                if (std::find(st->issued.begin(), st->issued.end(), token) == st->issued.end())
                    return Response::json(R"({"error":"invalid token"})", 401);
            }
            // Runs after the token check, so a 401 uses up no count, and before the mode is taken,
            // so a waiting `states` mode is kept for the first request after the counted ones.
            if (st->status_count > 0) {
                --st->status_count;
                return Response::json(R"({"error":"requested status"})", st->status_next);
            }
            mode = st->states_mode;
            st->states_mode.clear();
        }
        if (mode == "not-json") return Response{200, "text/html", "<html><body>maintenance</body></html>", {}};
        // 70u << 20 is 73,400,320 spaces. White space is allowed inside an empty array, so the
        // answer is still valid JSON.
        if (mode == "huge") return Response::json(R"({"states":[)" + std::string(70u << 20, ' ') + "]}");
        // After the wait the request goes on to the normal answer, whose times and positions are
        // computed only then.
        if (mode == "hang") std::this_thread::sleep_for(std::chrono::seconds(60));
        return Response::json(states_answer(world));
    });
    server.route("/control/opensky", [st](const Request& r) {
        std::lock_guard lock(st->mutex);
        // Runs before the other switches, so one call can reset and set anew, as in
        // ?reset=1&token=bad. Counters and issued tokens are kept.
        if (!r.param("reset").empty()) {
            st->token_mode.clear();
            st->states_mode.clear();
            st->status_count = 0;
        }
        if (auto s = r.param("status"); !s.empty()) {
            st->status_next = std::stoi(s);
            st->status_count = std::stoi(r.param("count", "1"));
        }
        // Tests for presence, not for a value, so an empty `token=` returns the token service to
        // normal.
        if (r.query.count("token")) st->token_mode = r.param("token");
        if (auto s = r.param("states"); !s.empty()) st->states_mode = s;
        if (auto s = r.param("id"); !s.empty()) st->id = s;
        if (auto s = r.param("secret"); !s.empty()) st->secret = s;
        if (auto s = r.param("expires_in"); !s.empty()) st->expires_in = std::stoll(s);
        std::string auth;
        // The format below has no quotes around this slot, so they have to come from
        // append_string.
        vx::json::append_string(auth, st->last_authorization);
        // Built after the switches took effect; `statusCount` is the number of forced statuses
        // still to come.
        return Response::json(fmt::format(
            R"({{"tokens":{},"stateRequests":{},"statusCount":{},"lastAuthorization":{},"onlyOpenSky":{}}})", st->tokens,
            st->state_requests, st->status_count, auth, std::size(kOnlyOpenSky)));
    });
    endpoints["opensky_api"] = "/opensky";
    endpoints["opensky_auth"] = "/opensky-auth";
}

}  // namespace fakeworld
