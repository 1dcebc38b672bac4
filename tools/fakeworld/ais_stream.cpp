// The AIS stream stand-in: a WebSocket endpoint on its own loopback listener that speaks the
// stream's message shapes (position reports, class B, static data, aids to navigation) for
// deterministic synthetic ships sailing sea lanes between ports or lying in port. On request
// (/control/ships?...) it adds distress vessels, sends malformed and hostile messages, floods the
// client, closes abruptly or closes every connection right after its subscription. It listens
// twice: with TLS (the stand-in's root, the road the real wss:// endpoint takes) and in plain.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"
#include "service.hpp"

namespace fakeworld {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

// Runs a synthetic ship stream over WebSocket, in plain and over TLS, steered by an HTTP control
// route. mount_ais_stream creates one world for both listeners and runs their io_context on its
// own thread. Each accepted socket becomes a session that waits for the client's subscription and
// then, about every 200 ms, takes new commands from the world's log and, on every tenth turn,
// sends reports computed from the clock. The control route changes the same world under its mutex
// and reaches live sessions by appending to the log.
constexpr double kPi = 3.14159265358979323846;

struct Port {
    const char* code;
    const char* name;
    double lat, lon;
};
// Ports the lanes join; positions a little off the quays so that ships lie in water.
constexpr std::array<Port, 16> kPorts{{
    {"NLRTM", "ROTTERDAM", 51.95, 4.05},   {"DEHAM", "HAMBURG", 53.55, 9.90},    {"GBSOU", "SOUTHAMPTON", 50.85, -1.35},
    {"SGSIN", "SINGAPORE", 1.22, 103.85},  {"CNSHA", "SHANGHAI", 31.00, 122.10}, {"USNYC", "NEW YORK", 40.45, -73.90},
    {"USLAX", "LOS ANGELES", 33.70, -118.27}, {"ESALG", "ALGECIRAS", 36.10, -5.40}, {"AEJEA", "JEBEL ALI", 25.03, 55.00},
    {"JPYOK", "YOKOHAMA", 35.40, 139.70},  {"BRSSZ", "SANTOS", -24.05, -46.30}, {"ZACPT", "CAPE TOWN", -33.88, 18.40},
    {"AUSYD", "SYDNEY", -33.85, 151.30},   {"NOBGO", "BERGEN", 60.40, 5.25},     {"FIHEL", "HELSINKI", 60.12, 24.95},
    {"PAPAC", "PANAMA CANAL", 8.90, -79.50},
}};
// Open-sea lanes as pairs of waypoints (degrees), each sailed back and forth.
struct Lane {
    double lat1, lon1, lat2, lon2;
};
constexpr std::array<Lane, 12> kLanes{{
    {51.5, 2.5, 49.9, -3.5},      // English Channel
    {36.0, -6.0, 37.5, 10.0},     // western Mediterranean
    {50.0, -6.0, 40.0, -68.0},    // North Atlantic
    {5.5, 95.0, 1.3, 103.5},      // Strait of Malacca
    {1.5, 104.5, 30.5, 123.0},    // South China Sea
    {12.5, 44.0, 29.5, 32.6},     // Red Sea
    {25.5, 56.5, 12.0, 45.0},     // Arabian Sea
    {33.0, -119.0, 35.0, 139.0},  // North Pacific
    {-34.5, 18.0, -24.5, -45.5},  // South Atlantic
    {-34.0, 151.5, -38.5, 145.0}, // Tasman coast
    {57.5, 7.0, 60.0, 4.8},       // Skagerrak to Bergen
    {59.5, 20.0, 60.0, 24.5},     // Gulf of Finland
}};
constexpr std::array<const char*, 12> kWords{{"ATLANTIC", "NORDIC", "PACIFIC", "ORIENT", "MERIDIAN", "HORIZON",
                                             "CORAL", "AURORA", "POLAR", "MISTRAL", "SIRIUS", "TRIDENT"}};
// Types 30, 36 and 37 make a vessel class B in make_fleet, so three of the ten entries lead there.
constexpr std::array<int, 10> kTypes{{70, 71, 80, 84, 60, 69, 30, 52, 36, 37}};

// One SplitMix64 step: it advances s in place and returns a mixed value. The same starting state
// gives the same sequence, so adding or reordering calls in make_fleet changes the vessels that
// come out.
std::uint64_t splitmix(std::uint64_t& s) {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}
// Keeps the top 53 bits, as many as a double holds exactly, and divides by 2 to the 53rd, so the
// result is at least 0 and below 1.
double unit(std::uint64_t& s) { return static_cast<double>(splitmix(s) >> 11) / 9007199254740992.0; }

// No current position is stored; fix_of derives it from these fields and the time. A straight
// course takes precedence, then a negative lane means lying in port, and otherwise the vessel
// sails its lane.
struct Vessel {
    std::int64_t mmsi;
    std::string name;
    int type;
    int lane = -1;  // -1: in port
    // Index into kPorts. Vessels on a lane have one too, because static_message derives the
    // announced destination from it.
    int port;
    double speed_kn;
    double offset;  // position along the lane's round trip at time 0, 0..1
    // Degrees added to the lane or port position, which keep vessels that share one apart.
    double jitter_lat, jitter_lon;
    // Selects the message types: class B reports and static data instead of the class A ones.
    bool class_b;
    std::int64_t imo;
    int length, beam;
    bool distress = false;
    std::string destination;  // set by the destination switch; empty: the port three lanes on
    // A vessel on a straight course from (lat0, lon0) at t0 (the close-approach switch).
    bool straight = false;
    double lat0 = 0, lon0 = 0, cog0 = 0, t0 = 0;
};

// Degrees, knots, and the course in degrees clockwise from north.
struct Fix {
    double lat, lon, sog, cog;
};

// Depends only on the vessel and the time in seconds and advances nothing, so several connections
// asking for the same moment see the same position.
Fix fix_of(const Vessel& v, double t) {
    if (v.straight) {
        // Knots become metres per second, so 10 kn for 60 s gives about 309 m. A time before t0
        // counts as zero and leaves the vessel at its start.
        const double d = v.speed_kn * 0.514444 * std::max(0.0, t - v.t0);
        const double lat = v.lat0 + d * std::cos(v.cog0 * kPi / 180) / 110540;
        // A degree of longitude shrinks with the cosine of the latitude. The start latitude is
        // used throughout, which suits short runs.
        const double lon = v.lon0 + d * std::sin(v.cog0 * kPi / 180) / (111320 * std::cos(v.lat0 * kPi / 180));
        return {lat, lon, v.speed_kn, v.cog0};
    }
    // The zero speed returned here is what makes position_message report status 5 and no heading.
    if (v.lane < 0) {
        const auto& p = kPorts[static_cast<std::size_t>(v.port)];
        return {p.lat + v.jitter_lat, p.lon + v.jitter_lon, 0.0, 0.0};
    }
    const Lane& l = kLanes[static_cast<std::size_t>(v.lane)];
    const double dlat = l.lat2 - l.lat1, dlon = l.lon2 - l.lon1;
    // Lane length in nautical miles, on a flat map: longitude is scaled at the middle latitude and
    // a degree counts as 60. For the first lane 1.6 degrees north-south and 6 east-west, scaled to
    // 3.8, give 4.12 degrees or about 247 nm.
    const double len_nm = std::hypot(dlat, dlon * std::cos((l.lat1 + l.lat2) / 2 * kPi / 180)) * 60;
    // Seconds for the way there and back: 247 nm at 10 kn take 49.4 hours, about 178,000 s. The
    // speed must not be zero; make_fleet draws it from 8 up to 20.
    const double period_s = 2 * len_nm / v.speed_kn * 3600;
    // Only the fraction of the round trips counts. Its first half runs f from 0 to 1 and its
    // second half back to 0, so a phase of 0.75 gives f = 0.5 on the return leg.
    double phase = std::fmod(v.offset + t / period_s, 1.0);
    double f = phase < 0.5 ? phase * 2 : 2 - phase * 2;
    const bool back = phase >= 0.5;
    const double lat = l.lat1 + dlat * f + v.jitter_lat, lon = l.lon1 + dlon * f + v.jitter_lon;
    // The east part goes first and the north part second, which turns the angle into a compass
    // bearing: due east gives 90.
    double cog = std::atan2(dlon * std::cos(lat * kPi / 180), dlat) * 180 / kPi;
    if (back) cog += 180;
    // atan2 can return a negative angle; adding 360 before fmod lifts it, so -30 becomes 330.
    cog = std::fmod(cog + 360, 360);
    return {lat, lon, v.speed_kn, cog};
}

// The same n and seed give the same fleet. Each vessel draws from a state of its own made from
// seed and index, so a larger fleet begins with the very vessels of a smaller one.
std::vector<Vessel> make_fleet(std::size_t n, std::uint64_t seed) {
    std::vector<Vessel> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t s = seed * 7'000'003 + i;
        Vessel v;
        // MIDs 201..775 keep every MMSI a valid vessel identity; the index makes it unique.
        const std::int64_t mid = 201 + static_cast<std::int64_t>(i % 575);
        // Index 0 gives 201100000 and index 575 gives 201100001: the first three digits repeat
        // after 575 vessels and the last part counts up.
        v.mmsi = mid * 1'000'000 + 100'000 + static_cast<std::int64_t>(i / 575);
        v.type = kTypes[splitmix(s) % kTypes.size()];
        v.name = fmt::format("FW {} {}", kWords[i % kWords.size()], i);
        v.port = static_cast<int>(splitmix(s) % kPorts.size());
        // Indices 4, 9, 14 and so on lie in port; the others are spread over the lanes by index.
        v.lane = i % 5 == 4 ? -1 : static_cast<int>(i % kLanes.size());
        v.speed_kn = 8 + unit(s) * 12;
        v.offset = unit(s);
        // Needs the lane set above. The shift is at most 0.025 degrees either way in port, so
        // ships stay close to it, and 0.3 on a lane.
        v.jitter_lat = (unit(s) - 0.5) * (v.lane < 0 ? 0.05 : 0.6);
        v.jitter_lon = (unit(s) - 0.5) * (v.lane < 0 ? 0.05 : 0.6);
        v.class_b = v.type == 36 || v.type == 37 || v.type == 30;
        // Class B vessels get 0 here; for the others the index keeps the number unique within the
        // fleet.
        v.imo = v.class_b ? 0 : 9'000'000 + static_cast<std::int64_t>(i);
        v.length = v.class_b ? 12 + static_cast<int>(splitmix(s) % 20) : 90 + static_cast<int>(splitmix(s) % 300);
        // A seventh of the length, but at least 4: a length of 12 would otherwise give 1.
        v.beam = std::max(4, v.length / 7);
        out.push_back(std::move(v));
    }
    return out;
}

