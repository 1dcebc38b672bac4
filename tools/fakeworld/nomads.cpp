// NOAA NOMADS' GFS tree for the run the clock reads (now − 4 h, down to a 6-hour mark): per
// forecast hour a pgrb2 file (PRMSL, TMP, DPT, RH, UGRD, VGRD, GUST, TCDC, CAPE and APCP in its two
// windows) and a pgrb2b file (DUVB), each with a wgrib2-style .idx beside it, written with ecCodes
// from the formulas of weather_formulas.hpp, and byte ranges answered 206. The grid is 0.25°
// (1440 × 721) or, with --gfs-grid 1, 1° (360 × 181); files are made on first request and a few kept.
// With --gfs-sample FILE the tree serves that real GFS file (Debian's python-grib-doc ships one at
// 2.5°) as every forecast hour's pgrb2 and pgrb2b, its .idx written from the file's own messages
// (wgrib2's names for the fields the app reads, N.M for the fields of one message) and naming the
// run and hour asked for; the fault switches below apply to it as well (but for the layout, packing
// and bitmap ones, which only shape the written records).
//
// Control at /control/gfs?... (answers its state and counters as JSON):
//   missing_run=1     every file of the run answers 404
//   idx_status=<n>    every inventory answers that status
//   bad_idx=1         inventories carry broken lines among the good ones
//   fail_record=<NAME> that record's range answers 500
//   whole_file=1      ranges answer 200 with the whole file
//   truncated=1       ranges answer only the first half of what was asked
//   non_grib=1        ranges answer HTML
//   layout=south      records are written from 90 S northward (a layout the reader must refuse)
//   packing=<simple|complex|jpeg>  the packing of the records (simple by default)
//   bitmap=1          records carry a bitmap: the points south of 60 S are missing
//   multi=1           UGRD and VGRD share one message, listed as "N.1" and "N.2"
//   reset=1           all of the above back to normal, counters to zero
#include <eccodes.h>

#include <boost/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/json.hpp"
#include "service.hpp"
#include "weather_formulas.hpp"

