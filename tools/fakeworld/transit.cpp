// The transit agencies' stand-in: for every agency a synthetic GTFS network zipped on each of its
// archive paths, and every vehicle feed as GTFS-realtime bodies whose buses move along the
// network's shapes and whose subway trains report only stops (stopped at, then in transit to the
// next). Keyed services answer 401 unless the key comes where the agency puts it. Everything is a
// function of the clock.
//
// /control/transit?tag=T&answer=A sets one feed's answer (T a feed tag, "*" for every feed) or the
// archives' answer of an agency (T its id; with &archive=PATH only the archive at that path):
//   feeds:    404 500 204 garbage slow (20 s) slow180 (190 s) redirect ms future, and one body per
//             decoder error: bad-tag bad-wire-type long-varint underflow end-group deep wrong-type
//             bad-utf8 length-exceeded
//   archives: 404 500 slow180 oversize (a body past 512 MiB) zipbomb (a member that inflates past
//             2 GiB while its header says 1 MiB) notzip redirect
//   ok clears it; ?reset=1 clears every answer and the redirect counts.
// A redirect goes to the same service on 127.0.0.2 (another host, so a client must drop its key
// headers); ?report=1 tells how many requests arrived there and how many of them still carried a
// key (a key header, or a key in the query).
#include <zlib.h>

#include <boost/json.hpp>
#include <zip.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/log.hpp"
#include "gtfs_rt_subset.pb.h"
#include "net/endpoints.hpp"
#include "service.hpp"
#include "transit/agency_table.hpp"

namespace fakeworld {

namespace {

namespace pb = vxtest::gtfsrt;

// A stop of a line, in degrees. The archive lists the id as it stands here, while the subway feeds
// add a direction letter to it.
struct Stop {
    std::string id;
    double lat, lon;
    std::string name;
};
// route_type follows GTFS: 1 is a subway, 3 a bus. A line needs at least two stops and two shape
// points, because feed_body takes positions modulo one less than their number.
struct Line {
    std::string route;
    int route_type;
    std::vector<Stop> stops;
    std::vector<std::pair<double, double>> shape;  // points every ~100 m
};

// The archive is written from the same lines that feed_body moves its vehicles on, so the route
// and trip ids of its vehicles are found in the tables.
struct Network {
    std::vector<Line> lines;
    std::string archive;  // the zip
};

std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Builds the zip in memory: libzip writes into a growing buffer source, which is read back once
// the archive has been closed.
std::string zip_tables(const std::vector<std::pair<std::string, std::string>>& members) {
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &ze);
    zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &ze);
    // zip_close gives up the archive's reference to the source. This extra one keeps the buffer
    // alive for reading and is returned by the zip_source_free at the end.
    zip_source_keep(src);
    for (const auto& [name, text] : members) {
        // libzip reads a member's data when the archive is closed, so it gets a block of its own.
        // The size of at least 1 avoids malloc(0), which may return null for an empty table.
        char* copy = static_cast<char*>(std::malloc(text.size() ? text.size() : 1));
        std::memcpy(copy, text.data(), text.size());
        // The final 1 hands the block to libzip, which frees it, so there is no free here.
        zip_source_t* s = zip_source_buffer(za, copy, text.size(), 1);
        zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    }
    // The archive is written at this point; until then the source holds nothing to read back.
    zip_close(za);
    std::string out;
    zip_source_open(src);
    zip_source_seek(src, 0, SEEK_END);
    // Seeking to the end tells the size. The position must then go back to the start, or the read
    // would begin behind the last byte.
    const zip_int64_t size = zip_source_tell(src);
    zip_source_seek(src, 0, SEEK_SET);
    out.resize(static_cast<std::size_t>(size));
    zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size));
    zip_source_close(src);
    zip_source_free(src);
    zip_error_fini(&ze);
    return out;
}

// Fills the shape with points about 100 m apart. A segment contributes its start but not its end,
// which is the start of the next one, so no stop appears twice; the last stop is added after the
// loop. The line must have at least one stop.
void densify(Line& l) {
    for (std::size_t i = 0; i + 1 < l.stops.size(); ++i) {
        const Stop& a = l.stops[i];
        const Stop& b = l.stops[i + 1];
        // A degree of latitude is about 111,320 m, and a degree of longitude shrinks by the cosine
        // of the latitude.
        const double d = std::hypot((b.lat - a.lat) * 111320, (b.lon - a.lon) * 111320 * std::cos(a.lat * M_PI / 180));
        // Stops 668 m apart give 6 pieces. The minimum of 1 keeps stops closer than 100 m on the
        // shape and avoids a division by zero below.
        const int n = std::max(1, static_cast<int>(d / 100));
        for (int k = 0; k < n; ++k) {
            const double t = static_cast<double>(k) / n;
            // A gentle bend, so that the line is a curve and not the straight chord.
            const double bend = std::sin(t * M_PI) * 0.0008;
            // The bend is zero at k = 0, so the shape still passes through the stops. Halfway it
            // reaches 0.0008 degrees, about 89 m to the north.
            l.shape.emplace_back(a.lat + (b.lat - a.lat) * t + bend, a.lon + (b.lon - a.lon) * t);
        }
    }
    l.shape.emplace_back(l.stops.back().lat, l.stops.back().lon);
}