// A fixed text, so time_utc does not follow the clock that moves the ships.
std::string now_text() {
    return "2026-01-01 00:00:00.000000 +0000 UTC";
}

// The position and the MMSI appear both in the report and in MetaData. Both copies of the position
// come from one fix, so they agree.
std::string position_message(const Vessel& v, double t) {
    const Fix f = fix_of(v, t);
    const std::string type = v.class_b ? "StandardClassBPositionReport" : "PositionReport";
    std::string out = "{\"Message\":{\"" + type + "\":{\"Cog\":";
    vx::json::append_number(out, std::round(f.cog * 10) / 10);
    out += ",\"Latitude\":";
    vx::json::append_number(out, f.lat);
    out += ",\"Longitude\":";
    vx::json::append_number(out, f.lon);
    // Distress wins and gives status 14; otherwise a moving vessel reports 0 and one at rest 5.
    out += fmt::format(",\"MessageID\":{},\"NavigationalStatus\":{},\"PositionAccuracy\":true,\"RateOfTurn\":0,\"Sog\":",
                       v.class_b ? 18 : 1, v.distress ? 14 : (f.sog > 0 ? 0 : 5));
    vx::json::append_number(out, std::round(f.sog * 10) / 10);
    // The heading is the course with its fraction cut off, so 359.9 gives 359, and 511 is the AIS
    // value for not available. The four closing braces print two, which end the report and the
    // Message object.
    out += fmt::format(",\"TrueHeading\":{},\"UserID\":{},\"Valid\":true}}}},\"MessageType\":\"{}\",\"MetaData\":{{\"MMSI\":{},"
                       "\"MMSI_String\":{},\"ShipName\":",
                       f.sog > 0 ? static_cast<int>(f.cog) : 511, v.mmsi, type, v.mmsi, v.mmsi);
    // The stream pads names with blanks, as the transponders send them.
    vx::json::append_string(out, v.name + "    ");
    out += ",\"latitude\":";
    vx::json::append_number(out, f.lat);
    out += ",\"longitude\":";
    vx::json::append_number(out, f.lon);
    out += ",\"time_utc\":\"" + now_text() + "\"}}";
    return out;
}

