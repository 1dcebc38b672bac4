// The weather imagery the page fetches itself, deterministic from the clock:
//   /rainviewer/public/weather-maps.json   the radar index: host = this server's radar tile prefix,
//                                          radar.past 12 frames 10 minutes apart, radar.nowcast 3
//   /rainviewer-tiles{path}/256/{z}/{x}/{y}/2/1_1.png
//                                          radar tiles: rain cells that move from frame to frame
//   /gibs/wmts/epsg3857/best/<layer>/default/<date>/GoogleMapsCompatible_Level9/{z}/{y}/{x}.jpg
//                                          the daily mosaic: JPEG tiles, land and sea from the
//                                          basemap stand-in's world outlines, for any date
//   /eumetsat/geoserver/wms?request=GetMap&layers=...&bbox=...&TIME=...
//                                          cloud imagery: PNG cloud bands that move with TIME
//   /foreign-tiles/...                     a tile host the endpoints do not name (counted only)
//
// Control at /control/imagery?... (answers its switches and request counters as JSON):
//   index_status=<n>   the index answers that status
//   index_slow_ms=<n>  the index waits that long first
//   foreign_host=1     the index names /foreign-tiles as its host
//   unsafe_path=1      the newest past frame's path climbs out of the tile tree ("..")
//   nowcast=<n>        the index lists n nowcast frames (3 by default)
//   fail_path=<path>   the tiles of the frame with that path answer 500
//   wms_status=<n>     every GetMap answers that status
//   wms_hang=1         every GetMap is held open until the switch goes off (or 60 s)
//   reset=1            all of the above back to normal, counters to zero
// Every image is sent with "Cache-Control: no-store", so each reload the page makes is counted.
#include <jpeglib.h>
#include <zlib.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "service.hpp"
#include "shell/asset_table.hpp"

namespace fakeworld {
namespace {

// Answers index, tile and map requests with pictures computed from the requested address and time,
// so the same request gives the same image whenever it is made. mount_imagery registers the
// handlers, which share one ImageryControl. The image handlers check the path first, then count
// the request and copy the switches they need under the mutex, and draw only after letting it go.
// Radar tiles and cloud images are painted as RGBA pixels and packed by png(); the mosaic fills
// land outlines into a mask and goes through jpeg(). Only the empty radar tile and the parsed
// outlines are kept between requests.
constexpr double kPi = 3.14159265358979323846;
// Metres per radian in EPSG:3857, so dividing a box coordinate by it gives an angle.
constexpr double kEarth = 6378137.0;
// Edge of every picture in pixels. png() writes 256 into its header as a literal, so the two must
// change together.
constexpr int N = 256;

// Shared by handlers that run on different connection threads, so each field is read and written
// only with the mutex held. A status of 0 means that no status is forced.
struct ImageryControl {
    std::mutex mutex;
    int index_status = 0;
    long index_slow_ms = 0;
    bool foreign_host = false;
    bool unsafe_path = false;
    long nowcast = 3;
    std::string fail_path;
    int wms_status = 0;
    bool wms_hang = false;
    // The index counter goes up before the path is looked at, so unknown paths below /rainviewer
    // count too.
    long index = 0, foreign = 0;
    // One entry for each distinct frame path, tile path, date, TIME or layer text asked for; the
    // maps grow until a reset.
    std::map<std::string, long> frames, tiles, gibs_dates, wms_times, wms_layers;
};

std::int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Error answers go through here as well, so a page from another origin can read the status of a
// refused tile and not just see a failed request.
Response with_headers(Response r) {
    r.headers.emplace_back("Access-Control-Allow-Origin", "*");
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

// ---- images -----------------------------------------------------------------------------------

void chunk(std::string& out, const char* type, const std::string& data) {
    // The length counts the data alone, without the four type letters or the checksum.
    const auto n = static_cast<std::uint32_t>(data.size());
    // PNG numbers are big-endian: a length of 1000 is written as 00 00 03 e8.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xff));
    // The checksum covers type and data but not the length, so these two are joined before crc32
    // runs.
    std::string td = std::string(type, 4) + data;
    out += td;
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size())));
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((crc >> s) & 0xff));
}

