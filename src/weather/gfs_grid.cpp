/*
 * Fills a 72-hour grid through two rounds of HTTP requests: first the inventories of the wanted
 * forecast hours, then the byte ranges those inventories point at. The helpers before
 * build_gfs_grid choose the run, map variables to GRIB fields, build URLs and read inventory
 * lines. Each matrix starts as NaN and is indexed hour × points + point, so a failed request
 * leaves a gap and does not end the build. Wind, precipitation and UV are gathered by hour and
 * written after the last record, since they combine records or rescale them. With no record
 * selected or none decoded, the build returns an error.
 */
#include "weather/gfs_grid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "base/log.hpp"
#include "core/runtime.hpp"
#include "net/endpoints.hpp"
#include "weather/bounded.hpp"
#include "weather/grib_decode.hpp"

namespace vx::weather {
namespace {

using namespace std::chrono_literals;

// Slots per matrix, counted from the grid's first hour and not from the run.
constexpr std::size_t kHours = 72;
constexpr std::uint32_t kLongestHour = 120;
// Seconds a run is held back after its nominal hour: the 00 UTC run is first asked for at 04:00
// UTC.
constexpr std::int64_t kRunDelayS = 14400;
constexpr std::int64_t kRunSpacingS = 21600;
constexpr std::size_t kInFlight = 8;
constexpr auto kRequestTimeout = 60s;
// Bytes asked past the start of the last listed record, whose end no later line gives. An HTTP
// server cuts a range that runs past the end of the file.
constexpr std::uint64_t kLastRecordSpan = 5'000'000;
// One 0.25° record is ~1 MB packed; an inventory ~60 KB. Larger answers are refused unread.
constexpr std::uint64_t kRangeCap = 16u << 20;
constexpr std::size_t kIdxLimit = 2u << 20;
// Bounds memory, since each variable takes points × 72 floats before anything is fetched.
constexpr std::size_t kMaxVariables = 64;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct FieldRow {
    std::string_view variable;
    std::vector<GfsField> fields;
};

// Maps each variable to the inventory name and level of its records. Both must equal the .idx text
// exactly or the record is never selected. One field can serve several variables: the TMP record
// fills temperature_2m and apparent_temperature.
const std::vector<FieldRow>& field_table() {
    static const std::vector<FieldRow> t = {
        {"temperature_2m", {{"TMP", "2 m above ground"}}},
        {"apparent_temperature", {{"TMP", "2 m above ground"}}},
        {"relative_humidity_2m", {{"RH", "2 m above ground"}}},
        {"dew_point_2m", {{"DPT", "2 m above ground"}}},
        {"wind_speed_10m", {{"UGRD", "10 m above ground"}, {"VGRD", "10 m above ground"}}},
        {"wind_direction_10m", {{"UGRD", "10 m above ground"}, {"VGRD", "10 m above ground"}}},
        {"wind_gusts_10m", {{"GUST", "surface"}}},
        {"precipitation", {{"APCP", "surface"}}},
        {"cape", {{"CAPE", "surface"}}},
        {"uv_index", {{"DUVB", "surface"}}},
        {"cloud_cover", {{"TCDC", "entire atmosphere"}}},
        {"pressure_msl", {{"PRMSL", "mean sea level"}}},
    };
    return t;
}

// The variable's source field name, or empty.
std::string_view source_of(std::string_view variable) {
    // Wind rows hold two fields and answer "UGRD". The direct copy at assembly never meets that
    // name, because U and V records are set aside before it. An unknown variable gives an empty
    // view, which equals no record's name.
    for (const auto& row : field_table()) {
        if (row.variable == variable) return row.fields.size() == 1 ? std::string_view(row.fields[0].name) : "UGRD";
    }
    return {};
}

// Kelvin to °C and Pa to hPa: 300 K gives 26.85, 101325 Pa gives 1013.25. Other variables pass
// unchanged here; UV is scaled at assembly.
float convert(std::string_view variable, float v) {
    if (variable == "temperature_2m" || variable == "apparent_temperature" || variable == "dew_point_2m") return v - 273.15f;
    if (variable == "pressure_msl") return v / 100.0f;
    return v;
}

// Reads a whole decimal number or nothing. One leading "+" is dropped because from_chars does not
// take it, and the digit test then refuses "+-5" and "++5". Trailing text ("12x") and a value too
// large for T also give nullopt.
template <class T>
std::optional<T> plain_number(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

struct Civil {
    int y;
    unsigned m, d;
};
// Turns days since 1970-01-01 into a Gregorian date. The count is shifted to a year that starts on
// 1 March, which puts the leap day last, then split into 400-year eras of 146097 days. Day 0
// becomes 719468: era 4, day of era 135080, year of era 369, day of year 306, month index 10. That
// reads as 1 January, and the year 1969 gains one because January belongs to the next civil year.
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<int>(y + (m <= 2)), m, d};
}

// hour_index is the slot in the matrices, forecast_hour the hours since the run: when the grid
// starts 5 hours after the run, slot 0 has forecast hour 5.
struct IdxJob {
    std::string product;
    std::size_t hour_index = 0;
    std::uint32_t forecast_hour = 0;
};

// Carries its job along, so the selection does not depend on the order of the answers. A result
// that is never filled counts as failed.
struct IdxResult {
    IdxJob job;
    Result<std::vector<IdxRecord>> records = err("not asked");
};

// One record to fetch. start and end are both inclusive, as in an HTTP Range header, and sub picks
// the field when several share the message.
struct RangeJob {
    std::string url;
    std::string name;
    std::string level;
    std::size_t hour_index = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    unsigned sub = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> window;  // APCP's accumulation
};

// job points into the vector of range jobs, which must neither grow nor move once the fetches have
// begun.
struct RangeResult {
    const RangeJob* job = nullptr;
    Result<std::vector<float>> values = err("not asked");
};

}  // namespace