// MTA lines walk the shipped starter stations (so trains resolve before and after a download).
std::vector<Line> mta_lines() {
    // Makes up to eight lines of up to 14 stations, each going on from its current station to the
    // nearest one not yet used. The result is empty when the file cannot be read or parsed, and
    // make_network then falls back to synthetic lines.
    std::vector<Stop> stations;
    std::ifstream in(std::string(VANTORIX_SEED_DATA_DIR) + "/mta_nyc-stops.json");
    std::stringstream ss;
    ss << in.rdbuf();
    boost::system::error_code ec;
    auto v = boost::json::parse(ss.str(), ec);
    // An entry must have lat, lon and name, because at() and as_string() throw otherwise; the
    // error code covers only the parsing.
    if (!ec && v.is_object())
        for (const auto& m : v.get_object())
            stations.push_back({std::string(m.key()), m.value().at("lat").to_number<double>(),
                                m.value().at("lon").to_number<double>(), std::string(m.value().at("name").as_string())});
    // Sorting by id makes the lines independent of the order in which the file lists the stations.
    std::sort(stations.begin(), stations.end(), [](const Stop& a, const Stop& b) { return a.id < b.id; });
    std::vector<Line> lines;
    std::vector<bool> used(stations.size(), false);
    for (int li = 0; li < 8 && !stations.empty(); ++li) {
        std::size_t cur = (li * stations.size()) / 8;
        while (cur < stations.size() && used[cur]) ++cur;
        // Nothing is free from this start to the end of the list. Later lines would start no
        // earlier, so the loop can stop.
        if (cur >= stations.size()) break;
        Line l{fmt::format("L{}", li), 1, {}, {}};
        for (int k = 0; k < 14; ++k) {
            used[cur] = true;
            l.stops.push_back(stations[cur]);
            double best = 1e9;
            std::size_t next = stations.size();
            for (std::size_t j = 0; j < stations.size(); ++j) {
                if (used[j]) continue;
                // Plain degrees are enough for picking a neighbour, though near New York they rate
                // an east-west gap longer than it is on the ground.
                const double d = std::hypot(stations[j].lat - stations[cur].lat, stations[j].lon - stations[cur].lon);
                if (d < best) best = d, next = j;
            }
            // Ends the line when no station is left or the nearest is over 0.03 degrees away,
            // about 3.3 km north to south, so that a train does not leap across the city.
            if (next == stations.size() || best > 0.03) break;
            cur = next;
        }
        // A single station makes no line, since a train needs a next stop. It stays marked as used
        // all the same.
        if (l.stops.size() >= 2) {
            densify(l);
            lines.push_back(std::move(l));
        }
    }
    return lines;
}

// An id missing from the table gets 0, 0, so its network is still built, around that point.
std::pair<double, double> centre_of(const std::string& id) {
    static const std::map<std::string, std::pair<double, double>> c = {
        {"mta_nyc", {40.75, -73.98}}, {"sf_bay_area", {37.78, -122.41}}, {"cta_chicago", {41.88, -87.63}},
        {"mbta_boston", {42.36, -71.06}}, {"trimet_portland", {45.52, -122.68}}, {"marta_atlanta", {33.75, -84.39}},
        {"rtd_denver", {39.74, -104.99}}, {"ttc_toronto", {43.65, -79.38}}, {"calgary_transit", {51.05, -114.07}},
        {"translink_van", {49.28, -123.12}}, {"hsl_helsinki", {60.17, 24.94}}, {"kcm_seattle", {47.61, -122.33}},
        {"sound_transit", {47.45, -122.30}}, {"metro_twincities", {44.98, -93.27}}, {"dart_dallas", {32.78, -96.80}},
        {"halifax_hrm", {44.65, -63.58}}, {"septa_philly", {39.95, -75.16}}, {"capmetro_austin", {30.27, -97.74}},
        {"via_sanantonio", {29.42, -98.49}}, {"translink_seq", {-27.47, 153.03}}, {"entur_norway", {59.91, 10.75}},
        {"bkk_budapest", {47.50, 19.04}}, {"nta_dublin", {53.35, -6.26}}, {"pid_prague", {50.08, 14.44}},
        {"tfnsw_sydney", {-33.87, 151.21}}};
    auto it = c.find(id);
    return it == c.end() ? std::pair{0.0, 0.0} : it->second;
}