// A 256 × 256 RGBA PNG of the pixels given row by row.
std::string png(const std::vector<std::array<unsigned char, 4>>& px) {
    std::string raw;
    raw.reserve(static_cast<std::size_t>(N * (N * 4 + 1)));
    for (int y = 0; y < N; ++y) {
        // Each row starts with its filter type, 0 for unfiltered. A row is thus 1025 bytes and the
        // whole picture 262400 before compression.
        raw.push_back('\0');
        // Reads the whole row through its first pixel, which relies on the four-byte arrays lying
        // next to each other and on px holding N * N of them.
        raw.append(reinterpret_cast<const char*>(px[static_cast<std::size_t>(y * N)].data()), N * 4);
    }
    // The bound is the largest size the result can have, so compress2 cannot run out of room. len
    // goes in as the capacity and comes back as the real size, to which the string is then cut.
    uLongf len = compressBound(static_cast<uLong>(raw.size()));
    std::string z(len, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6);
    z.resize(len);
    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    for (std::uint32_t v : {256u, 256u}) for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<char>((v >> s) & 0xff));
    // Eight bits per channel, RGBA, then three zeros for the standard methods. The explicit length
    // keeps those zeros; without it the string would end after two bytes.
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", "");
    return out;
}

// A 256 × 256 baseline JPEG of the RGB pixels given row by row.
std::string jpeg(const std::vector<unsigned char>& rgb) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The error handler has to be in place before jpeg_create_compress, which may already report
    // through it.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // With a null buffer libjpeg allocates one itself and enlarges it as needed. buf and size hold
    // the final values only after jpeg_finish_compress.
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = N;
    c.image_height = N;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set first; the quality comes after, or the
    // defaults would overwrite it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 80, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        // jpeg_write_scanlines moves next_scanline on, which is what ends the loop. The cast is
        // there because libjpeg's row type is not const, though compression only reads the row.
        auto* row = const_cast<unsigned char*>(rgb.data() + static_cast<std::size_t>(c.next_scanline) * N * 3);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    std::string out(reinterpret_cast<const char*>(buf), size);
    jpeg_destroy_compress(&c);
    // The buffer from jpeg_mem_dest belongs to the caller; jpeg_destroy_compress does not release
    // it.
    std::free(buf);
    return out;
}

// Longitudes and latitudes of a tile's pixel centres (Web Mercator).
std::vector<double> tile_lons(int z, long x) {
    std::vector<double> out(N);
    const double n = std::ldexp(1.0, z);
    // The half puts the sample in the middle of the pixel: for z 1, x 1 and i 0 this is (1 + 0.5 /
    // 256) / 2 * 360 - 180 = 0.3515625.
    for (int i = 0; i < N; ++i) out[i] = (x + (i + 0.5) / N) / n * 360.0 - 180.0;
    return out;
}
// Inverts the Mercator projection for each pixel row. Rows run from north to south, so the first
// value is the northernmost; radar_tile relies on that order.
std::vector<double> tile_lats(int z, long y) {
    std::vector<double> out(N);
    const double n = std::ldexp(1.0, z);
    for (int j = 0; j < N; ++j) out[j] = std::atan(std::sinh(kPi * (1 - 2 * (y + (j + 0.5) / N) / n))) * 180.0 / kPi;
    return out;
}

// ---- radar ------------------------------------------------------------------------------------

struct Cell {
    // All in degrees. The radius is measured in degrees of latitude; longitude differences are
    // scaled by the cosine of the latitude before they are compared with it.
    double lon, lat, radius;
};