// Both divisions round down for times before 1970 too, where plain integer division would round
// toward zero. At 03:59 UTC the delay leads to 23:59 of the day before, so that day's 18 UTC run
// is chosen; at 04:00 it is the 00 UTC run of the same day.
std::int64_t latest_gfs_run(std::int64_t now_ms) {
    std::int64_t t = (now_ms >= 0 ? now_ms / 1000 : (now_ms - 999) / 1000) - kRunDelayS;
    const std::int64_t day = (t >= 0 ? t / 86400 : (t - 86399) / 86400) * 86400;
    const std::int64_t secs = t - day;
    return (day + secs / kRunSpacingS * kRunSpacingS) * 1000;
}

// Keeps the order of first appearance and drops repeats, so asking for wind speed and wind
// direction gives UGRD and VGRD once each. Unknown variables add nothing.
std::vector<GfsField> gfs_fields_for_variables(const std::vector<std::string>& variables) {
    std::vector<GfsField> out;
    for (const auto& v : variables) {
        for (const auto& row : field_table()) {
            if (row.variable != v) continue;
            for (const auto& f : row.fields) {
                if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
            }
        }
    }
    return out;
}

std::string gfs_product_for_param(std::string_view name) {
    return name == "DUVB" || name == "CDUVB" ? "pgrb2b" : "pgrb2";
}

// Expects a run on a full UTC hour, as latest_gfs_run gives; minutes would be cut off. The hour is
// zero-padded to two digits and the forecast hour to three, so hour 6 becomes f006.
std::string gfs_file_url(std::string_view base, std::int64_t run_ms, std::uint32_t forecast_hour, std::string_view product) {
    const std::int64_t s = run_ms / 1000;
    const std::int64_t days = (s >= 0 ? s / 86400 : (s - 86399) / 86400);
    const Civil c = civil_from_days(days);
    const int hh = static_cast<int>((s - days * 86400) / 3600);
    return fmt::format("{}/pub/data/nccf/com/gfs/prod/gfs.{:04}{:02}{:02}/{:02}/atmos/gfs.t{:02}z.{}.0p25.f{:03}", base, c.y,
                       c.m, c.d, hh, hh, product, forecast_hour);
}