// Everything here derives from the vessel's own fields, so the text stays the same until a field
// such as destination changes.
std::string static_message(const Vessel& v) {
    // Counts three ports on and wraps at the end of the table: port 14 leads to 17 % 16 = 1.
    const auto& dest = kPorts[static_cast<std::size_t>((v.port + 3) % static_cast<int>(kPorts.size()))];
    const std::string type = v.class_b ? "StaticDataReport" : "ShipStaticData";
    boost::json::object body;
    body["CallSign"] = fmt::format("FW{}", v.mmsi % 10000);
    // A destination that was set wins. Otherwise odd MMSIs announce the port's code and even ones
    // its name, so a reader meets both forms.
    body["Destination"] = !v.destination.empty() ? v.destination : v.mmsi % 2 ? std::string(dest.code) : std::string(dest.name);
    // The second half takes the remainder, so the parts add up for odd sizes too: 25 becomes 12
    // and 13.
    body["Dimension"] = {{"A", v.length / 2}, {"B", v.length - v.length / 2}, {"C", v.beam / 2}, {"D", v.beam - v.beam / 2}};
    // The day stays within 1 to 28, which is valid in each month.
    body["Eta"] = {{"Month", 1 + v.mmsi % 12}, {"Day", 1 + v.mmsi % 28}, {"Hour", v.mmsi % 24}, {"Minute", v.mmsi % 60}};
    body["ImoNumber"] = v.imo;
    body["MaximumStaticDraught"] = v.class_b ? 1.5 : 8.5;
    body["Name"] = v.name;
    body["Type"] = v.type;
    body["UserID"] = v.mmsi;
    boost::json::object msg;
    msg["Message"] = boost::json::object{{type, body}};
    msg["MessageType"] = type;
    // Unlike a position report, this MetaData carries no latitude or longitude.
    msg["MetaData"] = {{"MMSI", v.mmsi}, {"ShipName", v.name}, {"time_utc", now_text()}};
    return vx::json::to_text(msg);
}