// Rain cells at unix time t: forty cells drifting east by 1° per 10 minutes, each wobbling in
// latitude, so that every frame differs from the one before.
std::vector<Cell> rain_cells(std::int64_t t) {
    std::vector<Cell> out;
    // One step is one radar frame of 600 seconds. The fraction is kept, so times between frames
    // work too.
    const double steps = static_cast<double>(t) / 600.0;
    for (int k = 0; k < 40; ++k) {
        // Multiplying by 47 and 29 scatters the cells without a random source. Cell 10 starts at
        // 470 mod 360 - 180 = -70 and at latitude -55 + 290 mod 110 = 15.
        const double lon0 = std::fmod(k * 47.0, 360.0) - 180.0;
        const double lat0 = -55.0 + std::fmod(k * 29.0, 110.0);
        // The 540 is 180 to make the range start at zero plus one full turn. Cell 10 after 10
        // steps: -70 + 10 + 540 = 480, mod 360 is 120, less 180 is -60.
        double lon = std::fmod(lon0 + steps * 1.0 + 540.0, 360.0) - 180.0;
        // fmod keeps the sign of its first argument, so a negative sum would otherwise end up west
        // of -180.
        if (lon < -180) lon += 360;
        // The k in the sine gives each cell its own phase, so they do not bob together. Radii run
        // from 3 to 7 degrees.
        out.push_back({lon, lat0 + 3.0 * std::sin(steps * 0.7 + k), 3.0 + (k % 5)});
    }
    return out;
}

const std::string& empty_tile() {
    // Compressed once, on first use; C++ makes other threads wait for the initialisation of a
    // function's static.
    static const std::string t = png(std::vector<std::array<unsigned char, 4>>(static_cast<std::size_t>(N * N), {0, 0, 0, 0}));
    return t;
}

std::string radar_tile(std::int64_t t, int z, long x, long y) {
    const auto lons = tile_lons(z, x);
    const auto lats = tile_lats(z, y);
    // Only the cells that reach the tile are drawn; a tile without any is the empty one.
    const double n = std::ldexp(1.0, z);
    const double west = x / n * 360.0 - 180.0, east = (x + 1) / n * 360.0 - 180.0;
    // These are the centres of the outer pixel rows, not the tile's edges; the one degree of
    // margin in the latitude test below makes up for the difference.
    const double north = lats.front(), south = lats.back();
    std::vector<Cell> cells;
    for (const Cell& c : rain_cells(t)) {
        if (c.lat - c.radius > north + 1 || c.lat + c.radius < south - 1) continue;
        // Half the cell's width in degrees of longitude, taken at its edge nearest the pole, where
        // it is widest. At latitude 55 with radius 5 that is 5 / cos 60° + 1 = 11. The two limits
        // keep the divisor away from zero.
        const double slack = c.radius / std::max(0.1, std::cos(std::min(85.0, std::fabs(c.lat) + c.radius) * kPi / 180.0)) + 1;
        bool near = false;
        // Tests the cell a full turn either way as well: one at 179 also counts as -181, and so
        // reaches the tiles just east of -180.
        for (double shift : {-360.0, 0.0, 360.0}) near = near || (c.lon + shift + slack >= west && c.lon + shift - slack <= east);
        if (near) cells.push_back(c);
    }
    // Saves the pixel loop and the compression for tiles without rain.
    if (cells.empty()) return empty_tile();
    std::vector<std::array<unsigned char, 4>> px(static_cast<std::size_t>(N * N), {0, 0, 0, 0});
    for (int j = 0; j < N; ++j) {
        const double coslat = std::cos(lats[j] * kPi / 180.0);
        for (int i = 0; i < N; ++i) {
            double best = 0;
            for (const Cell& c : cells) {
                double dlon = std::fabs(lons[i] - c.lon);
                // Takes the shorter way round the globe: 179 and -179 are 358 apart by
                // subtraction, but really 2.
                if (dlon > 180) dlon = 360 - dlon;
                const double d = std::hypot(dlon * coslat, lats[j] - c.lat) / c.radius;
                // Strength is 1 at a cell's centre and 0 at its rim. Where cells overlap the
                // stronger one counts; they are not added up.
                best = std::max(best, 1.0 - d);
            }
            if (best <= 0) continue;
            auto& p = px[static_cast<std::size_t>(j * N + i)];
            // For a radius of 5 degrees this paints red within 1.5 degrees of the centre, yellow
            // out to 3 and green out to the rim.
            if (best > 0.7) p = {230, 40, 40, 220};
            else if (best > 0.4) p = {250, 210, 40, 210};
            else p = {40, 170, 90, 190};
        }
    }
    return png(px);
}

// ---- the daily mosaic -------------------------------------------------------------------------