std::vector<Line> synthetic_lines(const std::string& id) {
    const auto [clat, clon] = centre_of(id);
    std::vector<Line> lines;
    for (int li = 0; li < 6; ++li) {
        // Steps of 30 degrees from 0 to 150. Half a turn is enough, because k runs from negative
        // to positive and a line extends to both sides of the centre.
        const double ang = li * M_PI / 6;
        Line l{fmt::format("{}-R{}", id, li), li < 2 ? 1 : 3, {}, {}};
        for (int k = -8; k <= 8; ++k) {
            const double d = k * 0.006;
            // Dividing by the cosine widens the longitude offset so that directions and gaps hold
            // on the ground; at Helsinki's latitude it roughly doubles. The comma in the stop's
            // name makes stops.txt use quoted fields.
            l.stops.push_back({fmt::format("{}-S{}_{}", id, li, k + 8), clat + d * std::cos(ang),
                               clon + d * std::sin(ang) / std::cos(clat * M_PI / 180),
                               fmt::format("Stop {}, line {}", k + 8, li)});
        }
        densify(l);
        lines.push_back(std::move(l));
    }
    return lines;
}

// Gathers the lines first and then writes the four tables from them. The awkward form has CRLF
// line ends and a byte order mark in front of stops.txt, the kind of file a reader must also
// accept.
Network make_network(const std::string& id, bool awkward) {
    Network n;
    if (id == "mta_nyc") {
        // The subway on the starter stations, and bus routes of their own.
        n.lines = mta_lines();
        // The bus lines are added only when there are subway lines. Otherwise the fallback below
        // brings both kinds, and adding them here as well would keep it from running.
        if (!n.lines.empty())
            for (Line& l : synthetic_lines(id))
                if (l.route_type == 3) n.lines.push_back(std::move(l));
    }
    if (n.lines.empty()) n.lines = synthetic_lines(id);  // also when the starter stations cannot be read
    const std::string eol = awkward ? "\r\n" : "\n";
    std::string stops = std::string(awkward ? "\xEF\xBB\xBF" : "") + "stop_id,stop_name,stop_lat,stop_lon" + eol;
    std::string shapes = "shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence" + eol;
    std::string trips = "route_id,service_id,trip_id,shape_id" + eol;
    std::string routes = "route_id,route_type" + eol;  // no agency_id: a missing column is fine
    for (const Line& l : n.lines) {
        for (const Stop& s : l.stops) stops += fmt::format("{},{},{:.6f},{:.6f}{}", s.id, csv_field(s.name), s.lat, s.lon, eol);
        // shape_pt_sequence counts from 1. Six decimals are about 0.1 m.
        for (std::size_t i = 0; i < l.shape.size(); ++i)
            shapes += fmt::format("SH-{},{:.6f},{:.6f},{}{}", l.route, l.shape[i].first, l.shape[i].second, i + 1, eol);
        // Three trips per line, T0 to T2, all on the line's one shape. feed_body uses the same
        // names with j % 3, so keep the two in step.
        for (int t = 0; t < 3; ++t) trips += fmt::format("{},WK,{}-T{},SH-{}{}", l.route, l.route, t, l.route, eol);
        routes += fmt::format("{},{}{}", l.route, l.route_type, eol);
    }
    n.archive = zip_tables({{"stops.txt", stops}, {"shapes.txt", shapes}, {"trips.txt", trips}, {"routes.txt", routes}});
    return n;
}

// What feed_body needs to know about a feed. The index shifts the choice of lines, so that two
// feeds of one agency do not start on the same line when there are several.
struct FeedInfo {
    vx::transit::VehicleFeed feed;
    int index = 0;  // of the feed within its agency
    std::string key_param;  // the query parameter holding the key, if any
};

// Shared by the request handlers. The mutex guards the maps, the counters and the bomb; vehicles
// and elsewhere are set in mount_transit and read without it, so changing them later would need
// more locking.
struct State {
    std::mutex mutex;
    std::map<std::string, Network> networks;  // agency id -> network
    std::map<std::string, std::string> answers;  // tag, agency id or "agency|path" -> forced answer
    std::size_t vehicles = 30;
    std::string elsewhere;  // "http://127.0.0.2:<port>"
    std::uint64_t redirected = 0;
    std::uint64_t key_followed = 0;
    std::string bomb;  // made on first use
};
State& state() {
    static State s;
    return s;
}