std::string aton_message(int i) {
    const auto& p = kPorts[static_cast<std::size_t>(i) % kPorts.size()];
    return fmt::format(R"({{"Message":{{"AidsToNavigationReport":{{"Latitude":{},"Longitude":{},"Name":"FW BUOY {}","Type":1}}}},"MessageType":"AidsToNavigationReport","MetaData":{{"MMSI":{},"ShipName":"FW BUOY {}","latitude":{},"longitude":{}}}}})",
                       p.lat + 0.01, p.lon + 0.01, i, 992'000'000 + i, i, p.lat + 0.01, p.lon + 0.01);
}

// Hostile and malformed messages: (text, binary frame).
std::vector<std::pair<std::string, bool>> hostile(const std::string& kind, int n) {
    std::vector<std::pair<std::string, bool>> out;
    // Each pass adds the same message again, so n is the number of identical copies.
    for (int i = 0; i < n; ++i) {
        if (kind == "not-json") out.push_back({"this is not json {", false});
        else if (kind == "truncated") out.push_back({R"({"MessageType":"PositionReport","MetaData":{"MMSI":2)", false});
        else if (kind == "trailing") out.push_back({R"({"MessageType":"x","MetaData":{"MMSI":1}} trailing)", false});
        else if (kind == "wrong-type")
            out.push_back({R"({"MessageType":"PositionReport","MetaData":{"MMSI":"211000001"},"Message":{"PositionReport":{"Latitude":"54","Longitude":10}}})", false});
        else if (kind == "huge-string")
            out.push_back({R"({"MessageType":"ShipStaticData","MetaData":{"MMSI":211000002,"ShipName":")" + std::string(200000, 'A') + "\"}}", false});
        else if (kind == "deep") out.push_back({std::string(10000, '[') + std::string(10000, ']'), false});
        else if (kind == "huge-dimension")
            out.push_back({R"({"MessageType":"ShipStaticData","MetaData":{"MMSI":211000003},"Message":{"ShipStaticData":{"Dimension":{"A":9223372036854775807,"B":9223372036854775807}}}})", false});
        else if (kind == "binary-utf8")
            out.push_back({R"({"MessageType":"PositionReport","MetaData":{"MMSI":211000004,"ShipName":"FW BINARY"},"Message":{"PositionReport":{"Latitude":54.5,"Longitude":11.5,"Sog":3.0}}})", true});
        else if (kind == "binary-invalid") out.push_back({std::string("{\"MessageType\":\"\xff\xfe\"}"), true});
        else if (kind == "sentinel")
            out.push_back({R"({"MessageType":"PositionReport","MetaData":{"MMSI":211000005},"Message":{"PositionReport":{"Latitude":91,"Longitude":181}}})", false});
        else if (kind == "script-name")
            out.push_back({R"({"MessageType":"PositionReport","MetaData":{"MMSI":211000006,"ShipName":"<img src=x onerror=alert(1)>"},"Message":{"PositionReport":{"Latitude":53.9,"Longitude":8.2,"Sog":5.0}}})", false});
    }
    // An unknown kind matches no branch and gives an empty list, so the command made from it sends
    // nothing.
    return out;
}