struct Ring {
    std::vector<std::array<double, 2>> points;  // lon, lat
};
struct Polygon {
    std::vector<Ring> rings;
    // The bounds start inside out so that the first point sets all four. A polygon without points
    // keeps them that way, and mosaic_tile then passes over it.
    double west = 1e9, east = -1e9, south = 1e9, north = -1e9;
};

// The land areas of the world outlines the basemap stand-in serves.
const std::vector<Polygon>& land() {
    // Parsed once, on first use. If the file is absent or is not the expected JSON, the empty list
    // is kept as well, and each mosaic tile is then plain sea for the rest of the run.
    static const std::vector<Polygon> polygons = [] {
        std::vector<Polygon> out;
        auto bytes = vx::shell::asset_bytes("/map/offline/world.json");
        if (!bytes) return out;
        boost::system::error_code ec;
        auto doc = boost::json::parse(*bytes, ec);
        if (ec || !doc.is_object()) return out;
        const auto* features = doc.as_object().if_contains("features");
        if (!features || !features->is_array()) return out;
        for (const auto& f : features->as_array()) {
            const auto* props = f.as_object().if_contains("properties");
            const auto* kind = props && props->is_object() ? props->as_object().if_contains("kind") : nullptr;
            if (!kind || !kind->is_string() || kind->as_string() != "land") continue;
            // From here a land feature is taken to be well-formed GeoJSON, with a geometry that
            // has a type and coordinates; at() throws on a key that is not there.
            const auto& g = f.as_object().at("geometry").as_object();
            // A Polygon's coordinates are a list of rings, a MultiPolygon's a list of such lists,
            // hence the extra loop below.
            const bool multi = g.at("type").as_string() == "MultiPolygon";
            const auto& coords = g.at("coordinates").as_array();
            auto add_polygon = [&](const boost::json::array& poly) {
                Polygon p;
                for (const auto& ring : poly) {
                    Ring r;
                    for (const auto& pt : ring.as_array()) {
                        const auto& a = pt.as_array();
                        // to_number also takes a coordinate written as an integer, such as 10,
                        // which as_double would refuse.
                        const double lon = a[0].to_number<double>(), lat = a[1].to_number<double>();
                        r.points.push_back({lon, lat});
                        p.west = std::min(p.west, lon), p.east = std::max(p.east, lon);
                        p.south = std::min(p.south, lat), p.north = std::max(p.north, lat);
                    }
                    p.rings.push_back(std::move(r));
                }
                out.push_back(std::move(p));
            };
            if (multi) for (const auto& poly : coords) add_polygon(poly.as_array());
            else add_polygon(coords);
        }
        return out;
    }();
    return polygons;
}