// Builds a network on first use, with the lock held so that two requests do not build it twice.
// The returned reference stays valid after unlocking, because map nodes do not move and networks
// are not erased. A caller must not hold the mutex, which is not recursive.
Network& network_of(const std::string& id) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.networks.find(id);
    if (it == s.networks.end()) it = s.networks.emplace(id, make_network(id, id == "hsl_helsinki")).first;
    return it->second;
}

// stamp: the reports' time (now, or a mended-to-be form of it).
std::string feed_body(const FeedInfo& fi, std::int64_t now, std::uint64_t stamp) {
    Network& n = network_of(fi.feed.agencyId);
    pb::FeedMessage m;
    m.mutable_header()->set_gtfs_realtime_version("2.0");
    // The stamp sets the reported times alone. Positions come from now, so the ms and future
    // answers leave the movement as it is.
    m.mutable_header()->set_timestamp(stamp);
    const bool subway = fi.feed.mode == "subway";
    const std::size_t count = state().vehicles;
    // A feed runs on the lines of its mode (route type up to 2 for trains, 3 for buses), so that
    // the route types of a downloaded network agree with it.
    std::vector<const Line*> lines;
    for (const Line& l : n.lines)
        if ((l.route_type <= 2) == subway) lines.push_back(&l);
    // When the network has no line of the feed's mode, all lines serve, so the modulo below does
    // not divide by zero.
    if (lines.empty())
        for (const Line& l : n.lines) lines.push_back(&l);
    for (std::size_t j = 0; j < count; ++j) {
        // Deals the vehicles out in turn: 30 buses of feed 0 on four lines make 8, 8, 7 and 7.
        // Feed 1 begins with the second line.
        const Line& l = *lines[(fi.index + j) % lines.size()];
        pb::FeedEntity* e = m.add_entity();
        e->set_id(fmt::format("e{}", j));
        pb::VehiclePosition* vp = e->mutable_vehicle();
        vp->mutable_trip()->set_route_id(l.route);
        vp->mutable_trip()->set_trip_id(fmt::format("{}-T{}", l.route, j % 3));
        vp->mutable_vehicle()->set_id(fmt::format("{}{}", fi.feed.tag, j));
        vp->set_timestamp(stamp);
        if (subway) {
            // Two cycles per stop: stopped at it, then in transit to the next.
            const std::int64_t phase = now / 30 + static_cast<std::int64_t>(j) * 3;
            // With 17 stops, vehicle 2 at now = 3000 has phase 106, so it is stopped at stop 5.
            // Thirty seconds later phase 107 has it moving to stop 6, and phase 108 stops it
            // there. The modulo of one less than the number of stops keeps k + 1 in range, so the
            // last stop is only ever a destination.
            const std::size_t k = static_cast<std::size_t>(phase / 2) % (l.stops.size() - 1);
            const bool moving = phase % 2 == 1;
            const Stop& s = l.stops[moving ? k + 1 : k];
            // Even vehicles get S and odd ones N, so the id sent is not the id that stops.txt
            // lists but that id with a letter added.
            vp->set_stop_id(s.id + (j % 2 ? "N" : "S"));
            // In GTFS-realtime 1 means stopped at and 2 in transit to.
            vp->set_current_status(moving ? 2 : 1);
        } else {
            const double speed = 6.0;  // m/s, one shape point (~100 m) every ~17 s
            // The whole part of pos is a shape point and the fraction the way to the next.
            // Vehicles start seven points apart. On a shape of 97 points vehicle 5 is at 60 + 35 =
            // 95 when now is 1000; 17 s later 96.02 wraps to 0.02 and it is back at the start. The
            // modulo of size - 1 keeps i + 1 a valid index.
            const double pos = std::fmod(static_cast<double>(now) * speed / 100.0 + j * 7.0, l.shape.size() - 1.0);
            const std::size_t i = static_cast<std::size_t>(pos);
            const double t = pos - i;
            const auto& a = l.shape[i];
            const auto& b = l.shape[i + 1];
            vp->mutable_position()->set_latitude(static_cast<float>(a.first + (b.first - a.first) * t));
            vp->mutable_position()->set_longitude(static_cast<float>(a.second + (b.second - a.second) * t));
            // East before north in atan2 gives a bearing clockwise from north. Adding 360 before
            // the fmod removes negative angles: due west is -90 and becomes 270.
            vp->mutable_position()->set_bearing(static_cast<float>(
                std::fmod(std::atan2((b.second - a.second) * std::cos(a.first * M_PI / 180), b.first - a.first) * 180 / M_PI + 360, 360)));
            vp->mutable_position()->set_speed(static_cast<float>(speed));
        }
    }
    // A trip update and a repeated vehicle, as real feeds carry.
    m.add_entity()->set_id("trip-update-1");
    m.mutable_entity(m.entity_size() - 1)->mutable_trip_update()->mutable_trip()->set_trip_id("tu");
    // Repeats entity e0 with the same ids, so a client has to count that vehicle once. With 30
    // vehicles the message holds 32 entities.
    if (count > 0) *m.add_entity() = m.entity(0);
    return m.SerializeAsString();
}

