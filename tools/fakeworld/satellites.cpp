// The three satellite catalogue services: CelesTrak's per-group element text and SATCAT records,
// Space-Track's login-and-cookie flow and its 3LE query, and the community mirror's JSON pages.
// The catalogue (12,000 sets with valid checksums by default) is made from a few real-shaped
// orbits (a station, constellation shells, sun-synchronous imagers, GPS, geostationary, Molniya,
// debris clouds), with the epoch at the stand-in's start so that SGP4 gives sane positions.
//
// Control at /control/satellites?... (answers its state and request counters as JSON):
//   size=<n>             only the first n sets of the catalogue are served, in every group
//   fail_groups=a,b      those groups answer 503
//   html=1               every CelesTrak group answers an HTML error page
//   refuse=1             every CelesTrak request meets a refused connection
//   mirror_pages=<n>     mirror pages after n answer 404
//   mirror_fail_page=<n> the mirror's page n meets a refused connection (a mid-run failure)
//   reset=1              all of the above back to normal, counters to zero
// A refused connection is a redirect to a loopback port that nothing listens on.
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <sstream>

#include "base/json.hpp"
#include "service.hpp"

namespace fakeworld {
namespace {

// Kilometres and seconds: make_sat() adds heights in km to the radius and gets the period from
// both constants, so the units have to stay matched.
constexpr double kMu = 398600.4418;
constexpr double kEarthRadius = 6378.137;
// This must equal what build_catalog() makes unasked: 5 named objects plus clouds that add up to
// 11,995. Changing the count of a cloud means changing this number too.
constexpr std::size_t kDefaultCatalog = 12000;
constexpr std::size_t kMirrorPageSize = 100;
constexpr const char* kSpaceTrackUser = "fake-user";
constexpr const char* kSpaceTrackPass = "fake-pass";
constexpr const char* kSessionToken = "fw-session-7f3a";

// The lines are complete 69-column element lines with their checksums, so a change to either one
// needs a new last digit. Handlers also read the catalogue number back from columns 3 to 7 of l1.
struct FakeSat {
    std::string name;
    std::string l1, l2;
    std::vector<std::string> groups;  // besides "active"
    std::string object_type, owner, launch_date, launch_site, rcs;
};

// The TLE rule: add up the digits of the first 68 columns, count a minus sign as 1 and anything
// else as 0, and keep the last digit. "1 25544U" alone adds up to 21 and would give 1.
int checksum(const std::string& line) {
    int sum = 0;
    for (std::size_t i = 0; i < 68 && i < line.size(); ++i) {
        if (line[i] >= '0' && line[i] <= '9') sum += line[i] - '0';
        else if (line[i] == '-') sum += 1;
    }
    return sum % 10;
}

// "YYDDD.DDDDDDDD" for Unix seconds.
std::string tle_epoch(std::int64_t unix_s) {
    std::int64_t days = unix_s / 86400;
    const double frac = static_cast<double>(unix_s % 86400) / 86400.0;
    int year = 1970;
    // Takes whole years off the day count until the rest fits into the current year. That rest
    // starts at 0 but TLE days start at 1, hence the + 1 below. Noon on 1 January 2024 is day
    // 19,723 since 1970, which leaves 0 in 2024 and gives "24001.50000000".
    for (;;) {
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        const int len = leap ? 366 : 365;
        if (days < len) break;
        days -= len;
        ++year;
    }
    return fmt::format("{:02d}{:03d}.{:08d}", year % 100, days + 1, static_cast<long>(std::llround(frac * 1e8)) % 100000000);
}

// Angles are in degrees; perigee and apogee are heights above the surface, not distances from the
// Earth's centre.
struct Orbit {
    double inc, perigee_km, apogee_km, raan, argp, ma;
};

FakeSat make_sat(int number, std::string name, std::string designator, const Orbit& o, const std::string& epoch,
                 double bstar) {
    // The semi-major axis is the Earth's radius plus the mean height, and Kepler's third law turns
    // it into revolutions per day. Heights of 415 and 422 km give an axis of 6,796.637 km, an
    // eccentricity of about 0.000515 and about 15.49 revolutions a day.
    const double a = kEarthRadius + (o.perigee_km + o.apogee_km) / 2.0;
    const double ecc = (o.apogee_km - o.perigee_km) / (2.0 * a);
    const double rev_per_day = std::sqrt(kMu / (a * a * a)) * 86400.0 / (2.0 * M_PI);
    std::string bstar_text = " 00000-0";
    if (bstar > 0) {
        // TLE writes this as five digits after an implied point and a power of ten. For 1.5e-4 the
        // exponent is -3 and the mantissa 0.15, so the text is " 15000-3". The minus sign is fixed
        // in the format, so the value must stay below 1. Zero has no logarithm and keeps the
        // default text.
        const int exp = static_cast<int>(std::floor(std::log10(bstar))) + 1;
        bstar_text = fmt::format(" {:05d}-{}", static_cast<int>(std::lround(bstar / std::pow(10.0, exp) * 1e5)), -exp);
    }
    // TLE is read by column, so the widths here have to add up to 68. The number must stay at five
    // digits or fewer, or everything after it moves.
    std::string l1 = fmt::format("1 {:05d}U {:<8} {} {} {} {} 0 {:4d}", number, designator, epoch, " .00001000",
                                 " 00000-0", bstar_text, 999);
    // The eccentricity goes out as seven digits without its decimal point: 0.000515 becomes
    // 0005150. This line too must come to 68 columns.
    std::string l2 = fmt::format("2 {:05d} {:8.4f} {:8.4f} {:07d} {:8.4f} {:8.4f} {:11.8f}{:5d}", number, o.inc,
                                 std::fmod(o.raan, 360.0), static_cast<int>(std::lround(ecc * 1e7)),
                                 std::fmod(o.argp, 360.0), std::fmod(o.ma, 360.0), rev_per_day, 1000);
    // The checksum is column 69, so it can be added only when the other 68 are final.
    l1 += static_cast<char>('0' + checksum(l1));
    l2 += static_cast<char>('0' + checksum(l2));
    FakeSat s;
    s.name = std::move(name);
    s.l1 = std::move(l1);
    s.l2 = std::move(l2);
    return s;
}

// A small deterministic generator, so that every run serves the same catalogue.
struct Lcg {
    std::uint64_t s;
    // The multiplication wraps at 64 bits by design. The top 53 bits, as many as a double holds
    // exactly, are divided by 2^53, which gives a value from 0 up to but not including 1.
    double next() {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(s >> 11) / 9007199254740992.0;
    }
};

std::vector<FakeSat> build_catalog(std::uint64_t seed, std::int64_t now_s, std::size_t at_least) {
    // Rounded down to the full hour, so the epoch is up to an hour old and never in the future.
    const std::string epoch = tle_epoch(now_s - now_s % 3600);
    // One generator serves the clouds in turn, so a changed count or an extra draw in one cloud
    // also shifts the orbits of those after it.
    Lcg rng{seed * 2654435761ULL + 1};
    std::vector<FakeSat> out;
    auto add = [&](int num, std::string name, std::string desig, Orbit o, double bstar, std::vector<std::string> groups,
                   std::string type, std::string owner, std::string launched, std::string site, std::string rcs) {
        FakeSat s = make_sat(num, std::move(name), std::move(desig), o, epoch, bstar);
        s.groups = std::move(groups);
        s.object_type = std::move(type);
        s.owner = std::move(owner);
        s.launch_date = std::move(launched);
        s.launch_site = std::move(site);
        s.rcs = std::move(rcs);
        out.push_back(std::move(s));
    };
    // The stations and a few well-known objects first.
    add(25544, "ISS (ZARYA)", "98067A", {51.64, 415, 422, 40, 60, 10}, 1.5e-4, {"stations", "visual"}, "PAY", "ISS",
        "1998-11-20", "TYMSC", "LARGE");
    add(48274, "CSS (TIANHE)", "21035A", {41.47, 377, 385, 200, 80, 250}, 2e-4, {"stations", "visual"}, "PAY", "PRC",
        "2021-04-29", "WSC", "LARGE");
    add(20580, "HST", "90037B", {28.47, 535, 540, 300, 90, 120}, 2e-5, {"visual"}, "PAY", "US", "1990-04-24", "AFETR",
        "LARGE");
    add(25994, "TERRA", "99068A", {98.2, 700, 705, 100, 90, 40}, 1e-5, {"visual", "weather"}, "PAY", "US",
        "1999-12-18", "AFWTR", "LARGE");
    add(33591, "NOAA 19", "09005A", {99.19, 845, 870, 150, 90, 300}, 1e-5, {"weather"}, "PAY", "US", "2009-02-06",
        "AFWTR", "LARGE");
    int number = 60000;  // above the named objects' numbers
    // Adds count satellites that share a shape and an inclination but are spread round the Earth
    // by random node and anomaly. Names, designators and launch dates start again in each cloud,
    // so both STARLINK clouds have a STARLINK-0001; the running catalogue number is what tells
    // objects apart.
    auto cloud = [&](std::size_t count, const char* prefix, const char* group, Orbit base, double spread_km,
                     double bstar, const char* type, const char* owner, const char* site) {
        for (std::size_t i = 0; i < count; ++i) {
            Orbit o = base;
            o.raan = base.raan + 360.0 * rng.next();
            o.ma = 360.0 * rng.next();
            o.argp = base.argp + 30.0 * rng.next();
            // Perigee and apogee move by the same amount, at most half the spread either way, so
            // the orbit keeps its shape: a spread of 8 shifts it by up to 4 km.
            const double dh = spread_km * (rng.next() - 0.5);
            o.perigee_km += dh;
            o.apogee_km += dh;
            std::vector<std::string> groups;
            // With an empty group name the objects appear in "active" alone.
            if (*group) groups.push_back(group);
            // Years run from 14 to 23, months from 01 to 09 and days from 10 to 19, so the date
            // below stays well formed. For i = 27 the designator is 21028B and the launch date
            // 2021-01-17.
            const int year = 14 + static_cast<int>(i % 10);
            add(number, fmt::format("{}-{:04d}", prefix, i + 1), fmt::format("{:02d}{:03d}{}", year, 1 + i % 200,
                                                                               static_cast<char>('A' + i % 26)),
                o, bstar, std::move(groups), type, owner, fmt::format("20{:02d}-0{}-1{}", year, 1 + i % 9, i % 10),
                site, "MEDIUM");
            ++number;
        }
    };
    cloud(4200, "STARLINK", "starlink", {53.05, 548, 552, 0, 80, 0}, 8, 2e-4, "PAY", "US", "AFETR");
    cloud(1500, "STARLINK", "starlink", {43.0, 528, 532, 0, 80, 0}, 8, 2e-4, "PAY", "US", "AFETR");
    cloud(600, "ONEWEB", "", {87.9, 1198, 1202, 0, 80, 0}, 10, 1e-5, "PAY", "UK", "TYMSC");
    cloud(900, "FLOCK 4", "", {97.5, 480, 500, 0, 80, 0}, 40, 3e-4, "PAY", "US", "SRILR");
    // From here on the high orbits pass a drag term of 0, for which make_sat() keeps its zero
    // text.
    cloud(31, "NAVSTAR", "gps-ops", {55.0, 20100, 20400, 0, 30, 0}, 50, 0, "PAY", "US", "AFETR");
    cloud(24, "GLONASS", "", {64.8, 19000, 19200, 0, 30, 0}, 50, 0, "PAY", "CIS", "PLMSC");
    cloud(420, "INTELSAT", "geo", {0.05, 35780, 35792, 0, 0, 0}, 4, 0, "PAY", "ITSO", "FRGUI");
    // These heights give an orbit of about twelve hours, and an argument of perigee of 270 to 300
    // degrees puts the high end over the northern hemisphere.
    cloud(40, "MOLNIYA", "", {63.4, 600, 39700, 0, 270, 0}, 200, 0, "PAY", "CIS", "PLMSC");
    cloud(180, "METEOR", "weather", {98.7, 815, 830, 0, 80, 0}, 20, 1e-5, "PAY", "CIS", "VOSTO");
    cloud(2400, "COSMOS 2251 DEB", "", {74.0, 700, 900, 0, 80, 0}, 300, 5e-4, "DEB", "CIS", "PLMSC");
    cloud(1700, "FENGYUN 1C DEB", "", {98.6, 750, 950, 0, 80, 0}, 300, 5e-4, "DEB", "PRC", "TSC");
    // Extra objects come last, so the first 12,000 stay the same whatever size is asked. Asking
    // for 15,000 adds 3,000; asking for 12,000 or fewer adds none.
    if (at_least > out.size()) cloud(at_least - out.size(), "SCALE DEB", "", {82.0, 600, 1400, 0, 80, 0}, 400, 4e-4, "DEB", "CIS", "PLMSC");
    return out;
}

// The mutex guards the plain fields. The counters are atomic because handlers raise them before
// they take the lock.
struct Control {
    std::mutex mutex;
    std::size_t size = kDefaultCatalog;
    std::size_t default_size = kDefaultCatalog;  // what a reset goes back to
    std::set<std::string> fail_groups;
    bool html = false;
    bool refuse = false;
    std::size_t mirror_pages = 45;
    // 0 means that no page fails, since pages count from 1.
    std::size_t mirror_fail_page = 0;
    std::atomic<std::uint64_t> celestrak{0}, mirror{0}, login{0}, query{0}, satcat{0};
    std::string last_cookie;
    std::string last_login_body;
};

// A loopback port that nothing listens on: a redirect there is a refused connection.
std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // The system picks the port when the acceptor binds to port 0, so it has to be read before the
    // close.
    const std::uint16_t port = a.local_endpoint().port();
    a.close();
    return port;
}

// This works for clients that follow redirects: they get the 302 first and then fail to connect to
// the dead port.
Response refused(std::uint16_t port) {
    Response r = Response::text(302, "");
    r.headers.emplace_back("Location", fmt::format("http://127.0.0.1:{}/refused", port));
    return r;
}

// The limit counts places in the whole catalogue, not members of the group. With a limit of 5 just
// the named objects are looked at, so "starlink" comes out empty. An unknown group also gives an
// empty text rather than an error.
std::string tle_text(const std::vector<FakeSat>& sats, std::size_t limit, const std::string& group, bool three_le) {
    std::string out;
    for (std::size_t i = 0; i < sats.size() && i < limit; ++i) {
        const FakeSat& s = sats[i];
        const bool member = group == "active" || std::find(s.groups.begin(), s.groups.end(), group) != s.groups.end();
        if (!member) continue;
        // CelesTrak pads names to 24 characters and ends lines with CR LF; Space-Track's 3LE puts
        // "0 " before the name.
        out += three_le ? "0 " + s.name : fmt::format("{:<24}", s.name);
        out += "\r\n" + s.l1 + "\r\n" + s.l2 + "\r\n";
    }
    return out;
}

}  // namespace