// Projects the outlines into this tile's pixel coordinates, fills them into a mask row by row,
// then turns the mask into two flat colours.
std::string mosaic_tile(int z, long x, long y) {
    const double n = std::ldexp(1.0, z);
    const double west = x / n * 360.0 - 180.0, east = (x + 1) / n * 360.0 - 180.0;
    const auto lat_of = [&](double ty) { return std::atan(std::sinh(kPi * (1 - 2 * ty / n))) * 180.0 / kPi; };
    const double north = lat_of(static_cast<double>(y)), south = lat_of(static_cast<double>(y + 1));
    // Points outside the tile give values below 0 or above 256, and these are kept, since edges
    // that cross the tile need them. For z 1 and x 1, longitude 90 is (0.75 * 2 - 1) * 256 = 128.
    const auto px_x = [&](double lon) { return ((lon + 180.0) / 360.0 * n - x) * N; };
    const auto px_y = [&](double lat) {
        // The projection runs to infinity at the poles, so latitudes stop where the square world
        // map ends.
        const double l = std::clamp(lat, -85.0511, 85.0511) * kPi / 180.0;
        return ((1 - std::log(std::tan(l) + 1 / std::cos(l)) / kPi) / 2 * n - y) * N;
    };
    std::vector<unsigned char> mask(static_cast<std::size_t>(N * N), 0);
    std::vector<double> xs;
    for (const Polygon& p : land()) {
        if (p.south > north || p.north < south) continue;
        // An outline that runs past 180 degrees is tried a full turn away too, so its far end
        // appears on the other side of the map.
        for (double shift : {-360.0, 0.0, 360.0}) {
            if (p.west + shift > east || p.east + shift < west) continue;
            // Even-odd fill of the polygon's rings (its holes stay sea), one pixel row at a time.
            std::vector<std::vector<std::array<double, 2>>> rings;
            for (const Ring& r : p.rings) {
                std::vector<std::array<double, 2>> pr;
                for (const auto& pt : r.points) pr.push_back({px_x(pt[0] + shift), px_y(pt[1])});
                rings.push_back(std::move(pr));
            }
            for (int j = 0; j < N; ++j) {
                const double sy = j + 0.5;
                xs.clear();
                for (const auto& r : rings) {
                    // Edges join neighbouring points only, so a ring must repeat its first point
                    // at the end, as GeoJSON rings do.
                    for (std::size_t k = 0; k + 1 < r.size(); ++k) {
                        const auto& a = r[k];
                        const auto& b = r[k + 1];
                        // An edge counts only when exactly one end is at or above the row's centre
                        // line. A corner lying on that line is therefore not counted twice as the
                        // outline passes through, and horizontal edges drop out, so the division
                        // below never has a zero divisor.
                        if ((a[1] <= sy) == (b[1] <= sy)) continue;
                        xs.push_back(a[0] + (sy - a[1]) / (b[1] - a[1]) * (b[0] - a[0]));
                    }
                }
                std::sort(xs.begin(), xs.end());
                // Sorted crossings pair up as entry and exit. Those of a hole fall in between and
                // split the span, which leaves the hole as sea.
                for (std::size_t k = 0; k + 1 < xs.size(); k += 2) {
                    // Only pixels whose centre lies inside the span are set: crossings at 10.2 and
                    // 13.7 give pixels 10 to 13. The limits also cut off whatever lies outside the
                    // tile.
                    const int from = std::max(0, static_cast<int>(std::ceil(xs[k] - 0.5)));
                    const int to = std::min(N - 1, static_cast<int>(std::floor(xs[k + 1] - 0.5)));
                    for (int i = from; i <= to; ++i) mask[static_cast<std::size_t>(j * N + i)] = 1;
                }
            }
        }
    }
    std::vector<unsigned char> rgb(static_cast<std::size_t>(N * N * 3));
    for (int k = 0; k < N * N; ++k) {
        const bool l = mask[static_cast<std::size_t>(k)] != 0;
        rgb[static_cast<std::size_t>(k * 3)] = l ? 86 : 18;
        rgb[static_cast<std::size_t>(k * 3 + 1)] = l ? 122 : 44;
        rgb[static_cast<std::size_t>(k * 3 + 2)] = l ? 58 : 96;
    }
    return jpeg(rgb);
}

// ---- cloud imagery ----------------------------------------------------------------------------

// "2026-12-17T09:00:00.000Z" (milliseconds optional) → unix seconds; -1 when unreadable.
std::int64_t parse_iso(const std::string& t) {
    std::tm tm{};
    // Reading stops after the seconds, so milliseconds and the Z are ignored.
    if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec) != 6) {
        return -1;
    }
    // tm counts years from 1900 and months from 0: December 2026 is 126 and 11.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm reads the fields as UTC; mktime would shift the clouds by the machine's time zone.
    return static_cast<std::int64_t>(timegm(&tm));
}