// A body for each of the decoder's refusals.
std::optional<std::string> decoder_error_body(const std::string& answer) {
    using namespace std::string_literals;
    // The s suffix keeps zero bytes inside the strings, where a plain literal would end at the
    // first one. Literals such as "\x05" "ab" are split because a hex escape would otherwise take
    // the letters after it as further digits.
    static const std::map<std::string, std::string> bodies = {
        // A varint of an unknown field (9) cut short, and one of eleven bytes.
        {"garbage", "\x48\x80\x80"s},
        {"bad-tag", "\x00\x01"s},
        {"bad-wire-type", "\x4e"s},
        {"long-varint", "\x48"s + std::string(10, '\x80') + "\x00"s},
        {"underflow", "\x4a\x05" "ab"s},
        {"end-group", "\x4c"s},
        {"deep", std::string(101, '\x4b')},
        // An entity's vehicle whose position comes as a 32-bit field.
        {"wrong-type", "\x12\x07\x22\x05\x15" "1234"s},
        {"bad-utf8", "\x12\x03\x0a\x01\xff"s},
        {"length-exceeded", "\x12\x03\x0a\x03" "abc"s},
    };
    auto it = bodies.find(answer);
    // Answers that are not decoder errors, such as ms or slow, give nothing here, and the caller
    // goes on to the ordinary body.
    if (it == bodies.end()) return std::nullopt;
    return it->second;
}

// Zip fields are little-endian, so the low byte goes first. put32 writes the low half first for
// the same reason: 0x04034b50 comes out as 50 4b 03 04.
void put16(std::string& o, unsigned v) { o += static_cast<char>(v & 0xff), o += static_cast<char>((v >> 8) & 0xff); }
void put32(std::string& o, std::uint32_t v) { put16(o, v & 0xffff), put16(o, v >> 16); }

// An archive whose stops.txt inflates to 2 GiB + 1 MiB of one repeated stop line while its
// headers say 1 MiB (the real size would be refused unread); it holds no other table.
std::string zip_bomb() {
    // 2,148,532,224 bytes. They are fed to deflate in pieces of 1 MiB, so that only the far
    // smaller compressed form is ever held whole.
    const std::uint64_t real = (2ull << 30) + (1u << 20);
    const std::string line = "stop_id,stop_name,stop_lat,stop_lon\n";
    std::string chunk;
    while (chunk.size() < (1u << 20)) chunk += "B1,Bomb,47.5,19.0\n";
    chunk.resize(1u << 20);
    z_stream z{};
    // Negative window bits give a raw deflate stream without the zlib header, which is what a zip
    // member holds.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string data;
    std::vector<unsigned char> out(1 << 16);
    uLong crc = crc32(0, nullptr, 0);
    std::uint64_t fed = 0;
    // Compresses one piece and drains the output into data. A full output buffer means that more
    // may be waiting, so the loop runs until deflate leaves room in it. The checksum and fed count
    // the uncompressed bytes.
    auto pump = [&](const std::string& in, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            data.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size()));
        fed += in.size();
    };
    pump(line, Z_NO_FLUSH);
    while (fed + chunk.size() < real) pump(chunk, Z_NO_FLUSH);
    // The loop above leaves 1 MiB less the 36 bytes of the header line, so the total comes to
    // exactly real. Z_FINISH ends the stream and must come with the last piece.
    pump(chunk.substr(0, real - fed), Z_FINISH);
    deflateEnd(&z);
    // This figure goes into the uncompressed size of both headers, while the checksum and the
    // compressed size are the true ones.
    const std::uint32_t told = 1u << 20;
    std::string zip;
    const std::string name = "stops.txt";
    // The local and the central header share their middle part; the central one adds a version in
    // front and five fields before the name. Both hold the checksum and the compressed size, so
    // the data must be complete before the first call.
    auto header = [&](bool central) {
        put32(zip, central ? 0x02014b50 : 0x04034b50);
        if (central) put16(zip, 20);
        // Version needed, flags, method 8 for deflate, and a fixed time and date, so the archive
        // does not depend on the clock.
        put16(zip, 20), put16(zip, 0), put16(zip, 8), put16(zip, 0), put16(zip, 0x21);
        put32(zip, static_cast<std::uint32_t>(crc)), put32(zip, static_cast<std::uint32_t>(data.size())), put32(zip, told);
        put16(zip, static_cast<unsigned>(name.size())), put16(zip, 0);
        // The last zero is the offset of the local header, which holds because the archive has one
        // member and it starts at byte 0.
        if (central) put16(zip, 0), put16(zip, 0), put16(zip, 0), put32(zip, 0), put32(zip, 0);
        zip += name;
    };
    header(false);
    zip += data;
    // The end record needs where the central directory starts and how long it is, so the size is
    // noted before and after writing it.
    const auto central_at = static_cast<std::uint32_t>(zip.size());
    header(true);
    const auto central_size = static_cast<std::uint32_t>(zip.size() - central_at);
    // The end record: one entry on this disk and one in total, then size, offset and an empty
    // comment.
    put32(zip, 0x06054b50), put16(zip, 0), put16(zip, 0), put16(zip, 1), put16(zip, 1);
    put32(zip, central_size), put32(zip, central_at), put16(zip, 0);
    return zip;
}