// One instruction for the live sessions. messages matters only for send and holds each text with a
// flag for a binary frame; the two other kinds end the session.
struct Command {
    enum Kind { send, close_abrupt, close_frame } kind = send;
    std::vector<std::pair<std::string, bool>> messages;
};

// Shared by the sessions and the control route. Code that touches the state holds mutex, and never
// across a co_await: sessions copy what they need and send after releasing it.
class AisWorld {
public:
    AisWorld(std::size_t count, std::uint64_t seed) : fleet_(make_fleet(count, seed)) {}

    std::mutex mutex;
    std::vector<Vessel> fleet_;
    // Each frame received from clients in order of arrival, not only the first one of a
    // connection.
    std::vector<std::string> subscriptions;
    std::size_t connections = 0;
    std::size_t tls_connections = 0;
    std::size_t tls_refused = 0;  // TLS handshakes that failed (a client that refused the certificate)
    // Sessions that have subscribed and not yet ended; connections, by contrast, only grows.
    std::size_t open = 0;
    std::size_t close_frames_received = 0;
    bool close_after_subscribe = false;
    bool paused = false;
    std::deque<Command> commands;  // for the live connections, taken by each on its next turn
    std::uint64_t command_serial = 0;
    // Entries stay after being sent, because each session remembers for itself the serial up to
    // which it has read.
    std::vector<std::pair<std::uint64_t, Command>> log;

    // Takes the mutex itself, and std::mutex is not recursive, so a caller must have released it.
    // Serial and entry change under one lock, so no session sees a serial without its command.
    void push(Command c) {
        std::lock_guard lock(mutex);
        log.emplace_back(++command_serial, std::move(c));
    }
};

// Runs beside serve and records later frames as subscriptions. Beast handles ping and close frames
// only while a read is pending, so this loop also keeps the connection responsive. On a read error
// it sets gone, which ends the sending loop at its next turn; holding ws by shared pointer keeps
// the stream alive until both coroutines are done.
template <class Ws>
asio::awaitable<void> reader(std::shared_ptr<Ws> ws, AisWorld& world, std::shared_ptr<bool> gone) {
    beast::flat_buffer buf;
    for (;;) {
        boost::system::error_code ec;
        co_await ws->async_read(buf, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            // Beast reports closed only after a WebSocket close; a dropped connection gives
            // another error and is not counted.
            if (ec == websocket::error::closed) {
                std::lock_guard lock(world.mutex);
                ++world.close_frames_received;
            }
            *gone = true;
            co_return;
        }
        {
            std::lock_guard lock(world.mutex);
            world.subscriptions.push_back(beast::buffers_to_string(buf.data()));
        }
        // async_read appends to the buffer, so without this the next frame would be recorded
        // together with this one.
        buf.consume(buf.size());
    }
}