// Cloud bands for the EPSG:3857 box: the infrared layer is white where bands of cloud lie, the
// natural-colour layer a paler, thinner pattern; both drift east 4° per hour of TIME.
std::string cloud_image(const std::string& layer, double minx, double miny, double maxx, double maxy, std::int64_t t) {
    // A layer whose name lacks "natural" gets the infrared look, unknown names included.
    const bool natural = layer.find("natural") != std::string::npos;
    const double hours = static_cast<double>(t) / 3600.0;
    std::vector<std::array<unsigned char, 4>> px(static_cast<std::size_t>(N * N), {0, 0, 0, 0});
    for (int j = 0; j < N; ++j) {
        // Row 0 is the top of the picture, so y is counted down from maxy.
        const double my = maxy - (j + 0.5) / N * (maxy - miny);
        const double lat = std::atan(std::sinh(my / kEarth)) * 180.0 / kPi;
        for (int i = 0; i < N; ++i) {
            const double mx = minx + (i + 0.5) / N * (maxx - minx);
            // Subtracting the drift moves the pattern east: what lay at longitude 10 lies at 14 an
            // hour later. The waves below repeat every 180 and 120 degrees, so the picture joins
            // up at the date line without wrapping.
            const double lon = mx / kEarth * 180.0 / kPi - hours * 4.0;
            const double band = std::sin(lat * 0.12 + 1.5 * std::sin(lon * kPi / 90.0)) * std::cos(lon * kPi / 60.0 + lat * 0.05);
            const double v = natural ? band - 0.45 : band - 0.2;
            if (v <= 0) continue;
            // Opacity grows with the strength: v of 0.1 gives 110, and from 0.5 on it stays at
            // 230. Without the limit the value could pass 255 and no longer fit the byte.
            const auto a = static_cast<unsigned char>(std::min(230.0, 80 + v * 300));
            px[static_cast<std::size_t>(j * N + i)] = natural ? std::array<unsigned char, 4>{235, 240, 250, a}
                                                             : std::array<unsigned char, 4>{250, 250, 250, a};
        }
    }
    return png(px);
}

// "/a/b/c" → {"a", "b", "c"}
std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < path.size()) {
        // Slashes are skipped one by one, so repeated or trailing ones give no empty parts:
        // "/a//b/" becomes "a" and "b".
        if (path[at] == '/') {
            ++at;
            continue;
        }
        const auto end = path.find('/', at);
        out.push_back(path.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end;
    }
    return out;
}