// Splits each line on colons and uses fields 0, 1, 3, 4 and 5: number, offset, name, level and
// forecast. "5.2:900:x:VGRD:10 m above ground:6 hour fcst:" gives number 5, sub 2, offset 900. A
// line that is short or has an unreadable number is skipped and the rest is still read.
std::vector<IdxRecord> parse_grib_idx(std::string_view text) {
    std::vector<IdxRecord> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::vector<std::string_view> f;
        std::size_t at = 0;
        while (true) {
            const auto colon = line.find(':', at);
            f.push_back(line.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
            if (colon == std::string_view::npos) break;
            at = colon + 1;
        }
        if (f.size() < 6) continue;
        IdxRecord r;
        // "5" or "5.2": the second field of record 5's message (wgrib2 writes U and V so).
        std::string_view num = f[0];
        if (const auto dot = num.find('.'); dot != std::string_view::npos) {
            auto sub = plain_number<unsigned>(num.substr(dot + 1));
            // Zero is kept for "no sub-field", so "5.0" is refused and not read as a plain 5.
            if (!sub || *sub == 0) continue;
            r.sub = *sub;
            num = num.substr(0, dot);
        }
        auto n = plain_number<std::uint32_t>(num);
        auto off = plain_number<std::uint64_t>(f[1]);
        if (!n || !off) continue;
        r.number = *n;
        r.offset = *off;
        r.name = std::string(f[3]);
        r.level = std::string(f[4]);
        r.forecast = std::string(f[5]);
        out.push_back(std::move(r));
    }
    return out;
}

// Reads "anl" as hour 0 and "6 hour fcst" as 6. Windows such as "0-6 hour acc fcst" do not end in
// the tail and give nullopt, which sends APCP on to parse_idx_window.
std::optional<std::uint32_t> parse_idx_forecast_hour(std::string_view forecast) {
    forecast = trim(forecast);
    if (forecast == "anl") return 0u;
    constexpr std::string_view tail = " hour fcst";
    if (forecast.size() >= 10 && forecast.ends_with(tail)) {
        return plain_number<std::uint32_t>(trim(forecast.substr(0, forecast.size() - tail.size())));
    }
    return std::nullopt;
}

// "6-8 hour acc fcst" gives (6, 8). An empty or reversed window is refused, so the length that
// assembly divides by is at least 1. Windows written in days, such as "0-1 day acc fcst", are not
// read.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_idx_window(std::string_view forecast) {
    forecast = trim(forecast);
    constexpr std::string_view tail = " hour acc fcst";
    if (!forecast.ends_with(tail)) return std::nullopt;
    forecast.remove_suffix(tail.size());
    const auto dash = forecast.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto a = plain_number<std::uint32_t>(forecast.substr(0, dash));
    auto b = plain_number<std::uint32_t>(forecast.substr(dash + 1));
    if (!a || !b || *a >= *b) return std::nullopt;
    return std::pair{*a, *b};
}