// One connection from the WebSocket handshake to its end. The session counts as connected only
// after its first frame, and it ends when the client is gone, a write fails or a close is asked
// for.
template <class Ws>
asio::awaitable<void> serve(std::shared_ptr<Ws> ws, AisWorld& world, bool tls) {
    boost::system::error_code ec;
    co_await ws->async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // The first frame must be the subscription.
    beast::flat_buffer first;
    co_await ws->async_read(first, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    std::uint64_t seen_serial = 0;
    {
        std::lock_guard lock(world.mutex);
        world.subscriptions.push_back(beast::buffers_to_string(first.data()));
        ++world.connections;
        if (tls) ++world.tls_connections;
        ++world.open;
        // Starts from the current serial, so the session receives the commands pushed after its
        // subscription and none of the older ones in the log.
        seen_serial = world.command_serial;
    }
    // The destructor lowers open on whichever co_return ends the session. It is created after the
    // counter was raised, so the two always pair up.
    struct Open {
        AisWorld& w;
        ~Open() {
            std::lock_guard lock(w.mutex);
            --w.open;
        }
    } open_guard{world};
    bool close_now;
    {
        std::lock_guard lock(world.mutex);
        close_now = world.close_after_subscribe;
    }
    if (close_now) {
        co_await ws->async_close(websocket::close_code::normal, asio::redirect_error(use_awaitable, ec));
        co_return;
    }
    // Shared ownership, because the reader may still be running when this coroutine ends.
    auto gone = std::make_shared<bool>(false);
    // Started only now because a stream allows one pending read at a time, and the first frame was
    // read above.
    asio::co_spawn(co_await asio::this_coro::executor, reader(ws, world, gone), asio::detached);

    // Sends one frame and tells whether it went out. The frame type is a setting of the stream, so
    // it is set for each message; each send is awaited before the next, as a stream allows one
    // pending write.
    auto send = [&](const std::string& text, bool binary) -> asio::awaitable<bool> {
        ws->binary(binary);
        co_await ws->async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
        co_return !ec;
    };
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::size_t tick = 0;
    bool statics_sent = false;
    for (;;) {
        if (*gone) co_return;
        std::vector<Command> todo;
        std::vector<Vessel> fleet_now;
        bool paused;
        {
            std::lock_guard lock(world.mutex);
            // Copies the entries past seen_serial, so that a command runs once in each session.
            for (auto& [serial, c] : world.log) {
                if (serial > seen_serial) todo.push_back(c);
            }
            seen_serial = world.command_serial;
            paused = world.paused;
        }
        // Commands run in the order they were pushed, and also during a pause, which stops only
        // the regular reports. A close ends the session, so commands behind it are not carried
        // out.
        for (auto& c : todo) {
            if (c.kind == Command::close_abrupt) {
                // Closes the TCP socket beneath the WebSocket, so the client gets no close frame.
                beast::get_lowest_layer(*ws).socket().close(ec);
                co_return;
            }
            if (c.kind == Command::close_frame) {
                co_await ws->async_close(websocket::close_code::normal, asio::redirect_error(use_awaitable, ec));
                co_return;
            }
            for (const auto& [text, binary] : c.messages) {
                if (!co_await send(text, binary)) co_return;
            }
        }
        // Ten turns of 200 ms make about two seconds between rounds. Tick 0 qualifies, so the
        // first round goes out right after the subscription unless the stream is paused.
        if (!paused && tick % 10 == 0) {
            const double t = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count()) /
                             1000.0;
            std::vector<std::string> batch;
            {
                std::lock_guard lock(world.mutex);
                const std::size_t n = world.fleet_.size();
                // Every vessel reports every 2 s at a few thousand ships; at scale each reports
                // less often so the stream stays near 25,000 messages a second.
                const std::size_t slices = std::max<std::size_t>(1, n / 50'000 + 1);
                // Successive rounds take successive slices: 120,000 ships make 3 slices, and slice
                // 1 sends vessels 1, 4, 7 and so on, so each vessel reports about every six
                // seconds.
                const std::size_t slice = (tick / 10) % slices;
                for (std::size_t i = slice; i < n; i += slices) batch.push_back(position_message(world.fleet_[i], t));
                // Static data and eight aids to navigation go out once per connection, behind the
                // first round of positions. A vessel that joins later needs its static message
                // pushed as a command, as the approach switch does.
                if (!statics_sent) {
                    for (const auto& v : world.fleet_) batch.push_back(static_message(v));
                    for (int i = 0; i < 8; ++i) batch.push_back(aton_message(i));
                }
            }
            statics_sent = true;
            for (const auto& text : batch) {
                if (!co_await send(text, false)) co_return;
            }
        }
        // Counts on during a pause, so reports resume at the next multiple of ten and not at once.
        ++tick;
        timer.expires_after(std::chrono::milliseconds(200));
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
}

asio::awaitable<void> plain_session(tcp::socket socket, AisWorld& world) {
    co_await serve(std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(socket)), world, false);
}

// The TLS handshake has to finish before serve starts the WebSocket handshake on top of it. A
// failure is counted in tls_refused and never reaches connections.
asio::awaitable<void> tls_session(tcp::socket socket, ssl::context& ctx, AisWorld& world) {
    using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
    auto ws = std::make_shared<TlsWs>(std::move(socket), ctx);
    // Gives a client that connects and then stays silent ten seconds to finish the handshake.
    beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(10));
    boost::system::error_code ec;
    co_await ws->next_layer().async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
    if (ec) {
        std::lock_guard lock(world.mutex);
        ++world.tls_refused;
        co_return;
    }
    // The time limit belongs to the TCP stream and would otherwise go on to cut off the session's
    // later reads and writes.
    beast::get_lowest_layer(*ws).expires_never();
    co_await serve(ws, world, true);
}

// Gives each socket a coroutine of its own, so a slow client does not hold up the next accept. A
// null tls selects plain sessions. The acceptor, the world and the context are used by reference
// and must outlive the loop.
asio::awaitable<void> listen(tcp::acceptor& acceptor, AisWorld& world, ssl::context* tls) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
        if (ec) continue;
        if (tls) asio::co_spawn(acceptor.get_executor(), tls_session(std::move(s), *tls, world), asio::detached);
        else asio::co_spawn(acceptor.get_executor(), plain_session(std::move(s), world), asio::detached);
    }
}