// Reduces a template and a request to one comparable form. The query comes from a sorted map, so
// its order in the URL does not matter, and the key and "format" are left out, so their values do
// not either. Path /a%2Fb with agency=1 and format=x gives "service|/a/b&agency=1".
std::string path_key(std::string service, const std::string& path, const std::map<std::string, std::string>& query,
                     const std::string& key_param) {
    std::string p = path;
    for (std::size_t at; (at = p.find("%2F")) != std::string::npos;) p.replace(at, 3, "/");
    service += '|';
    service += p;
    for (const auto& [k, v] : query)
        if (k != key_param && k != "format") service += "&" + k + "=" + v;
    return service;
}

// Splits a template URL into service, path and query by the built-in endpoint it starts with.
bool split_template(const std::string& url, std::string& service, std::string& path,
                    std::map<std::string, std::string>& query, std::string& key_param) {
    // Length of the longest endpoint URL that fits so far. When one endpoint's URL extends
    // another's, the longer one must win, or its path would be filed under the wrong service.
    std::size_t best = 0;
    for (const auto& e : vx::net::builtin_endpoints()) {
        const std::string base(e.url);
        // The match has to end at the end of the URL, a slash or a question mark, so that a base
        // ending in /api does not claim /apiary.
        if (e.service.substr(0, 8) == "transit_" && url.starts_with(base) && base.size() > best &&
            (url.size() == base.size() || url[base.size()] == '/' || url[base.size()] == '?')) {
            best = base.size();
            service = std::string(e.service);
        }
    }
    // No endpoint fits. The outputs are untouched and mount_transit leaves the URL out.
    if (!best) return false;
    std::string rest = url.substr(best);
    const auto q = rest.find('?');
    path = rest.substr(0, q);
    if (q != std::string::npos) {
        std::string qs = rest.substr(q + 1);
        std::size_t pos = 0;
        while (pos <= qs.size()) {
            const auto amp = qs.find('&', pos);
            const std::string pair = qs.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
            const auto eq = pair.find('=');
            const std::string k = pair.substr(0, eq), v = eq == std::string::npos ? "" : pair.substr(eq + 1);
            // The parameter whose value is the {KEY} placeholder gives its name to key_param and
            // stays out of the query. A pair without an equals sign counts as an empty value.
            if (v == "{KEY}") key_param = k;
            else query[k] = v;
            if (amp == std::string::npos) break;
            pos = amp + 1;
        }
    }
    return true;
}

// Looks for the key where the agency takes it: a header for two of them, else the query parameter.
// It tests for presence and does not compare the value. Without a key parameter there is nothing
// to miss and the answer is true.
bool key_present(const Request& r, const std::string& agency_id, const std::string& key_param) {
    if (agency_id == "nta_dublin") {
        auto it = r.headers.find("x-api-key");
        return it != r.headers.end() && !it->second.empty();
    }
    if (agency_id == "tfnsw_sydney") {
        auto it = r.headers.find("authorization");
        // Seven is the length of "apikey " with its space, so at least one character must follow.
        return it != r.headers.end() && it->second.starts_with("apikey ") && it->second.size() > 7;
    }
    if (key_param.empty()) return true;
    return !r.param(key_param).empty();
}

}  // namespace