namespace fakeworld {
namespace {

struct Field {
    const char* name;
    const char* level;
    long discipline, category, number, surface, value;
};

constexpr Field kPgrb2[] = {
    {"PRMSL", "mean sea level", 0, 3, 1, 101, 0},
    {"TMP", "2 m above ground", 0, 0, 0, 103, 2},
    {"DPT", "2 m above ground", 0, 0, 6, 103, 2},
    {"RH", "2 m above ground", 0, 1, 1, 103, 2},
    {"UGRD", "10 m above ground", 0, 2, 2, 103, 10},
    {"VGRD", "10 m above ground", 0, 2, 3, 103, 10},
    {"GUST", "surface", 0, 2, 22, 1, 0},
    {"TCDC", "entire atmosphere", 0, 6, 1, 10, 0},
    {"CAPE", "surface", 0, 7, 6, 1, 0},
    {"APCP", "surface", 0, 1, 8, 1, 0},
};
constexpr Field kDswrf{"DSWRF", "surface", 0, 4, 7, 1, 0};
constexpr Field kDuvb{"DUVB", "surface", 0, 4, 51, 1, 0};

struct Control {
    std::mutex mutex;
    bool missing_run = false, bad_idx = false, whole_file = false, truncated = false, non_grib = false, south = false,
         bitmap = false, multi = false;
    int idx_status = 0;
    std::string fail_record, packing = "simple";
    std::atomic<long> idx{0}, range{0};
    std::string generation() const {
        return fmt::format("{}{}{}{}", south, bitmap, multi, packing);
    }
};

struct File {
    std::shared_ptr<const std::string> bytes;
    std::string idx;
    std::map<std::uint64_t, std::string> name_at;  // record offset → name
};

std::int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t run_of(std::int64_t now) {
    const std::int64_t t = now - 14400;
    return t / 86400 * 86400 + (t % 86400) / 21600 * 21600;
}

std::string ymdh(std::int64_t unix_s, bool with_hour) {
    std::time_t t = static_cast<std::time_t>(unix_s);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return with_hour ? fmt::format("{:04}{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour)
                     : fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// SI value of a field at a node for the hour (Unix hours); APCP over (from, to] hours.
double si(const Field& f, double lat, double lon, std::int64_t hour, std::int64_t from) {
    const std::string_view n = f.name;
    if (n == "APCP") {
        double sum = 0;
        for (std::int64_t h = from + 1; h <= hour; ++h) sum += wx::precipitation(lat, lon, h);
        return sum;
    }
    if (n == "PRMSL") return wx::pressure(lat, lon, hour) * 100;
    if (n == "TMP") return wx::temperature(lat, lon, hour) + 273.15;
    if (n == "DPT") return wx::dew_point(wx::temperature(lat, lon, hour), wx::humidity(lat, lon, hour)) + 273.15;
    if (n == "RH") return wx::humidity(lat, lon, hour);
    if (n == "UGRD") return wx::wind_u(lat, lon, hour);
    if (n == "VGRD") return wx::wind_v(lat, lon, hour);
    if (n == "GUST") return std::hypot(wx::wind_u(lat, lon, hour), wx::wind_v(lat, lon, hour)) * 1.5;
    if (n == "TCDC") return wx::cloud(lat, lon, hour);
    if (n == "CAPE") return wx::cape(lat, lon, hour);
    if (n == "DUVB") return wx::uv(lat, lon, hour) / 40;
    return 100 + wx::uv(lat, lon, hour) * 30;  // DSWRF, a filler before DUVB
}

codes_handle* new_record(const Field& f, const std::vector<double>& values, int ni, int nj, double step,
                         std::int64_t run, std::uint32_t fh, const Control& c) {
    codes_handle* h = codes_handle_new_from_samples(nullptr, "regular_ll_sfc_grib2");
    if (!h) return nullptr;
    // The packing first: changing it repacks the values the handle holds for its present grid.
    const std::string packing = c.packing == "jpeg" ? "grid_jpeg" : c.packing == "complex" ? "grid_complex" : "grid_simple";
    std::size_t len = packing.size();
    codes_set_string(h, "packingType", packing.c_str(), &len);
    auto set_long = [&](const char* k, long v) { codes_set_long(h, k, v); };
    auto set_double = [&](const char* k, double v) { codes_set_double(h, k, v); };
    set_long("dataDate", std::stol(ymdh(run, false)));
    set_long("dataTime", (run % 86400) / 3600 * 100);
    set_long("discipline", f.discipline);
    set_long("parameterCategory", f.category);
    set_long("parameterNumber", f.number);
    set_long("typeOfFirstFixedSurface", f.surface);
    set_long("scaleFactorOfFirstFixedSurface", 0);
    set_long("scaledValueOfFirstFixedSurface", f.value);
    set_long("forecastTime", fh);
    set_long("Ni", ni);
    set_long("Nj", nj);
    set_double("latitudeOfFirstGridPointInDegrees", c.south ? -90 : 90);
    set_double("longitudeOfFirstGridPointInDegrees", 0);
    set_double("latitudeOfLastGridPointInDegrees", c.south ? 90 : -90);
    set_double("longitudeOfLastGridPointInDegrees", 360 - step);
    set_double("iDirectionIncrementInDegrees", step);
    set_double("jDirectionIncrementInDegrees", step);
    set_long("jScansPositively", c.south ? 1 : 0);
    if (c.bitmap) {
        set_long("bitmapPresent", 1);
        set_double("missingValue", 9999);
    }
    set_long("bitsPerValue", 16);
    codes_set_double_array(h, "values", values.data(), values.size());
    return h;
}

std::string message_of(codes_handle* h) {
    const void* msg = nullptr;
    std::size_t len = 0;
    codes_get_message(h, &msg, &len);
    return std::string(static_cast<const char*>(msg), len);
}

// The file of one product and forecast hour.
File make_file(std::string_view product, std::int64_t run, std::uint32_t fh, int ni, int nj, const Control& c) {
    const double step = 360.0 / ni;
    const std::int64_t hour = run / 3600 + fh;
    const std::string d = "d=" + ymdh(run, true);
    struct Rec {
        Field f;
        std::string forecast;
        std::int64_t from;
    };
    std::vector<Rec> recs;
    const std::string fcst = fh == 0 ? "anl" : fmt::format("{} hour fcst", fh);
    if (product == "pgrb2b") {
        recs.push_back({kDswrf, fcst, 0});
        recs.push_back({kDuvb, fcst, 0});
    } else {
        for (const Field& f : kPgrb2) {
            if (std::string_view(f.name) != "APCP") {
                recs.push_back({f, fcst, 0});
                continue;
            }
            if (fh == 0) continue;
            // Since the run, and since the last 6-hour mark (when that is not the run).
            recs.push_back({f, fmt::format("0-{} hour acc fcst", fh), run / 3600});
            const std::uint32_t a = (fh - 1) / 6 * 6;
            if (a > 0) recs.push_back({f, fmt::format("{}-{} hour acc fcst", a, fh), run / 3600 + a});
        }
    }
    File file;
    std::string bytes;
    std::vector<double> values(static_cast<std::size_t>(ni) * nj);
    int number = 0;
    for (std::size_t k = 0; k < recs.size(); ++k) {
        const Rec& r = recs[k];
        auto fill = [&](const Field& f, std::vector<double>& out) {
            for (int j = 0; j < nj; ++j) {
                const double lat = c.south ? -90 + j * step : 90 - j * step;
                for (int i = 0; i < ni; ++i) {
                    double v = si(f, lat, i * step > 180 ? i * step - 360 : i * step, hour, r.from);
                    if (c.bitmap && lat < -60) v = 9999;
                    out[static_cast<std::size_t>(j) * ni + i] = v;
                }
            }
        };
        const std::uint64_t offset = bytes.size();
        ++number;
        const bool pair = c.multi && std::string_view(r.f.name) == "UGRD" && k + 1 < recs.size();
        fill(r.f, values);
        codes_handle* h = new_record(r.f, values, ni, nj, step, run, fh, c);
        if (!h) continue;
        if (pair) {
            // U and V in one message: the second field repeats sections 4 to 7.
            const Rec& next = recs[k + 1];
            std::vector<double> vv(values.size());
            fill(next.f, vv);
            codes_handle* h2 = new_record(next.f, vv, ni, nj, step, run, fh, c);
            codes_multi_handle* mh = codes_grib_multi_handle_new(nullptr);
            codes_grib_multi_handle_append(h, 0, mh);
            codes_grib_multi_handle_append(h2, 4, mh);
            char* buf = nullptr;
            std::size_t size = 0;
            FILE* mem = open_memstream(&buf, &size);
            codes_grib_multi_handle_write(mh, mem);
            std::fclose(mem);
            bytes.append(buf, size);
            std::free(buf);
            codes_grib_multi_handle_delete(mh);
            codes_handle_delete(h2);
            file.idx += fmt::format("{}.1:{}:{}:{}:{}:{}:\n", number, offset, d, r.f.name, r.f.level, r.forecast);
            file.idx += fmt::format("{}.2:{}:{}:{}:{}:{}:\n", number, offset, d, next.f.name, next.f.level, next.forecast);
            file.name_at[offset] = r.f.name;
            ++k;
        } else {
            bytes += message_of(h);
            file.idx += fmt::format("{}:{}:{}:{}:{}:{}:\n", number, offset, d, r.f.name, r.f.level, r.forecast);
            file.name_at[offset] = r.f.name;
        }
        codes_handle_delete(h);
    }
    file.bytes = std::make_shared<const std::string>(std::move(bytes));
    return file;
}

// One field of the sample file as its inventory lists it.
struct SampleRecord {
    std::string number;  // "217", or "222.1" and "222.2" for the fields of one message
    std::uint64_t offset;
    std::string name, level;
    bool accumulated;  // a precipitation window
};

struct Sample {
    std::shared_ptr<const std::string> bytes;
    std::vector<SampleRecord> records;
};

// wgrib2's words for the fields the app reads; anything else gets a name no reader asks for.
std::pair<std::string, std::string> sample_name(long discipline, long category, long number, long surface, long level) {
    for (const Field& f : kPgrb2) {
        if (f.discipline == discipline && f.category == category && f.number == number && f.surface == surface &&
            (surface != 103 || f.value == level)) {
            return {f.name, f.level};
        }
    }
    for (const Field* f : {&kDswrf, &kDuvb}) {
        if (f->discipline == discipline && f->category == category && f->number == number && f->surface == surface) {
            return {f->name, f->level};
        }
    }
    const std::string lv = surface == 1     ? std::string("surface")
                           : surface == 100 ? fmt::format("{} mb", level)  // ecCodes' level is in hPa here
                           : surface == 103 ? fmt::format("{} m above ground", level)
                           : surface == 200 ? std::string("entire atmosphere (considered as a single layer)")
                                            : fmt::format("surface type {} level {}", surface, level);
    return {fmt::format("var discipline={} center=7 local_table=1 parmcat={} parm={}", discipline, category, number), lv};
}

Sample load_sample(const std::string& path) {
    Sample out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "fakeworld: cannot open the GFS sample %s\n", path.c_str());
        std::exit(2);
    }
    std::string bytes;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    std::rewind(f);
    codes_grib_multi_support_on(nullptr);
    codes_grib_multi_support_reset_file(nullptr, f);
    int err = 0, message = 0, field = 0;
    long last_offset = -1;
    std::vector<std::size_t> of_message;
    while (codes_handle* h = codes_handle_new_from_file(nullptr, f, PRODUCT_GRIB, &err)) {
        long offset = 0, d = 0, c = 0, n = 0, s = 0, lv = 0;
        codes_get_long(h, "offset", &offset);
        codes_get_long(h, "discipline", &d);
        codes_get_long(h, "parameterCategory", &c);
        codes_get_long(h, "parameterNumber", &n);
        codes_get_long(h, "typeOfFirstFixedSurface", &s);
        codes_get_long(h, "level", &lv);
        codes_handle_delete(h);
        if (offset != last_offset) {
            // A new message: the fields of the one before are numbered N.1, N.2 if it held several.
            if (of_message.size() > 1) {
                for (std::size_t k = 0; k < of_message.size(); ++k) out.records[of_message[k]].number += fmt::format(".{}", k + 1);
            }
            of_message.clear();
            ++message, field = 0, last_offset = offset;
        }
        ++field;
        auto [name, level] = sample_name(d, c, n, s, lv);
        of_message.push_back(out.records.size());
        out.records.push_back({std::to_string(message), static_cast<std::uint64_t>(offset), name, level, name == "APCP"});
    }
    if (of_message.size() > 1) {
        for (std::size_t k = 0; k < of_message.size(); ++k) out.records[of_message[k]].number += fmt::format(".{}", k + 1);
    }
    codes_grib_multi_support_off(nullptr);
    std::fclose(f);
    if (out.records.empty()) {
        std::fprintf(stderr, "fakeworld: no GRIB messages in %s\n", path.c_str());
        std::exit(2);
    }
    out.bytes = std::make_shared<const std::string>(std::move(bytes));
    return out;
}

// The sample as the file of one forecast hour: the same bytes, an inventory naming that hour.
File sample_file(const Sample& sample, std::int64_t run, std::uint32_t fh) {
    File file;
    file.bytes = sample.bytes;
    const std::string d = "d=" + ymdh(run, true);
    const std::string fcst = fh == 0 ? "anl" : fmt::format("{} hour fcst", fh);
    for (const SampleRecord& r : sample.records) {
        // The one precipitation window the file has, ending at the hour asked for.
        const std::string when = !r.accumulated ? fcst : fmt::format("{}-{} hour acc fcst", fh > 6 ? fh - 6 : 0, fh);
        if (r.accumulated && fh == 0) continue;
        file.idx += fmt::format("{}:{}:{}:{}:{}:{}:\n", r.number, r.offset, d, r.name, r.level, when);
        file.name_at.emplace(r.offset, r.name);
    }
    return file;
}

}  // namespace

void mount_nomads(Server& server, Endpoints& endpoints, double grid_degrees, const std::string& sample_path) {
    auto sample = std::make_shared<const Sample>(sample_path.empty() ? Sample{} : load_sample(sample_path));
    const int ni = grid_degrees >= 1 ? 360 : 1440;
    const int nj = ni / 2 + 1;
    auto control = std::make_shared<Control>();
    auto cache_mutex = std::make_shared<std::mutex>();
    auto cache = std::make_shared<std::list<std::pair<std::string, std::shared_ptr<const File>>>>();

    server.route("/nomads", [=](const Request& req) {
        // /pub/data/nccf/com/gfs/prod/gfs.YYYYMMDD/HH/atmos/gfs.tHHz.<product>.0p25.fFFF[.idx]
        const std::int64_t run = run_of(now_s());
        const std::string dir = fmt::format("/pub/data/nccf/com/gfs/prod/gfs.{}/{:02}/atmos/", ymdh(run, false), (run % 86400) / 3600);
        if (!req.path.starts_with(dir)) return Response::text(404, "no such run\n");
        std::string name = req.path.substr(dir.size());
        const bool idx = name.ends_with(".idx");
        if (idx) name.resize(name.size() - 4);
        const std::string head = fmt::format("gfs.t{:02}z.", (run % 86400) / 3600);
        if (!name.starts_with(head)) return Response::text(404, "not found\n");
        std::string rest = name.substr(head.size());
        const auto dot = rest.find(".0p25.f");
        if (dot == std::string::npos) return Response::text(404, "not found\n");
        const std::string product = rest.substr(0, dot);
        const std::uint32_t fh = static_cast<std::uint32_t>(std::atoi(rest.c_str() + dot + 7));
        if ((product != "pgrb2" && product != "pgrb2b") || fh > 384) return Response::text(404, "not found\n");

        Control snapshot_flags;
        std::string fail_record;
        int idx_status;
        bool whole, truncated, non_grib;
        {
            std::lock_guard lock(control->mutex);
            if (control->missing_run) return Response::text(404, "no such run\n");
            snapshot_flags.south = control->south, snapshot_flags.bitmap = control->bitmap;
            snapshot_flags.multi = control->multi, snapshot_flags.packing = control->packing;
            snapshot_flags.bad_idx = control->bad_idx;
            fail_record = control->fail_record;
            idx_status = control->idx_status;
            whole = control->whole_file, truncated = control->truncated, non_grib = control->non_grib;
        }
        if (idx && idx_status) {
            ++control->idx;
            return Response::text(idx_status, "unavailable\n");
        }
        const std::string key = fmt::format("{}|{}|{}|{}", run, product, fh, snapshot_flags.generation());
        std::shared_ptr<const File> file;
        {
            std::lock_guard lock(*cache_mutex);
            for (auto it = cache->begin(); it != cache->end(); ++it) {
                if (it->first == key) {
                    file = it->second;
                    cache->splice(cache->begin(), *cache, it);
                    break;
                }
            }
        }
        if (!file) {
            file = std::make_shared<const File>(sample->bytes ? sample_file(*sample, run, fh)
                                                              : make_file(product, run, fh, ni, nj, snapshot_flags));
            std::lock_guard lock(*cache_mutex);
            cache->emplace_front(key, file);
            // Kept by size: every hour of a run at 1° (what the tests ask for, case after case), a
            // few dozen at 0.25°.
            std::size_t held = 0;
            for (auto it = cache->begin(); it != cache->end(); ++it) {
                held += it->second->bytes->size();
                if (held > (std::size_t{512} << 20) && it != cache->begin()) {
                    cache->erase(it, cache->end());
                    break;
                }
            }
        }
        if (idx) {
            ++control->idx;
            if (!snapshot_flags.bad_idx) return Response{200, "text/plain", file->idx, {}};
            const std::string d = "d=" + ymdh(run, true);
            const std::string fcst = fh == 0 ? "anl" : fmt::format("{} hour fcst", fh);
            return Response{200, "text/plain", "x:0:" + d + ":TMP:2 m above ground:" + fcst + ":\n" + file->idx + "9:12:d=broken:short\n", {}};
        }
        ++control->range;
        if (non_grib) return Response{200, "text/html", "<html><body>Service Unavailable</body></html>", {}};
        const std::string& bytes = *file->bytes;
        if (whole) return Response{200, "application/octet-stream", bytes, {}};
        const auto range = req.headers.find("range");
        std::uint64_t a = 0, b = bytes.size() - 1;
        if (range != req.headers.end() && range->second.starts_with("bytes=")) {
            std::sscanf(range->second.c_str() + 6, "%lu-%lu", &a, &b);
        }
        if (a >= bytes.size()) return Response::text(416, "range not satisfiable\n");
        b = std::min<std::uint64_t>(b, bytes.size() - 1);
        if (!fail_record.empty()) {
            auto it = file->name_at.find(a);
            if (it != file->name_at.end() && it->second == fail_record) return Response::text(500, "internal error\n");
        }
        std::uint64_t len = b - a + 1;
        if (truncated) len /= 2;
        Response r{206, "application/octet-stream", bytes.substr(a, len), {}};
        r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", a, a + len - 1, bytes.size()));
        return r;
    });
    endpoints["noaa_nomads"] = "/nomads";

    server.route("/control/gfs", [control](const Request& req) {
        std::lock_guard lock(control->mutex);
        auto flag = [&](const char* k, bool& v) {
            if (auto it = req.query.find(k); it != req.query.end()) v = it->second == "1";
        };
        if (req.param("reset") == "1") {
            control->missing_run = control->bad_idx = control->whole_file = control->truncated = control->non_grib = false;
            control->south = control->bitmap = control->multi = false;
            control->idx_status = 0;
            control->fail_record.clear();
            control->packing = "simple";
            control->idx = 0, control->range = 0;
        }
        flag("missing_run", control->missing_run);
        flag("bad_idx", control->bad_idx);
        flag("whole_file", control->whole_file);
        flag("truncated", control->truncated);
        flag("non_grib", control->non_grib);
        flag("bitmap", control->bitmap);
        flag("multi", control->multi);
        if (auto it = req.query.find("layout"); it != req.query.end()) control->south = it->second == "south";
        if (auto it = req.query.find("idx_status"); it != req.query.end()) control->idx_status = std::atoi(it->second.c_str());
        if (auto it = req.query.find("fail_record"); it != req.query.end()) control->fail_record = it->second;
        if (auto it = req.query.find("packing"); it != req.query.end()) control->packing = it->second;
        boost::json::object o{{"idx", control->idx.load()}, {"range", control->range.load()}};
        return Response::json(vx::json::to_text(o));
    });
}

}  // namespace fakeworld