void mount_satellites(Server& server, World&, Endpoints& endpoints, std::size_t catalog) {
    using namespace std::chrono;
    const std::int64_t now_s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    // The catalogue is built once and is const from then on, so handlers on different threads can
    // read it without the lock. Its epoch stays that of the mount, however long the server runs.
    auto sats = std::make_shared<const std::vector<FakeSat>>(build_catalog(42, now_s, catalog));
    auto control = std::make_shared<Control>();
    control->size = control->default_size = std::max(kDefaultCatalog, catalog);
    const std::uint16_t dead_port = closed_port();

    server.route("/celestrak", [sats, control, dead_port](const Request& req) {
        if (req.path == "/satcat/records.php") {
            ++control->satcat;
            const std::string want = req.param("CATNR");
            for (const FakeSat& s : *sats) {
                // The number is compared as text without leading zeros, so "25544" matches and
                // "025544" does not. Once past this line, want is known to be a number, and the
                // stoi below can't throw.
                if (std::to_string(std::stoi(s.l1.substr(2, 5))) != want) continue;
                boost::json::object o{{"OBJECT_NAME", s.name}, {"NORAD_CAT_ID", std::stoi(want)},
                                      {"OBJECT_TYPE", s.object_type}, {"OPS_STATUS_CODE", "+"},
                                      {"OWNER", s.owner}, {"LAUNCH_DATE", s.launch_date},
                                      {"LAUNCH_SITE", s.launch_site}, {"DECAY_DATE", nullptr},
                                      {"RCS", nullptr}, {"RCS_SIZE", s.rcs}};
                return Response::json(vx::json::to_text(boost::json::array{o}));
            }
            return Response::json("[]");
        }
        if (req.path != "/NORAD/elements/gp.php") return Response::text(404, "not found\n");
        // Counted before the switches are looked at, so refused and failed requests show up in the
        // counter too.
        ++control->celestrak;
        const std::string group = req.param("GROUP");
        std::lock_guard lock(control->mutex);
        // The order decides when several switches are on: refused comes before the HTML page, and
        // that before the failing groups.
        if (control->refuse) return refused(dead_port);
        if (control->html) {
            // The status is 200, so a client has to look at the content type or the body to see
            // that these are not elements.
            Response r = Response::text(200, "<!DOCTYPE html><html><body>Too many requests</body></html>\n");
            r.content_type = "text/html";
            return r;
        }
        if (control->fail_groups.count(group)) return Response::text(503, "unavailable\n");
        Response r = Response::text(200, tle_text(*sats, control->size, group, false));
        return r;
    });
    endpoints["celestrak"] = "/celestrak";

    server.route("/space-track", [sats, control](const Request& req) {
        if (req.path == "/ajaxauth/login" && req.method == "POST") {
            ++control->login;
            std::lock_guard lock(control->mutex);
            control->last_login_body = req.body;
            // The body is compared as a whole, so the fields must come in this order and with
            // nothing after them.
            const std::string expected = std::string("identity=") + kSpaceTrackUser + "&password=" + kSpaceTrackPass;
            if (req.body != expected) return Response::text(401, "{\"Login\":\"Failed\"}\n");
            Response r = Response::json("\"\"");
            // The two cookies go out as two separate headers. The query below checks the first one
            // and ignores the second.
            r.headers.emplace_back("Set-Cookie", std::string("chocolatechip=") + kSessionToken + "; path=/; secure; HttpOnly");
            r.headers.emplace_back("Set-Cookie", "spacetrack_csrf_cookie=c5f1; path=/");
            return r;
        }
        // The rest of the path is not looked at: whatever the query asks for, a logged-in client
        // gets the full catalogue. The size switch does not shorten it.
        if (req.path.starts_with("/basicspacedata/query/class/gp/")) {
            ++control->query;
            auto it = req.headers.find("cookie");
            const std::string cookie = it == req.headers.end() ? "" : it->second;
            std::lock_guard lock(control->mutex);
            control->last_cookie = cookie;
            // A search within the header rather than a comparison, as a client may send other
            // cookies along with this one.
            if (cookie.find(std::string("chocolatechip=") + kSessionToken) == std::string::npos) {
                return Response::text(401, "not logged in\n");
            }
            return Response::text(200, tle_text(*sats, sats->size(), "active", true));
        }
        return Response::text(404, "not found\n");
    });
    endpoints["space_track"] = "/space-track";

    server.route("/tle-mirror", [sats, control, dead_port](const Request& req) {
        if (req.path != "/api/tle" && req.path != "/api/tle/") return Response::text(404, "not found\n");
        ++control->mirror;
        std::size_t page = 1;
        try {
            page = std::stoul(req.param("page", "1"));
        } catch (...) {
        }
        std::lock_guard lock(control->mutex);
        // Tested before the range, so the failing page may also lie beyond the last one.
        if (control->mirror_fail_page && page == control->mirror_fail_page) return refused(dead_port);
        // This must come before the loop: page 0 would make page - 1 wrap round, as the type is
        // unsigned.
        if (page < 1 || page > control->mirror_pages) return Response::json(R"({"message":"no such page"})", 404);
        boost::json::array members;
        // Page 2 covers the indexes 100 to 199. A page past the end of the catalogue but within
        // mirror_pages gives an empty list, not a 404. The usual 45 pages reach the first 4,500
        // sets, while totalItems counts them all.
        for (std::size_t i = (page - 1) * kMirrorPageSize; i < page * kMirrorPageSize && i < sats->size(); ++i) {
            const FakeSat& s = (*sats)[i];
            members.push_back(boost::json::object{{"@type", "Tle"}, {"satelliteId", std::stoi(s.l1.substr(2, 5))},
                                                  {"name", s.name}, {"line1", s.l1}, {"line2", s.l2}});
        }
        boost::json::object o{{"totalItems", sats->size()}, {"member", std::move(members)}};
        return Response::json(vx::json::to_text(o));
    });
    endpoints["tle_mirror"] = "/tle-mirror";

    server.route("/control/satellites", [control](const Request& req) {
        std::lock_guard lock(control->mutex);
        // The reset runs first, so one request can clear the state and set new values. It goes
        // back to the size chosen at mount, not to the built-in 12,000.
        if (req.param("reset") == "1") {
            control->size = control->default_size;
            control->fail_groups.clear();
            control->html = control->refuse = false;
            control->mirror_pages = 45;
            control->mirror_fail_page = 0;
            control->celestrak = control->mirror = control->login = control->query = control->satcat = 0;
            control->last_cookie.clear();
            control->last_login_body.clear();
        }
        // The numbers are stored one by one, so those before a bad one stay in force although the
        // answer is 400.
        try {
            if (auto v = req.param("size"); !v.empty()) control->size = std::stoul(v);
            if (auto v = req.param("mirror_pages"); !v.empty()) control->mirror_pages = std::stoul(v);
            if (auto v = req.param("mirror_fail_page"); !v.empty()) control->mirror_fail_page = std::stoul(v);
        } catch (...) {
            return Response::text(400, "not a number\n");
        }
        // An absent parameter leaves the switch alone, and a value other than "1" turns it off.
        if (auto v = req.param("html"); !v.empty()) control->html = v == "1";
        if (auto v = req.param("refuse"); !v.empty()) control->refuse = v == "1";
        // Tests for presence, not for text, so that an empty fail_groups= clears the list. A new
        // list replaces the old one instead of adding to it.
        if (req.query.count("fail_groups")) {
            control->fail_groups.clear();
            std::stringstream ss(req.param("fail_groups"));
            std::string g;
            while (std::getline(ss, g, ',')) if (!g.empty()) control->fail_groups.insert(g);
        }
        // Built after the changes and under the same lock, so the answer shows the new settings. A
        // request without parameters just reads them.
        boost::json::object o{{"size", control->size},
                              {"html", control->html},
                              {"refuse", control->refuse},
                              {"celestrakRequests", control->celestrak.load()},
                              {"mirrorRequests", control->mirror.load()},
                              {"loginRequests", control->login.load()},
                              {"queryRequests", control->query.load()},
                              {"satcatRequests", control->satcat.load()},
                              {"lastCookie", control->last_cookie}};
        return Response::json(vx::json::to_text(o));
    });
}

}  // namespace fakeworld