// The certificate chain and key are read from memory and must belong together; a client that
// checks certificates has to trust the root behind them.
ssl::context make_server_context() {
    ssl::context ctx(ssl::context::tls_server);
    const auto& pki = fakeworld::stand_in_pki();
    ctx.use_certificate_chain(asio::buffer(pki.leaf_pem));
    ctx.use_private_key(asio::buffer(pki.leaf_key_pem), ssl::context::pem);
    return ctx;
}

// Takes the lock itself, so it must be called without it.
std::string state_json(AisWorld& w, const std::string& plain_url) {
    std::lock_guard lock(w.mutex);
    boost::json::object o;
    boost::json::array subs;
    for (const auto& s : w.subscriptions) subs.push_back(boost::json::string_view(s));
    o["subscriptions"] = std::move(subs);
    o["connections"] = w.connections;
    o["tlsConnections"] = w.tls_connections;
    o["tlsRefused"] = w.tls_refused;
    o["plainUrl"] = plain_url;
    o["open"] = w.open;
    o["closeFramesReceived"] = w.close_frames_received;
    o["ships"] = w.fleet_.size();
    o["closeAfterSubscribe"] = w.close_after_subscribe;
    o["paused"] = w.paused;
    boost::json::array first;
    // Lists at most five vessels, fewer in a smaller fleet; moving is true for those on a lane.
    for (std::size_t i = 0; i < std::min<std::size_t>(5, w.fleet_.size()); ++i) {
        const auto& v = w.fleet_[i];
        first.push_back({{"mmsi", v.mmsi}, {"name", v.name}, {"moving", v.lane >= 0}});
    }
    o["first"] = std::move(first);
    return vx::json::to_text(o);
}

}  // namespace