// Turns the agency table into a map from path_key to target, mounts one route per service, adds
// the control route and starts the second server for redirects. The map is not changed once the
// routes are in use, so the handlers read it without a lock.
void mount_transit(Server& server, Endpoints& endpoints, std::size_t vehicles) {
    state().vehicles = vehicles;
    struct Target {
        std::string agency_id;
        bool archive;
        FeedInfo feed;
        std::string key_param;
    };
    // Shared ownership, because the handlers of both servers go on using the map after this
    // function has returned.
    auto targets = std::make_shared<std::map<std::string, Target>>();
    std::set<std::string> services;
    for (const auto& a : vx::transit::transit_agency_table()) {
        for (const auto& url : a.staticUrls) {
            std::string service, path, key_param;
            std::map<std::string, std::string> query;
            if (!split_template(url, service, path, query, key_param)) continue;
            services.insert(service);
            (*targets)[path_key(service, path, query, key_param)] = {a.id, true, {}, key_param};
        }
        // Runs on through both lists, so open and keyed feeds of an agency get different indexes.
        // A feed whose URL cannot be split uses none up.
        int index = 0;
        for (const auto* list : {&a.realtimeFeeds, &a.keyedFeeds}) {
            const bool keyed = list == &a.keyedFeeds;
            for (const auto& f : *list) {
                std::string service, path, key_param;
                std::map<std::string, std::string> query;
                if (!split_template(f.url, service, path, query, key_param)) continue;
                services.insert(service);
                Target t{a.id, false, {f, index++, key_param}, key_param};
                if (keyed && key_param.empty() && a.id != "nta_dublin" && a.id != "tfnsw_sydney") t.key_param = "";
                (*targets)[path_key(service, path, query, key_param)] = t;
            }
        }
    }
    for (const std::string& service : services) {
        const std::string prefix = "/transit/" + service;
        endpoints[service] = prefix;
        server.route(prefix, [targets, service](const Request& r) {
            std::string key_param;
            // Look the request up with each candidate key parameter removed.
            const Target* t = nullptr;
            for (const auto& [k, cand] : *targets) {
                // The bar ends the service name, so a service whose name begins another's does not
                // match the other's targets.
                if (!k.starts_with(service + "|")) continue;
                if (path_key(service, r.path, r.query, cand.key_param) == k) {
                    t = &cand;
                    break;
                }
            }
            if (!t) return Response::text(404, "no such transit path");
            const bool keyed = t->archive ? !t->key_param.empty() || t->agency_id == "nta_dublin" || t->agency_id == "tfnsw_sydney"
                                           : std::any_of(vx::transit::find_transit_agency(t->agency_id)->keyedFeeds.begin(),
                                                         vx::transit::find_transit_agency(t->agency_id)->keyedFeeds.end(),
                                                         [&](const auto& f) { return f.tag == t->feed.feed.tag; });
            // The key is checked before any forced answer, so a keyed request without one gets 401
            // even while 404 or 500 is set.
            if (keyed && !key_present(r, t->agency_id, t->key_param) && !(t->archive && t->key_param.empty() &&
                                                                           t->agency_id != "nta_dublin" && t->agency_id != "tfnsw_sydney"))
                return Response::text(401, "key required");
            std::string forced;
            {
                // Held for the lookup alone: the answers below may sleep for minutes, and
                // network_of takes the same mutex.
                std::lock_guard lock(state().mutex);
                const auto& answers = state().answers;
                auto it = answers.end();
                if (t->archive) {
                    // The narrower entry wins: the one for this path before the agency's, and
                    // below a feed's tag before "*". The "*" entry does not reach archives.
                    it = answers.find(t->agency_id + "|" + r.path);
                    if (it == answers.end()) it = answers.find(t->agency_id);
                } else {
                    it = answers.find(t->feed.feed.tag);
                    if (it == answers.end()) it = answers.find("*");
                }
                if (it != answers.end()) forced = it->second;
            }
            if (forced == "404") return Response::text(404, "not found");
            if (forced == "500") return Response::text(500, "server error");
            if (forced == "redirect") {
                // To the same path on another loopback host, without a key in the query.
                std::string location = state().elsewhere + "/transit/" + service + r.path;
                // A question mark before the first parameter kept and an ampersand before the
                // later ones, whichever position the dropped key had.
                char sep = '?';
                for (const auto& [k, v] : r.query) {
                    if (k == t->key_param) continue;
                    location += sep + k + "=" + v;
                    sep = '&';
                }
                Response res = Response::text(302, "moved");
                res.headers.emplace_back("Location", location);
                return res;
            }
            // The delay comes first and the ordinary body follows, for archives as well as feeds.
            if (forced == "slow") std::this_thread::sleep_for(std::chrono::seconds(20));
            if (forced == "slow180") std::this_thread::sleep_for(std::chrono::seconds(190));
            if (t->archive) {
                if (forced == "notzip") return Response{200, "application/zip", "this is not a zip archive", {}};
                if (forced == "oversize") {
                    Response res{200, "application/zip", "", {}};
                    // 536,870,913 bytes, one past 512 MiB. The stream hands out 512 pieces of 1
                    // MiB and then a single byte, so the body is never in memory as a whole.
                    res.stream_size = (512ull << 20) + 1;
                    // The count is shared so that copies of the callback draw on the same
                    // remainder.
                    auto left = std::make_shared<std::uint64_t>(res.stream_size);
                    res.stream = [left] {
                        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(*left, 1u << 20));
                        *left -= n;
                        return std::string(n, 'Z');
                    };
                    return res;
                }
                if (forced == "zipbomb") {
                    std::string bomb;
                    {
                        // The first request builds the bomb with the lock held, and others that
                        // need the state wait for it. The copy lets the response own its body
                        // after unlocking.
                        std::lock_guard lock(state().mutex);
                        if (state().bomb.empty()) state().bomb = zip_bomb();
                        bomb = state().bomb;
                    }
                    return Response{200, "application/zip", std::move(bomb), {}};
                }
                return Response{200, "application/zip", network_of(t->agency_id).archive, {}};
            }
            if (forced == "204") return Response{204, "application/x-protobuf", "", {}};
            if (auto body = decoder_error_body(forced)) return Response{200, "application/x-protobuf", *body, {}};
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
            std::uint64_t stamp = static_cast<std::uint64_t>(now);
            // A time of 1,000 s is sent as 1,000,250, milliseconds where the format has seconds.
            if (forced == "ms") stamp = stamp * 1000 + 250;
            if (forced == "future") stamp += 3600;
            return Response{200, "application/x-protobuf", feed_body(t->feed, now, stamp), {}};
        });
    }
    server.route("/control/transit", [](const Request& r) {
        std::lock_guard lock(state().mutex);
        State& st = state();
        // Comes before the other switches, so asking for the counts changes nothing, even with
        // reset=1 in the same request.
        if (r.param("report") == "1")
            return Response::json(fmt::format(R"({{"redirected":{},"keyFollowed":{}}})", st.redirected, st.key_followed));
        if (r.param("reset") == "1") {
            st.answers.clear();
            st.redirected = st.key_followed = 0;
            return Response::json(R"({"ok":true})");
        }
        std::string tag = r.param("tag", "*");
        // Gives the "agency|path" form that the archive lookup tries first, so the path must be
        // written as it stands below the service's prefix.
        if (!r.param("archive").empty()) tag += "|" + r.param("archive");
        const std::string answer = r.param("answer", "ok");
        // Clears this exact entry: ok for an agency leaves an answer set for one of its archive
        // paths in place.
        if (answer == "ok") st.answers.erase(tag);
        else st.answers[tag] = answer;
        return Response::json(R"({"ok":true})");
    });

    // The other loopback host a redirect leads to: it answers every transit path as the main one
    // does when all is well, and counts whether a key came along.
    static Server elsewhere(0, "127.0.0.2");
    // Port 0 lets the system choose a free port, so the address can be put together only once the
    // server exists.
    state().elsewhere = "http://127.0.0.2:" + std::to_string(elsewhere.port());
    elsewhere.route("/transit", [targets](const Request& r) {
        // This route covers all services, so the path still begins with the service:
        // /transit_x/feed/a splits into transit_x and /feed/a.
        const auto slash = r.path.find('/', 1);
        const std::string service = r.path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        const std::string path = slash == std::string::npos ? "/" : r.path.substr(slash);
        bool key = r.headers.contains("x-api-key") || r.headers.contains("authorization");
        const Target* t = nullptr;
        // There is no break, because the loop also looks for a key: a parameter that any target of
        // the service uses for its key counts, whichever target the path belongs to.
        for (const auto& [k, cand] : *targets) {
            if (!k.starts_with(service + "|")) continue;
            if (!cand.key_param.empty() && r.query.contains(cand.key_param)) key = true;
            if (path_key(service, path, r.query, cand.key_param) == k) t = &cand;
        }
        {
            std::lock_guard lock(state().mutex);
            // Counted before the path is judged, so a request that ends in 404 is in the report
            // too.
            ++state().redirected;
            if (key) ++state().key_followed;
        }
        if (!t) return Response::text(404, "no such transit path");
        if (t->archive) return Response{200, "application/zip", network_of(t->agency_id).archive, {}};
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        return Response{200, "application/x-protobuf", feed_body(t->feed, now, static_cast<std::uint64_t>(now)), {}};
    });
    // Started last, when its route is in place. The thread is detached and runs as long as the
    // process; the server is static, so it does not end with this function.
    std::thread([] { elsewhere.run(); }).detach();
}

}  // namespace fakeworld