// Refuses signs, so tile numbers that pass are not negative and callers check only the upper
// limit. Up to eleven digits are let through, which leaves room for time stamps.
bool all_digits(const std::string& s) {
    return !s.empty() && s.size() < 12 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void mount_imagery(Server& server, Endpoints& endpoints) {
    // Each handler holds its own shared pointer, so the switches outlive this function.
    auto control = std::make_shared<ImageryControl>();
    // Built once here, so the server must already know its port when this is called.
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string tiles_base = base + "/rainviewer-tiles";

    server.route("/rainviewer", [control, base, tiles_base](const Request& req) {
        long slow;
        int status;
        bool foreign, unsafe;
        long nowcast;
        {
            // The switches are copied and the lock released before the wait, so a slow index does
            // not hold up tiles or the control address.
            std::lock_guard lock(control->mutex);
            ++control->index;
            slow = control->index_slow_ms, status = control->index_status;
            foreign = control->foreign_host, unsafe = control->unsafe_path, nowcast = control->nowcast;
        }
        if (slow > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow));
        if (status) return with_headers(Response::text(status, "unavailable\n"));
        if (req.path != "/public/weather-maps.json") return with_headers(Response::text(404, "not found\n"));
        // Rounds down to a full ten minutes: 1234 becomes 1200. The frame list thus stays the same
        // until the next one is due.
        const std::int64_t last = now_s() / 600 * 600;
        boost::json::array past, cast;
        // Oldest first: k 11 is 6600 seconds before the newest frame, k 0 the newest itself.
        for (int k = 11; k >= 0; --k) {
            const std::int64_t t = last - k * 600;
            std::string path = fmt::format("/v2/radar/{}", t);
            if (unsafe && k == 0) path = "/v2/radar/../../control/imagery";
            past.push_back(boost::json::object{{"time", t}, {"path", path}});
        }
        for (long k = 1; k <= nowcast; ++k) {
            const std::int64_t t = last + k * 600;
            cast.push_back(boost::json::object{{"time", t}, {"path", fmt::format("/v2/radar/nowcast_{}", t)}});
        }
        boost::json::object o{{"version", "2.0"},
                              {"generated", now_s()},
                              {"host", foreign ? base + "/foreign-tiles" : tiles_base},
                              {"radar", boost::json::object{{"past", std::move(past)}, {"nowcast", std::move(cast)}}},
                              {"satellite", boost::json::object{{"infrared", boost::json::array{}}}}};
        return with_headers(Response::json(vx::json::to_text(o)));
    });
    endpoints["rainviewer"] = "/rainviewer";

    // {path}/256/{z}/{x}/{y}/2/1_1.png, path "/v2/radar/<time>" or "/v2/radar/nowcast_<time>".
    server.route("/rainviewer-tiles", [control](const Request& req) {
        // "/v2/radar/1200/256/3/4/2/2/1_1.png" splits into the frame "/v2/radar/1200" and the
        // parts 3, 4, 2, 2 and 1_1.png.
        const auto at = req.path.find("/256/");
        if (at == std::string::npos) return with_headers(Response::text(404, "not a tile\n"));
        const std::string frame = req.path.substr(0, at);
        const auto rest = segments(req.path.substr(at + 5));
        const auto frame_parts = segments(frame);
        std::string stamp = frame_parts.empty() ? std::string() : frame_parts.back();
        // With the prefix gone, a nowcast frame shows the same rain as the past frame that later
        // carries its time.
        if (stamp.rfind("nowcast_", 0) == 0) stamp = stamp.substr(8);
        if (rest.size() != 5 || rest[3] != "2" || rest[4] != "1_1.png" || !all_digits(rest[0]) || !all_digits(rest[1]) ||
            !all_digits(rest[2]) || !all_digits(stamp)) {
            return with_headers(Response::text(404, "not a tile\n"));
        }
        bool fail;
        {
            std::lock_guard lock(control->mutex);
            // Counted before the failure switch and the range check, so tiles answered with 500 or
            // as outside the world are in the counters too.
            ++control->frames[frame];
            ++control->tiles[req.path];
            fail = !control->fail_path.empty() && frame == control->fail_path;
        }
        if (fail) return with_headers(Response::text(500, "tile failed\n"));
        const int z = std::atoi(rest[0].c_str());
        const long x = std::atol(rest[1].c_str()), y = std::atol(rest[2].c_str());
        // Zoom z has 2^z tiles each way, so at z 3 the highest number is 7. Testing z first keeps
        // the shift small.
        if (z > 12 || x >= (1L << z) || y >= (1L << z)) return with_headers(Response::text(404, "outside the world\n"));
        return with_headers(Response{200, "image/png", radar_tile(std::atoll(stamp.c_str()), z, x, y), {}});
    });
    endpoints["rainviewer_tiles"] = "/rainviewer-tiles";

    server.route("/foreign-tiles", [control](const Request&) {
        std::lock_guard lock(control->mutex);
        ++control->foreign;
        return with_headers(Response::text(404, "a host the page must not use\n"));
    });

    // /wmts/epsg3857/best/<layer>/default/<date>/GoogleMapsCompatible_Level9/{z}/{y}/{x}.jpg
    server.route("/gibs", [control](const Request& req) {
        const auto s = segments(req.path);
        // The date, s[5], is checked only for its length; it is a key for the counter and does not
        // affect the picture.
        if (s.size() != 10 || s[0] != "wmts" || s[1] != "epsg3857" || s[2] != "best" || s[4] != "default" ||
            s[6] != "GoogleMapsCompatible_Level9" || !s[9].ends_with(".jpg")) {
            return with_headers(Response::text(404, "not a tile\n"));
        }
        const std::string xs = s[9].substr(0, s[9].size() - 4);
        if (!all_digits(s[7]) || !all_digits(s[8]) || !all_digits(xs) || s[5].size() != 10) {
            return with_headers(Response::text(404, "not a tile\n"));
        }
        const int z = std::atoi(s[7].c_str());
        // The row comes before the column in this path, the other way round from the radar tiles.
        const long y = std::atol(s[8].c_str()), x = std::atol(xs.c_str());
        if (z > 9 || x >= (1L << z) || y >= (1L << z)) return with_headers(Response::text(404, "outside the world\n"));
        {
            std::lock_guard lock(control->mutex);
            ++control->gibs_dates[s[5]];
        }
        return with_headers(Response{200, "image/jpeg", mosaic_tile(z, x, y), {}});
    });
    endpoints["nasa_gibs"] = "/gibs";

    server.route("/eumetsat", [control](const Request& req) {
        if (req.path != "/geoserver/wms" || req.param("request") != "GetMap") return with_headers(Response::text(404, "not found\n"));
        const std::string layer = req.param("layers"), time = req.param("TIME");
        int status;
        {
            std::lock_guard lock(control->mutex);
            ++control->wms_times[time];
            ++control->wms_layers[layer];
            // Copied before the hold below, so changing wms_status or resetting does not alter the
            // status of a request already held.
            status = control->wms_status;
        }
        // At most 600 waits of 100 ms, which makes the 60 s. The lock is taken anew for each look
        // and released before sleeping, or the control request could never switch the hold off.
        for (int waited = 0; waited < 600; ++waited) {
            {
                std::lock_guard lock(control->mutex);
                if (!control->wms_hang) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (status) return with_headers(Response::text(status, "wms failed\n"));
        double box[4];
        const std::string bbox = req.param("bbox");
        const std::int64_t t = parse_iso(time);
        // The order is minx, miny, maxx, maxy. The time test catches unreadable text as well as
        // times before 1970.
        if (std::sscanf(bbox.c_str(), "%lf,%lf,%lf,%lf", &box[0], &box[1], &box[2], &box[3]) != 4 || t < 0) {
            return with_headers(Response::text(400, "bad bbox or TIME\n"));
        }
        return with_headers(Response{200, "image/png", cloud_image(layer, box[0], box[1], box[2], box[3], t), {}});
    });
    endpoints["eumetsat_view"] = "/eumetsat";

    server.route("/control/imagery", [control](const Request& req) {
        std::lock_guard lock(control->mutex);
        // The reset runs before the other parameters are read, so "reset=1&nowcast=5" gives normal
        // settings with five nowcast frames.
        if (req.param("reset") == "1") {
            control->index_status = 0, control->index_slow_ms = 0, control->foreign_host = false, control->unsafe_path = false;
            control->nowcast = 3, control->fail_path.clear(), control->wms_status = 0, control->wms_hang = false;
            control->index = 0, control->foreign = 0;
            control->frames.clear(), control->tiles.clear(), control->gibs_dates.clear();
            control->wms_times.clear(), control->wms_layers.clear();
        }
        auto number = [&](const char* key, auto& field) {
            // A parameter that is absent leaves its field alone. Text that is not a number reads
            // as 0, which turns the switch off.
            if (auto it = req.query.find(key); it != req.query.end()) field = static_cast<std::decay_t<decltype(field)>>(std::atol(it->second.c_str()));
        };
        auto flag = [&](const char* key, bool& field) {
            if (auto it = req.query.find(key); it != req.query.end()) field = it->second == "1";
        };
        number("index_status", control->index_status);
        number("index_slow_ms", control->index_slow_ms);
        number("wms_status", control->wms_status);
        flag("foreign_host", control->foreign_host);
        flag("unsafe_path", control->unsafe_path);
        flag("wms_hang", control->wms_hang);
        // Limited so that a single request cannot ask for an endless list: 9999 becomes 5000, and
        // a negative number 0.
        if (auto it = req.query.find("nowcast"); it != req.query.end()) control->nowcast = std::clamp(std::atol(it->second.c_str()), 0L, 5000L);
        // An empty value ends the failures, since the tile handler ignores an empty fail_path.
        if (auto it = req.query.find("fail_path"); it != req.query.end()) control->fail_path = it->second;
        auto counts = [](const std::map<std::string, long>& m) {
            boost::json::object o;
            for (const auto& [k, v] : m) o[k] = v;
            return o;
        };
        boost::json::object o{{"index", control->index},       {"foreign", control->foreign},
                              {"frames", counts(control->frames)}, {"tiles", counts(control->tiles)},
                              {"gibsDates", counts(control->gibs_dates)}, {"wmsTimes", counts(control->wms_times)},
                              {"wmsLayers", counts(control->wms_layers)}};
        // Open to any origin, so that a page measuring itself (bench/weather_page.mjs) can read it.
        return with_headers(Response::json(vx::json::to_text(o)));
    });
}

}  // namespace fakeworld