// The objects are static because the detached thread and the route handler go on using them after
// this function returns. They are built on the first call, so ships and seed count only then.
void mount_ais_stream(Server& server, Endpoints& endpoints, std::size_t ships, std::uint64_t seed) {
    static AisWorld world(ships, seed);
    static asio::io_context io;
    // Port 0 lets the system choose a free port, which local_endpoint then reveals. The acceptor
    // is already listening once constructed, so an address is reachable as soon as it is
    // published.
    static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    static tcp::acceptor tls_acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    static ssl::context tls = make_server_context();
    static const std::string plain_url = fmt::format("ws://127.0.0.1:{}", acceptor.local_endpoint().port());
    // The table gets the TLS address; the plain one is reported as plainUrl in the control route's
    // reply.
    endpoints["aisstream"] = fmt::format("wss://127.0.0.1:{}", tls_acceptor.local_endpoint().port());
    asio::co_spawn(io, listen(acceptor, world, nullptr), asio::detached);
    asio::co_spawn(io, listen(tls_acceptor, world, &tls), asio::detached);
    // Started after both listeners are spawned, since run returns as soon as it has no work left.
    std::thread([] { io.run(); }).detach();

    // Handles the parameters from top to bottom, reset first, so one request can clear and set.
    // Each takes the lock only for its own block, and the reply shows the state after them all.
    server.route("/control/ships", [](const Request& r) {
        if (r.param("reset") == "1") {
            std::lock_guard lock(world.mutex);
            world.close_after_subscribe = false;
            world.paused = false;
            world.subscriptions.clear();
            world.close_frames_received = 0;
            world.tls_refused = 0;
            // The fleet itself, the connection counts and the log stay; only the marks on the
            // vessels are cleared.
            for (auto& v : world.fleet_) {
                v.distress = false;
                v.destination.clear();
            }
        }
        if (auto p = r.param("pause"); !p.empty()) {
            std::lock_guard lock(world.mutex);
            world.paused = p == "1";
        }
        if (auto c = r.param("closeAfterSubscribe"); !c.empty()) {
            std::lock_guard lock(world.mutex);
            world.close_after_subscribe = c == "1";
        }
        if (auto d = r.param("distress"); !d.empty()) {
            // A SART beacon (970...) in distress beside the first vessel, and that vessel itself
            // reporting status 14 (a possible false alert).
            std::lock_guard lock(world.mutex);
            if (!world.fleet_.empty()) {
                Vessel sart = world.fleet_[0];
                sart.mmsi = 970'000'001;
                sart.name = "SART ALERT";
                sart.distress = true;
                sart.class_b = true;
                // The beacon is a copy of the first vessel, so it keeps the same course, 0.02
                // degrees or about 2.2 km further north.
                sart.jitter_lat += 0.02;
                // "vessel" marks only the first vessel and "both" marks it and adds the beacon.
                // Any other value adds the beacon and takes the mark off the vessel.
                world.fleet_[0].distress = d == "vessel" || d == "both";
                if (d != "vessel") world.fleet_.push_back(std::move(sart));
            }
        }
        if (auto dest = r.param("destination"); !dest.empty()) {
            // The first vessel announces a new destination (its static report is sent again).
            Command c;
            {
                std::lock_guard lock(world.mutex);
                if (!world.fleet_.empty()) {
                    // An AIS destination holds 20 characters, so longer text is cut.
                    world.fleet_[0].destination = dest.substr(0, 20);
                    c.messages.push_back({static_message(world.fleet_[0]), false});
                }
            }
            // Pushed outside the block above, because push takes the same mutex.
            world.push(std::move(c));
        }
        if (r.param("approach") == "1") {
            // Two vessels 5 km apart on one meridian, heading straight at each other at 10 kn:
            // FW APPROACH A (211999001) sails north, FW APPROACH B (211999002) south; they meet
            // about 8 minutes later. Placed beside the first vessel, so they are in the demo's view.
            const double now_s = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::system_clock::now().time_since_epoch())
                                                         .count()) /
                                 1000.0;
            Command c;
            {
                std::lock_guard lock(world.mutex);
                // With an empty fleet the approach is placed from 54 north, 10 east.
                const Fix base = world.fleet_.empty() ? Fix{54.0, 10.0, 0, 0} : fix_of(world.fleet_[0], now_s);
                for (int k = 0; k < 2; ++k) {
                    Vessel v;
                    v.mmsi = 211'999'001 + k;
                    v.name = k == 0 ? "FW APPROACH A" : "FW APPROACH B";
                    v.type = 70;
                    v.port = 0;
                    v.speed_kn = 10;
                    v.offset = 0;
                    v.jitter_lat = v.jitter_lon = 0;
                    v.class_b = false;
                    v.imo = 9'999'001 + k;
                    v.length = 120;
                    v.beam = 18;
                    v.straight = true;
                    // The 5000 m become 0.045 degrees with the factor fix_of uses. Closing at 20
                    // kn, or 10.3 m/s, the two need about 486 s.
                    v.lat0 = base.lat + 0.05 + (k == 0 ? 0.0 : 5000.0 / 110540);
                    v.lon0 = base.lon + 0.05;
                    v.cog0 = k == 0 ? 0 : 180;
                    v.t0 = now_s;
                    c.messages.push_back({static_message(v), false});
                    // Drops the vessel left by an earlier request, so asking again restarts the
                    // approach instead of doubling the ships.
                    world.fleet_.erase(std::remove_if(world.fleet_.begin(), world.fleet_.end(), [&](const Vessel& o) { return o.mmsi == v.mmsi; }),
                                       world.fleet_.end());
                    world.fleet_.push_back(std::move(v));
                }
            }
            world.push(std::move(c));
        }
        if (auto m = r.param("malformed"); !m.empty()) {
            Command c;
            // atoi gives 0 for text that is no number, and the maximum turns that or a negative
            // count into one message.
            c.messages = hostile(m, std::max(1, std::atoi(r.param("count", "1").c_str())));
            world.push(std::move(c));
        }
        if (auto f = r.param("flood"); !f.empty()) {
            Command c;
            const long n = std::atol(f.c_str());
            std::string text;
            {
                std::lock_guard lock(world.mutex);
                // One report computed for time 0 and then copied, so the flood consists of
                // identical frames.
                text = world.fleet_.empty() ? std::string("{}") : position_message(world.fleet_[0], 0);
            }
            // A negative number is raised to 0 and anything above a million is cut to it, which
            // bounds the memory taken.
            c.messages.assign(static_cast<std::size_t>(std::clamp(n, 0L, 1'000'000L)), {text, false});
            world.push(std::move(c));
        }
        if (auto c = r.param("close"); !c.empty()) {
            Command cmd;
            // "frame" ends the sessions with a WebSocket close; any other value drops the TCP
            // connection.
            cmd.kind = c == "frame" ? Command::close_frame : Command::close_abrupt;
            // Reaches the sessions live at this moment; one that subscribes later starts behind
            // this serial and is left alone.
            world.push(std::move(cmd));
        }
        return Response::json(state_json(world, plain_url));
    });
}

}  // namespace fakeworld