asio::awaitable<Result<WeatherGrid>> build_gfs_grid(std::vector<std::string> variables, GridEnv env) {
    Clock& clock = env.clock ? *env.clock : system_clock();
    const std::int64_t now = clock.unix_ms();
    WeatherGrid g;
    g.fetched_at_ms = now;
    g.hour0_ms = floor_hour(now);
    const std::int64_t run = latest_gfs_run(now);
    // The run lies at least 4 and less than 10 hours before now. If the grid starts 9 hours after
    // the run, the slots ask for forecast hours 9 to 80.
    const std::int64_t offset = std::max<std::int64_t>(0, (g.hour0_ms - run) / kHourMs);
    const GridLattice lattice = build_grid_lattice(5, 9);
    const std::size_t points = lattice.lats.size();
    if (variables.size() > kMaxVariables) co_return err(fmt::format("GFS: {} variables asked, at most {}", variables.size(), kMaxVariables));
    std::sort(variables.begin(), variables.end());
    // Every requested variable gets a full matrix, even one that no field serves; that one stays
    // NaN as long as another variable maps to a field.
    for (const auto& v : variables) g.matrices[v] = std::vector<float>(points * kHours, kNaN);
    const std::vector<GfsField> fields = gfs_fields_for_variables(variables);
    if (fields.empty()) co_return err("GFS: no requested variables map to GFS fields");

    // Pairs of slot and forecast hour. A slot past kLongestHour is left out and keeps its NaN.
    std::vector<std::pair<std::size_t, std::uint32_t>> hours;
    for (std::size_t i = 0; i < kHours; ++i) {
        const auto fh = static_cast<std::uint64_t>(offset) + i;
        if (fh <= kLongestHour) hours.emplace_back(i, static_cast<std::uint32_t>(fh));
    }
    auto builder = net::HttpClient::builder();
    builder.user_agent("Vantorix/1.0").timeout(kRequestTimeout);
    if (env.transport) builder.transport(env.transport);
    auto built = builder.build();
    if (!built) co_return err(built.error());
    auto http = std::make_shared<net::HttpClient>(std::move(*built));
    // A set, so each hour needs one inventory per product: temperature alone asks for 72,
    // temperature with uv_index for 144.
    std::set<std::string> product_set;
    for (const auto& f : fields) product_set.insert(gfs_product_for_param(f.name));
    std::vector<IdxJob> idx_jobs;
    for (const auto& [i, fh] : hours) {
        for (const auto& p : product_set) idx_jobs.push_back({p, i, fh});
    }
    const std::string base = env.nomads_url.empty() ? net::endpoint("noaa_nomads") : env.nomads_url;

    // Named, and each fan-out awaited by name: g++ 12 frees the captures of a lambda temporary
    // inside a co_await expression twice.
    auto fetch_idx = [&idx_jobs, http, base, run](std::size_t k) -> asio::awaitable<IdxResult> {
            // The reference stays valid because idx_jobs lives in the outer coroutine's frame
            // until the whole fan-out has been awaited. Failures come back as values, so one
            // missing inventory costs only its own hour and product.
            const IdxJob& job = idx_jobs[k];
            const std::string url = gfs_file_url(base, run, job.forecast_hour, job.product) + ".idx";
            net::HttpResult res = co_await http->send(net::HttpRequest::get(url).with_body_limit(kIdxLimit));
            if (!res.ok()) {
                co_return IdxResult{job, err((res.error().headers_received ? "idx body: " : "idx fetch: ") + res.error().message)};
            }
            if (!res.response().success()) {
                co_return IdxResult{job, err(fmt::format("idx {}: HTTP {}", url, net::status_text(res.response().status)))};
            }
            co_return IdxResult{job, parse_grib_idx(res.response().body)};
        };
    auto idx_fan_out = run_bounded<IdxResult>(idx_jobs.size(), kInFlight, std::move(fetch_idx));
    auto inventories = co_await std::move(idx_fan_out);

    // Record selection. APCP comes in two windows an hour (since the run, since the last 6-hour
    // mark): the shortest is kept, and turned into the hour's amount at assembly.
    std::vector<RangeJob> jobs;
    std::map<std::size_t, std::size_t> apcp_job;  // hour → index in jobs
    for (const IdxResult& inv : inventories) {
        if (!inv.records) {
            log::info("weather/grib", "idx fetch failed: {}", inv.records.error());
            continue;
        }
        const auto& recs = *inv.records;
        for (std::size_t k = 0; k < recs.size(); ++k) {
            const IdxRecord& r = recs[k];
            for (const GfsField& f : fields) {
                if (r.name != f.name || r.level != f.level) continue;
                // A field listed in both products' inventories is taken from its assigned product
                // only, or it would be fetched twice.
                if (gfs_product_for_param(f.name) != inv.job.product) continue;
                std::optional<std::pair<std::uint32_t, std::uint32_t>> window;
                // A record for another hour is dropped. APCP without a plain hour must carry a
                // window that ends at this hour. Other fields whose forecast text is not a plain
                // hour are taken as listed.
                if (auto fh = parse_idx_forecast_hour(r.forecast)) {
                    if (*fh != inv.job.forecast_hour) break;
                } else if (f.name == "APCP") {
                    window = parse_idx_window(r.forecast);
                    if (!window || window->second != inv.job.forecast_hour) break;
                }
                // The record ends where the next record of another message starts.
                std::uint64_t end = r.offset + kLastRecordSpan;
                // Fields of one message share its offset, so equal offsets are passed over. With
                // 5.1 and 5.2 at 900 and record 6 at 2000, both ask for bytes 900 to 1999.
                for (std::size_t n = k + 1; n < recs.size(); ++n) {
                    if (recs[n].offset > r.offset) {
                        end = recs[n].offset - 1;
                        break;
                    }
                }
                RangeJob job{gfs_file_url(base, run, inv.job.forecast_hour, inv.job.product), f.name, f.level,
                             inv.job.hour_index, r.offset, end, r.sub, window};
                // One APCP job per hour. The windows compared here end at the same hour, so the
                // later start is the shorter one: 6-8 replaces 0-8. A record with a window also
                // replaces one without.
                if (f.name == "APCP") {
                    auto it = apcp_job.find(job.hour_index);
                    if (it == apcp_job.end()) {
                        apcp_job[job.hour_index] = jobs.size();
                        jobs.push_back(std::move(job));
                    } else if (window && (!jobs[it->second].window || jobs[it->second].window->first < window->first)) {
                        jobs[it->second] = std::move(job);
                    }
                } else {
                    jobs.push_back(std::move(job));
                }
                break;
            }
        }
    }
    if (jobs.empty()) co_return err("GFS: no matching records found in .idx files");

    Runtime* rt = env.runtime;
    // The fetches hold references to jobs and the lattice, so both must stay untouched until the
    // fan-out is done.
    const auto& lats = lattice.lats;
    const auto& lons = lattice.lons;
    auto fetch_record = [&jobs, http, rt, &lats, &lons](std::size_t k) -> asio::awaitable<RangeResult> {
            const RangeJob& job = jobs[k];
            const std::string range = fmt::format("bytes={}-{}", job.start, job.end);
            // The body limit equals the bytes asked for, up to kRangeCap: 900 to 1999 allows 1100
            // bytes. A server that ignores Range and sends a much longer file runs into it.
            const std::uint64_t span = std::min<std::uint64_t>(job.end - job.start + 1, kRangeCap);
            auto req = net::HttpRequest::get(job.url).header("Range", range).with_body_limit(static_cast<std::size_t>(span));
            net::HttpResult res = co_await http->send(std::move(req));
            if (!res.ok()) {
                co_return RangeResult{&job, err((res.error().headers_received ? "range body: " : "range fetch: ") + res.error().message)};
            }
            if (!res.response().success()) {
                co_return RangeResult{&job, err(fmt::format("range {} {}: HTTP {}", job.url, range, net::status_text(res.response().status)))};
            }
            // A plain pair, not a Result: the blocking pool's completion needs a default value.
            auto decode = [&job, &lats, &lons, body = std::move(res.response().body)]() {
                // The second member is the error text; empty means the samples in the first are
                // valid.
                std::pair<std::vector<float>, std::string> out;
                const auto field = grib_field_of(job.name, job.level);
                auto grid = decode_grib_message(body, field ? &*field : nullptr, job.sub);
                if (!grid) out.second = grid.error();
                else out.first = sample_grid_bilinear(grid->values, grid->cols, grid->rows, lats, lons);
                return out;
            };
            std::pair<std::vector<float>, std::string> out;
            // Decoding is CPU work, so it goes to the blocking pool when there is a runtime;
            // without one it runs inline and holds up the calling thread.
            if (rt) out = co_await rt->run_blocking(std::move(decode));
            else out = decode();
            if (!out.second.empty()) co_return RangeResult{&job, err(std::move(out.second))};
            co_return RangeResult{&job, std::move(out.first)};
        };
    auto record_fan_out = run_bounded<RangeResult>(jobs.size(), kInFlight, std::move(fetch_record));
    auto records = co_await std::move(record_fan_out);

    bool any_ok = false;
    // Keyed by slot, because records may arrive in any order and the steps below need U with V, or
    // an hour's APCP with that of the hour before.
    std::map<std::size_t, std::pair<std::vector<float>, std::vector<float>>> uv;
    std::map<std::size_t, std::vector<float>> duvb;
    std::map<std::size_t, std::pair<std::vector<float>, std::pair<std::uint32_t, std::uint32_t>>> apcp;
    for (RangeResult& r : records) {
        if (!r.values) {
            log::info("weather/grib", "record fetch failed: {}", r.values.error());
            continue;
        }
        any_ok = true;
        const RangeJob& job = *r.job;
        const std::size_t h = job.hour_index;
        if (job.name == "UGRD") {
            uv[h].first = std::move(*r.values);
        } else if (job.name == "VGRD") {
            uv[h].second = std::move(*r.values);
        } else if (job.name == "DUVB") {
            duvb[h] = std::move(*r.values);
        } else if (job.name == "APCP" && job.window) {
            apcp[h] = {std::move(*r.values), *job.window};
        } else {
            // One record can fill several matrices. APCP without a window also lands here and is
            // stored as it is. Points that the record lacks keep their NaN.
            for (auto& [variable, m] : g.matrices) {
                if (source_of(variable) != job.name || m.size() < (h + 1) * points) continue;
                for (std::size_t p = 0; p < points && p < r.values->size(); ++p) m[h * points + p] = convert(variable, (*r.values)[p]);
            }
        }
    }
    if (auto it = g.matrices.find("precipitation"); it != g.matrices.end()) {
        // mm in the hour: a one-hour window as it is; else this window less the previous hour's
        // window of the same start; else the window's mean per hour.
        for (const auto& [h, entry] : apcp) {
            const auto& [values, window] = entry;
            const std::uint32_t len = window.second - window.first;
            const std::vector<float>* prev = nullptr;
            // Slot 0 has no earlier slot to subtract, so a longer window there falls back to its
            // mean.
            if (len > 1 && h > 0) {
                auto p = apcp.find(h - 1);
                if (p != apcp.end() && p->second.second == std::pair{window.first, window.second - 1}) prev = &p->second.first;
            }
            for (std::size_t p = 0; p < points && p < values.size(); ++p) {
                float v = values[p];
                // With 2 mm in 6-7 and 5 mm in 6-8, the later hour gets 3 mm; without the 6-7
                // record it gets 5 / 2 = 2.5 mm. The floor at 0 keeps rounding in the packed
                // totals from giving negative rain.
                if (len > 1) v = prev && p < prev->size() ? std::max(0.0f, v - (*prev)[p]) : v / static_cast<float>(len);
                it->second[h * points + p] = v;
            }
        }
    }
    auto speed = g.matrices.find("wind_speed_10m");
    auto dir = g.matrices.find("wind_direction_10m");
    if (speed != g.matrices.end() || dir != g.matrices.end()) {
        for (const auto& [h, pair] : uv) {
            const auto& [U, V] = pair;
            // If only U or only V arrived, the other vector is empty, the loop runs zero times and
            // the hour stays NaN.
            for (std::size_t p = 0; p < std::min(U.size(), V.size()); ++p) {
                const float u = U[p], v = V[p];
                const std::size_t i = h * points + p;
                if (speed != g.matrices.end() && i < speed->second.size()) speed->second[i] = std::sqrt(u * u + v * v);
                if (dir != g.matrices.end() && i < dir->second.size()) {
                    // atan2 gives the angle the wind blows toward, counterclockwise from east; 270
                    // less that angle is the compass bearing it comes from. u = 10, v = 0 gives
                    // 270, a west wind; u = -10, v = 0 gives 90. Calm air with both components at
                    // zero also reads 270.
                    float d = std::fmod(std::atan2(v, u) * -57.29578f + 270.0f, 360.0f);
                    if (d < 0) d += 360.0f;
                    dir->second[i] = d;
                }
            }
        }
    }
    if (auto uvi = g.matrices.find("uv_index"); uvi != g.matrices.end()) {
        for (const auto& [h, values] : duvb) {
            for (std::size_t p = 0; p < values.size() && h * points + p < uvi->second.size(); ++p) {
                // A flux of 0.1 becomes 4, and 0.5 would become 20 but is held at 15.
                uvi->second[h * points + p] = std::clamp(values[p] * 40.0f, 0.0f, 15.0f);
            }
        }
    }
    // One decoded record is enough for a grid; the hours and variables that failed remain NaN in
    // it.
    if (!any_ok) co_return err("GFS: every record fetch failed");
    g.provider = "grib-gfs";
    g.model = "gfs.0p25";
    g.rows = lattice.rows;
    g.cols = lattice.cols;
    g.hour_count = kHours;
    g.lats = lattice.lats;
    g.lons = lattice.lons;
    co_return g;
}

}  // namespace vx::weather
