// The Open Glider Network: an APRS-IS server on its own loopback port (named in the endpoints file
// as tcp://127.0.0.1:<port>) and the device database. A connection's first line is the login; its
// r/lat/lon/km filter decides which of the stand-in's devices it is sent. Every second each device
// in range sends one beacon in the network's line format; receivers, the network's own relays
// (OGNSDR, OGADSB) and devices that ask not to be tracked are mixed in, as on the real stream.
// /control/ogn switches what new and open connections get:
//   ?mode=normal|silence|close|garbage|badutf8|longline|flood
//   ?ddb=ok|500|empty|slow|huge   the next device database answers
// and answers the connection count and the last login line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "service.hpp"

namespace fakeworld {
namespace {

constexpr double kPi = 3.14159265358979323846;

// One row of the fixed fleet: beacon() derives a position from it and the clock, and device_db()
// builds its database entry from it.
struct Device {
    const char* address;     // six hex digits
    // Printed as two hex digits after "id" in the beacon. A glider row's (1u << 2) | 2 is 6 and
    // gives id06; with 0x40 added it gives id46, with 0x80 id86.
    unsigned flags;          // the id byte: stealth 0x80, no-tracking 0x40, type << 2, address type
    const char* prefix;      // the source call sign's prefix
    double lat, lon;         // centre of its circle
    double radius_km;
    double alt_m;
    double period_s;
    const char* registration;  // in the device database ("" : not listed)
    const char* model;
    const char* tracked;       // "Y" or "N"
    const char* identified;
};

// Gliders, tow planes, paragliders and balloons over a few sites.
constexpr Device kDevices[] = {
    {"DD1A01", (1u << 2) | 2, "FLR", 47.18, 7.42, 3.0, 1600, 180, "HB-1841", "Discus 2", "Y", "Y"},
    {"DD1A02", (1u << 2) | 2, "FLR", 47.17, 9.04, 4.0, 1900, 240, "HB-3307", "ASK 21", "Y", "Y"},
    {"DD1A03", (1u << 2) | 2, "FLR", 47.73, 12.46, 5.0, 2100, 300, "D-KXYZ", "ASG 32 Mi", "Y", "Y"},
    {"4B0A10", (2u << 2) | 1, "ICA", 47.19, 7.40, 6.0, 900, 200, "HB-EXA", "Piper PA-25 Pawnee", "Y", "Y"},
    {"DD1A05", (7u << 2) | 2, "FLR", 46.68, 7.86, 1.5, 1400, 150, "", "", "Y", "Y"},
    {"0A1B2C", (11u << 2) | 3, "OGN", 46.95, 7.45, 2.0, 2500, 900, "HB-QAB", "Cameron O-84", "Y", "Y"},
    {"DD1A07", (1u << 2) | 2, "FLR", 51.18, -1.03, 4.0, 1200, 260, "G-CKLW", "LS8-18", "Y", "Y"},
    {"DD1A08", (1u << 2) | 2, "FLR", -44.49, 169.97, 8.0, 3000, 400, "ZK-GOB", "Nimbus 4", "Y", "Y"},
    // Opted out in the device database: never to be shown.
    {"DD1A09", (1u << 2) | 2, "FLR", 47.20, 7.45, 3.0, 1500, 200, "HB-2999", "LS4", "N", "Y"},
    // Shown without its registration.
    {"DD1A0A", (1u << 2) | 2, "FLR", 47.15, 7.38, 3.0, 1700, 220, "HB-2000", "Ventus", "Y", "N"},
    // Asks not to be tracked / stealth in the beacon itself.
    {"DD1A0B", 0x40u | (1u << 2) | 2, "FLR", 47.16, 7.44, 2.0, 1500, 200, "", "", "Y", "Y"},
    {"DD1A0C", 0x80u | (1u << 2) | 2, "FLR", 47.21, 7.39, 2.0, 1500, 200, "", "", "Y", "Y"},
};

// Shared by the accept thread, the connection threads and the HTTP handlers. The two atomics are
// read without the lock; both strings need the mutex.
struct State {
    std::atomic<int> mode{0};  // index into kModes
    // Counts accepted connections since the start; a closed connection doesn't lower it.
    std::atomic<std::uint64_t> connections{0};
    std::mutex mutex;
    std::string last_login;
    // Empty stands for the normal answer: the control route stores "ok" as "".
    std::string ddb_mode;
};

// Index 0 must stay "normal", since State starts at 0. serve() compares these names as text and
// the control route's 400 message repeats them, so a new mode has to be added in those places too.
constexpr const char* kModes[] = {"normal", "silence", "close", "garbage", "badutf8", "longline", "flood"};

double distance_km(double lat1, double lon1, double lat2, double lon2) { return distance_m(lat1, lon1, lat2, lon2) / 1000; }

// send() may take just part of the text, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a write to a closed peer into an error return; without it SIGPIPE would end the whole
// process. False means the connection can't be used any more.
bool send_all(int fd, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

std::string aprs_lat(double lat, int& extra) {
    const char h = lat < 0 ? 'S' : 'N';
    lat = std::fabs(lat);
    const int deg = static_cast<int>(lat);
    const double min = (lat - deg) * 60.0;
    const long thousandths = std::lround(min * 1000);
    extra = static_cast<int>(thousandths % 10);
    return fmt::format("{:02d}{:05.2f}{}", deg, (thousandths / 10) / 100.0, h);
}
// Works as aprs_lat() does but with three degree digits: 7.42 gives 00725.20E and an `extra` of 0.
std::string aprs_lon(double lon, int& extra) {
    const char h = lon < 0 ? 'W' : 'E';
    lon = std::fabs(lon);
    const int deg = static_cast<int>(lon);
    const double min = (lon - deg) * 60.0;
    const long thousandths = std::lround(min * 1000);
    extra = static_cast<int>(thousandths % 10);
    return fmt::format("{:03d}{:05.2f}{}", deg, (thousandths / 10) / 100.0, h);
}

// Everything follows from the time alone, with no stored position, so connections asking at the
// same moment see a device in the same place. `a` is its angle on the circle, counted
// anticlockwise from east, and passes through a full turn every period_s seconds.
std::string beacon(const Device& d, double t) {
    const double a = std::fmod(t / d.period_s, 1.0) * 2 * kPi;
    // A degree of latitude is about 111 km; a degree of longitude shrinks with the cosine of the
    // latitude. A 3 km circle at 47.18 north therefore spans up to 0.027 degrees of latitude but
    // about 0.040 of longitude either side of its centre.
    const double dlat = d.radius_km / 111.0 * std::sin(a);
    const double dlon = d.radius_km / (111.0 * std::cos(d.lat * kPi / 180)) * std::cos(a);
    const double lat = d.lat + dlat, lon = d.lon + dlon;
    // The heading is the tangent of an anticlockwise circle. At a = 0 the device is east of the
    // centre and flies north, course 0; a quarter turn later it is at the north point and flies
    // west, 360 - 90 + 360 = 630, which wraps to 270.
    const double course = std::fmod(360.0 - a * 180 / kPi + 360.0, 360.0);
    // Circumference over period, in knots: 3 km in 180 s is about 105 m/s, or 204 knots.
    const double speed_kn = 2 * kPi * d.radius_km * 1000 / d.period_s * 1.94384;
    // The height swings 150 m either side of alt_m, three times per circle.
    const double alt_ft = (d.alt_m + 150 * std::sin(a * 3)) * 3.28084;
    // The time derivative of the height above, turned from m/s into feet per minute, so that climb
    // rate and altitude agree from beacon to beacon. With a 180 s period it peaks near 3092.
    const int fpm = static_cast<int>(std::lround(150 * 3 * 2 * kPi / d.period_s * std::cos(a * 3) * 196.85));
    const auto secs = static_cast<long long>(t);
    int ex_lat = 0, ex_lon = 0;
    const std::string la = aprs_lat(lat, ex_lat), lo = aprs_lon(lon, ex_lon);
    // A course that rounds to 360 wraps to 0 and is then raised to 1, because APRS keeps 000 for
    // an unknown course. The two !W digits are the third decimals that aprs_lat() and aprs_lon()
    // split off.
    return fmt::format("{}{}>OGFLR,qAS,FakeRx:/{:02d}{:02d}{:02d}h{}/{}'{:03d}/{:03d}/A={:06d} !W{}{}! id{:02X}{} {:+04d}fpm "
                       "+0.1rot 12.0dB 0e -2.1kHz gps2x3\r\n",
                       d.prefix, d.address, (secs / 3600) % 24, (secs / 60) % 60, secs % 60, la, lo,
                       std::max(1, static_cast<int>(std::lround(course)) % 360), static_cast<int>(std::lround(speed_kn)),
                       static_cast<int>(std::lround(alt_ft)), ex_lat, ex_lon, d.flags, d.address, fpm);
}

// The filter "r/lat/lon/km" of a login line, or the whole world.
void filter_of(const std::string& login, double& lat, double& lon, double& km) {
    // With these defaults every device is in range. They also hold for numbers sscanf can't read:
    // "filter r/47/8" sets the centre but leaves the radius at 1e9.
    lat = 0, lon = 0, km = 1e9;
    const auto at = login.find("filter r/");
    if (at == std::string::npos) return;
    // The 9 skips "filter r/" itself, so "filter r/47/8/100" yields 47, 8 and 100.
    std::sscanf(login.c_str() + at + 9, "%lf/%lf/%lf", &lat, &lon, &km);
}

// Reads byte by byte, so nothing after the newline is taken from the socket. It stops at 512
// characters, when the peer closes, or after 5 seconds without a byte, and returns what it has; an
// empty login then means no filter.
std::string read_login(int fd) {
    std::string line;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (line.size() < 512 && ::poll(&p, 1, 5000) > 0 && ::recv(fd, &c, 1, 0) == 1) {
        if (c == '\n') break;
        line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Runs on a thread of its own and owns `fd`: each way out closes it.
void serve(int fd, State& st) {
    // The std::string makes this compare the text; two plain char pointers would compare
    // addresses.
    if (kModes[st.mode.load()] == std::string("close")) {
        ::close(fd);
        return;
    }
    if (!send_all(fd, "# aprsc 2.1.14-g5e22b37 fakeworld\r\n")) {
        ::close(fd);
        return;
    }
    const std::string login = read_login(fd);
    {
        std::lock_guard lock(st.mutex);
        st.last_login = login;
    }
    double flat, flon, fkm;
    filter_of(login, flat, flon, fkm);
    send_all(fd, "# logresp VANTORIX unverified, server FAKEWORLD\r\n");
    std::uint64_t tick = 0;
    for (;;) {
        // Read anew each round, so a switch reaches open connections at their next round.
        const std::string mode = kModes[st.mode.load()];
        if (mode == "close") break;
        std::string out;
        const double t = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        if (mode == "normal" || mode == "flood") {
            // In flood mode each round holds 200 copies per device in range, their times 10 ms
            // apart and reaching 1.99 s ahead. With no filter that is 2400 beacons, sent about
            // every 50 ms.
            const int repeat = mode == "flood" ? 200 : 1;
            for (int r = 0; r < repeat; ++r) {
                for (const Device& d : kDevices) {
                    // The test uses the centre of the circle, not the present position, so a
                    // device near the edge of the filter doesn't come and go as it turns.
                    if (distance_km(flat, flon, d.lat, d.lon) <= fkm) out += beacon(d, t + r * 0.01);
                }
            }
            // A receiver's own position (no id field) and the network's relays.
            out += "FakeRx>OGNSDR,TCPIP*,qAC,GLIDERN1:/" + fmt::format("{:02d}{:02d}{:02d}", (static_cast<long long>(t) / 3600) % 24,
                                                                      (static_cast<long long>(t) / 60) % 60,
                                                                      static_cast<long long>(t) % 60) +
                   "h4711.00N/00725.00EI/A=001420\r\n";
            // This line and the receiver's above go out whatever the filter says.
            out += "ICA3C1234>OGADSB,qAS,FakeRx:/120000h4710.00N/00730.00E^090/400/A=035000 !W00! id253C1234 +000fpm\r\n";
            // Only normal and flood rounds count, so a keepalive comes after roughly 30 seconds in
            // normal mode and 1.5 seconds in flood mode.
            if (++tick % 30 == 0) out += "# aprsc 2.1.14-g5e22b37 fakeworld keepalive\r\n";
        } else if (mode == "garbage") {
            // Three kinds of bad line: no packet structure at all, a timestamp cut short, and
            // coordinates beyond any real range.
            out += "this is no beacon\r\nFLRDD0000>OGFLR:/12x\r\nFLRDD0000>OGFLR:/120000h9999.99N/99999.99E'\r\n";
        } else if (mode == "badutf8") {
            // The bytes FF and FE can't occur in valid UTF-8; the rest of the line has the usual
            // shape.
            out += "FLRDD0000>OGFLR:/120000h4700.00N/00800.00E'000/000 \xff\xfe id06DD0000\r\n";
        } else if (mode == "longline") {
            // Ordinary beacons follow the 10000-character line, which shows whether a client finds
            // the next line start again.
            out += "FLRDD0000>OGFLR:/" + std::string(10000, 'x') + "\r\n";
            for (const Device& d : kDevices) {
                if (distance_km(flat, flon, d.lat, d.lon) <= fkm) out += beacon(d, t);
            }
        }
        // In silence mode `out` is empty, so nothing is sent and the connection stays open.
        if (!out.empty() && !send_all(fd, out)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(mode == "flood" ? 50 : 1000));
        // A client's keepalives and anything else it sends are read and dropped.
        char sink[256];
        // MSG_DONTWAIT makes recv() return at once when nothing is waiting, so draining doesn't
        // hold up the next round.
        while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    ::close(fd);
}

// "empty" gives an object without a devices list and "huge" adds a long tail; the other modes that
// get here receive the plain list.
std::string device_db(const std::string& mode) {
    if (mode == "empty") return "{}";
    std::string out = R"({"devices":[)";
    bool first = true;
    const auto add = [&](const std::string& id, const char* model, const char* reg, const char* tracked,
                         const char* identified) {
        if (!first) out += ',';
        first = false;
        out += R"({"device_type":"F","device_id":)";
        vx::json::append_string(out, id);
        out += R"(,"aircraft_model":)";
        vx::json::append_string(out, model);
        out += R"(,"registration":)";
        vx::json::append_string(out, reg);
        out += R"(,"cn":"","tracked":)";
        vx::json::append_string(out, tracked);
        out += R"(,"identified":)";
        vx::json::append_string(out, identified);
        out += '}';
    };
    for (const Device& d : kDevices) {
        // An opted-out device is listed even without a registration, as its "N" is what a client
        // must learn. Devices with neither stay out: DD1A05, DD1A0B and DD1A0C.
        if (*d.registration || *d.tracked == 'N') add(d.address, d.model, d.registration, d.tracked, d.identified);
    }
    if (mode == "huge") {
        // The ids run from 100000 to 161A7F and meet none of those in kDevices.
        for (int i = 0; i < 400000; ++i) add(fmt::format("{:06X}", 0x100000 + i), "Glider", "X-XXXX", "Y", "Y");
    }
    return out + "]}";
}

}  // namespace

// The listener is opened first; if that fails, neither the endpoints nor the routes are added.
void mount_ogn(Server& server, Endpoints& endpoints) {
    // Static because the detached threads and the route handlers go on using it after this
    // function returns.
    static State st;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed port asks the kernel for any free one; getsockname() below reads back which it
    // chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
        vx::log::info("fakeworld", "ogn: cannot listen on loopback");
        return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const unsigned port = ntohs(addr.sin_port);
    endpoints["ogn_aprs"] = "tcp://127.0.0.1:" + std::to_string(port);
    endpoints["ogn_ddb"] = "/ogn-ddb";
    std::thread([listener] {
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            st.connections.fetch_add(1);
            std::thread([fd] { serve(fd, st); }).detach();
        }
    }).detach();

    server.route("/ogn-ddb", [](const Request& r) {
        if (r.path != "/download/" && r.path != "/download") return Response::json(R"({"error":"not found"})", 404);
        // Copied under the lock, which is then released: the 90 second sleep below would otherwise
        // block serve() from storing a login and the control route from answering.
        std::string mode;
        {
            std::lock_guard lock(st.mutex);
            mode = st.ddb_mode;
        }
        if (mode == "500") return Response::json(R"({"error":"internal error"})", 500);
        if (mode == "slow") std::this_thread::sleep_for(std::chrono::seconds(90));
        return Response::json(device_db(mode));
    });
    server.route("/control/ogn", [](const Request& r) {
        if (auto m = r.param("mode"); !m.empty()) {
            int found = -1;
            for (int i = 0; i < static_cast<int>(std::size(kModes)); ++i) {
                if (m == kModes[i]) found = i;
            }
            // Returns before `ddb` is looked at, so a request with an unknown mode changes
            // nothing.
            if (found < 0) return Response::text(400, "mode must be normal, silence, close, garbage, badutf8, longline or flood\n");
            st.mode = found;
        }
        std::lock_guard lock(st.mutex);
        // count() tells an absent parameter, which keeps the setting, from an empty one, which
        // goes back to normal.
        if (r.query.count("ddb")) st.ddb_mode = r.param("ddb") == "ok" ? "" : r.param("ddb");
        std::string login;
        // The login is whatever the client sent, so it is written as a JSON string rather than
        // pasted in.
        vx::json::append_string(login, st.last_login);
        return Response::json(fmt::format(R"({{"mode":"{}","connections":{},"lastLogin":{},"ddb":"{}"}})",
                                          kModes[st.mode.load()], st.connections.load(), login, st.ddb_mode));
    });
    vx::log::info("fakeworld", "OGN APRS-IS stream on tcp://127.0.0.1:{} ({} devices)", port, std::size(kDevices));
}

}  // namespace fakeworld
