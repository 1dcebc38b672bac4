// The GFS GRIB2 source: run choice and file names, inventory lines and forecast texts, the sampler's
// nodes, the decoder against ecCodes itself on messages this test writes (simple, JPEG 2000,
// bitmap, U and V in one message, a layout the sampler cannot read, cut and foreign bytes), and
// runs against the stand-in's NOMADS tree with its faults.
#include <gtest/gtest.h>

#include <eccodes.h>

#include <boost/asio.hpp>

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "support/log_capture.hpp"
#include "weather/gfs_grid.hpp"
#include "weather/grib_decode.hpp"
#include "weather/weather_test_support.hpp"

namespace vx::weather {
namespace {

using test_support::run;

namespace asio = boost::asio;

constexpr std::int64_t kDay = 1'797'465'600'000;  // 2026-12-17 00:00 UTC
constexpr std::int64_t kMin = 60'000;

TEST(GfsGrid, RunChoiceAndFiles) {
    struct Case {
        std::int64_t now;
        std::int64_t run;
    };
    const std::vector<Case> cases = {
        {kDay + 3 * 60 * kMin + 59 * kMin, kDay - 6 * 60 * kMin},
        {kDay + 4 * 60 * kMin, kDay},
        {kDay + 10 * 60 * kMin, kDay + 6 * 60 * kMin},
        {kDay + 10 * 60 * kMin + 30 * kMin, kDay + 6 * 60 * kMin},
    };
    for (const Case& c : cases) EXPECT_EQ(latest_gfs_run(c.now), c.run) << c.now;
    EXPECT_EQ(gfs_file_url("https://nomads.test", kDay + 6 * 60 * kMin, 7, "pgrb2") + ".idx",
              "https://nomads.test/pub/data/nccf/com/gfs/prod/gfs.20261217/06/atmos/gfs.t06z.pgrb2.0p25.f007.idx");
    EXPECT_TRUE(gfs_file_url("", kDay - 6 * 60 * kMin, 80, "pgrb2b").ends_with("gfs.20261216/18/atmos/gfs.t18z.pgrb2b.0p25.f080"));
    EXPECT_EQ(gfs_product_for_param("DUVB"), "pgrb2b");
    EXPECT_EQ(gfs_product_for_param("TMP"), "pgrb2");
    const auto wind = gfs_fields_for_variables({"wind_direction_10m", "wind_speed_10m", "temperature_2m", "apparent_temperature"});
    EXPECT_EQ(wind, (std::vector<GfsField>{{"UGRD", "10 m above ground"}, {"VGRD", "10 m above ground"}, {"TMP", "2 m above ground"}}));
    EXPECT_TRUE(gfs_fields_for_variables({"CAPE", "snow"}).empty());
}

TEST(GfsGrid, InventoryLinesAndForecastTexts) {
    const auto recs = parse_grib_idx(
        "1:0:d=2026121706:PRMSL:mean sea level:7 hour fcst:\r\n"
        "2:x:d=2026121706:TMP:2 m above ground:7 hour fcst:\n"
        "3:1000:d=2026121706:TMP:2 m above ground\n"
        "4:+2000:d=2026121706:UGRD:10 m above ground:7 hour fcst:\n"
        "4.2:2000:d=2026121706:VGRD:10 m above ground:7 hour fcst:\n"
        "5.0:3000:d=2026121706:GUST:surface:7 hour fcst:\n"
        " 6:4000:d=2026121706:CAPE:surface:7 hour fcst:\n"
        "7:5000:d=2026121706:APCP:surface:0-7 hour acc fcst:");
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].name, "PRMSL");
    EXPECT_EQ(recs[0].forecast, "7 hour fcst");
    EXPECT_EQ(recs[1].offset, 2000u);
    EXPECT_EQ(recs[2].sub, 2u);
    EXPECT_EQ(recs[2].name, "VGRD");
    EXPECT_EQ(recs[3].forecast, "0-7 hour acc fcst");

    EXPECT_EQ(parse_idx_forecast_hour("anl"), 0u);
    EXPECT_EQ(parse_idx_forecast_hour("  7 hour fcst "), 7u);
    EXPECT_EQ(parse_idx_forecast_hour("+12 hour fcst"), 12u);
    EXPECT_EQ(parse_idx_forecast_hour("0-7 hour acc fcst"), std::nullopt);
    EXPECT_EQ(parse_idx_forecast_hour("6-7 hour ave fcst"), std::nullopt);
    EXPECT_EQ(parse_idx_window("6-9 hour acc fcst"), (std::pair<std::uint32_t, std::uint32_t>{6, 9}));
    EXPECT_EQ(parse_idx_window("9-6 hour acc fcst"), std::nullopt);
}

TEST(GfsGrid, SamplerNodes) {
    std::vector<double> v(721 * 1440);
    for (std::size_t r = 0; r < 721; ++r) {
        for (std::size_t c = 0; c < 1440; ++c) v[r * 1440 + c] = static_cast<double>(r * 10000 + c);
    }
    const auto out = sample_grid_bilinear(v, 1440, 721, {85, -85, 0, 0, 0, 90, 0}, {0, 0, -180, 171, 359.9, 0, 359.875});
    EXPECT_EQ(out[0], 200000);        // row 20
    EXPECT_EQ(out[1], 7000000);       // row 700
    EXPECT_EQ(out[2], 3600720);       // column 720
    EXPECT_EQ(out[3], 3600684);       // column 684
    EXPECT_NEAR(out[4], 3600000 + 1439 * 0.4, 0.5);  // between column 1439 and column 0
    EXPECT_EQ(out[5], 0);             // the first row
    EXPECT_NEAR(out[6], 3600000 + 1439 * 0.5, 0.5);
}

// A GRIB2 message written by ecCodes: 1° grid, values f(row, col).
struct Msg {
    std::string packing = "grid_simple";
    bool south = false;
    bool bitmap = false;
    long category = 0, number = 0, surface = 103, level = 2;
};
std::string write_message(const Msg& m, const std::function<double(int, int)>& f, codes_handle** keep = nullptr) {
    codes_handle* h = codes_handle_new_from_samples(nullptr, "regular_ll_sfc_grib2");
    EXPECT_NE(h, nullptr);
    // The packing first: changing it repacks the values the handle holds for its present grid.
    std::size_t len = m.packing.size();
    codes_set_string(h, "packingType", m.packing.c_str(), &len);
    codes_set_long(h, "parameterCategory", m.category);
    codes_set_long(h, "parameterNumber", m.number);
    codes_set_long(h, "typeOfFirstFixedSurface", m.surface);
    codes_set_long(h, "scaledValueOfFirstFixedSurface", m.level);
    codes_set_long(h, "Ni", 360);
    codes_set_long(h, "Nj", 181);
    codes_set_double(h, "latitudeOfFirstGridPointInDegrees", m.south ? -90 : 90);
    codes_set_double(h, "latitudeOfLastGridPointInDegrees", m.south ? 90 : -90);
    codes_set_double(h, "longitudeOfFirstGridPointInDegrees", 0);
    codes_set_double(h, "longitudeOfLastGridPointInDegrees", 359);
    codes_set_double(h, "iDirectionIncrementInDegrees", 1);
    codes_set_double(h, "jDirectionIncrementInDegrees", 1);
    codes_set_long(h, "jScansPositively", m.south ? 1 : 0);
    if (m.bitmap) {
        codes_set_long(h, "bitmapPresent", 1);
        codes_set_double(h, "missingValue", 9999);
    }
    codes_set_long(h, "bitsPerValue", 16);
    std::vector<double> v(181 * 360);
    for (int r = 0; r < 181; ++r) for (int c = 0; c < 360; ++c) v[r * 360 + c] = f(r, c);
    codes_set_double_array(h, "values", v.data(), v.size());
    const void* msg = nullptr;
    std::size_t size = 0;
    codes_get_message(h, &msg, &size);
    std::string out(static_cast<const char*>(msg), size);
    if (keep) *keep = h;
    else codes_handle_delete(h);
    return out;
}

// What ecCodes itself reads from the message.
std::vector<double> oracle(const std::string& bytes) {
    codes_handle* h = codes_handle_new_from_message(nullptr, bytes.data(), bytes.size());
    std::size_t n = 0;
    codes_get_size(h, "values", &n);
    std::vector<double> v(n);
    codes_get_double_array(h, "values", v.data(), &n);
    codes_handle_delete(h);
    return v;
}

TEST(GfsGrid, DecoderAgainstEcCodes) {
    auto temp = [](int r, int c) { return 250 + r * 0.3 + std::sin(c * 0.1) * 5; };
    const GribField tmp{0, 0, 0, 103, 2};
    for (const char* packing : {"grid_simple", "grid_complex", "grid_jpeg"}) {
        Msg m;
        m.packing = packing;
        const std::string bytes = write_message(m, temp);
        auto g = decode_grib_message(bytes, &tmp);
        ASSERT_TRUE(g) << packing << ": " << g.error();
        EXPECT_EQ(g->rows, 181u);
        EXPECT_EQ(g->cols, 360u);
        EXPECT_EQ(g->values, oracle(bytes)) << packing;
    }
    // Bitmap points come as NaN, not as the 9999 filler.
    Msg b;
    b.bitmap = true;
    auto g = decode_grib_message(write_message(b, [&](int r, int c) { return r > 150 ? 9999 : temp(r, c); }), &tmp);
    ASSERT_TRUE(g) << g.error();
    EXPECT_TRUE(std::isnan(g->values[160 * 360]));
    EXPECT_NEAR(g->values[10 * 360], temp(10, 0), 0.01);

    struct Bad {
        std::string bytes;
        std::string error;
    };
    Msg south;
    south.south = true;
    const std::string good = write_message(Msg{}, temp);
    const std::vector<Bad> bad = {
        {write_message(south, temp), "grib layout: "},
        {good.substr(0, good.size() / 2), "grib decode: message truncated"},
        {"<html>Service Unavailable</html>", "grib decode: not a valid GRIB2 message at offset 0"},
        {"GRIB" + std::string(12, '\0'), "grib decode: not a valid GRIB2 message at offset 0"},
    };
    for (const Bad& c : bad) {
        auto r = decode_grib_message(c.bytes, &tmp);
        ASSERT_FALSE(r) << c.error;
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
    // Another field than the one wanted is refused rather than used in its place.
    Msg prmsl;
    prmsl.category = 3, prmsl.number = 1, prmsl.surface = 101, prmsl.level = 0;
    EXPECT_FALSE(decode_grib_message(write_message(prmsl, temp), &tmp));
}

// Messages cut from a real GFS file: Debian's python-grib-doc 2.1.4-2,
// examples/gfs.t12z.pgrbf120.2p5deg.grib2 (NCEP GFS, 2.5°, 144 × 73, complex packing with
// spatial differencing; sha256 ad2cb95d…f607): its 2 m temperature (record 217), its mean sea-level
// pressure (339) and its 10 m wind, U and V packed in one message (222/223, the case in which a
// reader that takes the message's first field gives V the values of U). The point values are what
// `grib_get_data` prints for them.
std::string fixture(const char* name) {
    const std::string path = std::string(VANTORIX_TEST_FIXTURES) + "/weather/" + name;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    if (!f) return {};
    std::string out;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
}

// ecCodes' own values of the message's `sub`-th field (1-based), read as a file with its
// multi-field support on (as `grib_get_data` reads it).
std::vector<double> oracle_field(const std::string& bytes, int sub) {
    std::FILE* f = std::tmpfile();
    std::vector<double> v;
    if (!f) return v;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    codes_grib_multi_support_on(nullptr);
    // Its state of a multi-field message is kept per FILE*, and a new stream can reuse an address.
    codes_grib_multi_support_reset_file(nullptr, f);
    int err = 0;
    for (int i = 1; i <= sub; ++i) {
        codes_handle* h = codes_handle_new_from_file(nullptr, f, PRODUCT_GRIB, &err);
        if (!h) break;
        if (i == sub) {
            std::size_t n = 0;
            codes_get_size(h, "values", &n);
            v.resize(n);
            codes_get_double_array(h, "values", v.data(), &n);
        }
        codes_handle_delete(h);
    }
    codes_grib_multi_support_off(nullptr);
    std::fclose(f);
    return v;
}

TEST(GfsGrid, RealGfsMessages) {
    struct Point {
        double lat, lon, value;
    };
    struct Case {
        const char* file;
        GribField field;
        unsigned sub;  // as the inventory numbers it ("222.2"), 0 for a message of one field
        std::vector<Point> points;
    };
    const std::vector<Case> cases = {
        {"gfs-2p5-tmp-2m.grib2", {0, 0, 0, 103, 2}, 0, {{90, 0, 241.03}, {0, 180, 299.20}}},
        {"gfs-2p5-prmsl.grib2", {0, 3, 1, 101, 0}, 0, {{50, 10, 102381.77}, {0, 180, 100804.53}}},
        {"gfs-2p5-wind-10m.grib2", {0, 2, 2, 103, 10}, 1, {{50, 10, 5.15}, {0, 180, -9.17}}},
        {"gfs-2p5-wind-10m.grib2", {0, 2, 3, 103, 10}, 2, {{50, 10, 3.76}, {0, 180, -1.85}}},
        // Found by parameter when the inventory gives no sub-field number.
        {"gfs-2p5-wind-10m.grib2", {0, 2, 3, 103, 10}, 0, {{50, 10, 3.76}, {0, 180, -1.85}}},
    };
    for (const Case& c : cases) {
        const std::string bytes = fixture(c.file);
        auto g = decode_grib_message(bytes, &c.field, c.sub);
        ASSERT_TRUE(g) << c.file << " " << c.field.number << ": " << g.error();
        EXPECT_EQ(g->rows, 73u);
        EXPECT_EQ(g->cols, 144u);
        const auto want = oracle_field(bytes, c.field.number == 3 ? 2 : 1);
        ASSERT_EQ(g->values.size(), want.size());
        EXPECT_EQ(g->values, want) << c.file << " field " << c.field.number;
        for (const Point& p : c.points) {
            const auto i = static_cast<std::size_t>((90 - p.lat) / 2.5) * 144 + static_cast<std::size_t>(p.lon / 2.5);
            EXPECT_NEAR(g->values[i], p.value, 0.005) << c.file << " at " << p.lat << "," << p.lon;
        }
    }
    // The wind message holds no temperature: refused, not read as another field.
    const GribField temperature{0, 0, 0, 103, 2};
    EXPECT_FALSE(decode_grib_message(fixture("gfs-2p5-wind-10m.grib2"), &temperature));
}

TEST(GfsGrid, SharedMessageGivesEachFieldItsOwnValues) {
    Msg u, v;
    u.category = 2, u.number = 2, u.level = 10;
    v.category = 2, v.number = 3, v.level = 10;
    codes_handle *hu = nullptr, *hv = nullptr;
    write_message(u, [](int, int) { return 5.0; }, &hu);
    write_message(v, [](int, int) { return -3.0; }, &hv);
    codes_multi_handle* mh = codes_grib_multi_handle_new(nullptr);
    codes_grib_multi_handle_append(hu, 0, mh);
    codes_grib_multi_handle_append(hv, 4, mh);
    char* buf = nullptr;
    std::size_t size = 0;
    FILE* mem = open_memstream(&buf, &size);
    codes_grib_multi_handle_write(mh, mem);
    std::fclose(mem);
    const std::string bytes(buf, size);
    std::free(buf);
    codes_grib_multi_handle_delete(mh);
    codes_handle_delete(hu);
    codes_handle_delete(hv);

    const GribField ugrd{0, 2, 2, 103, 10}, vgrd{0, 2, 3, 103, 10};
    for (int pass = 0; pass < 2; ++pass) {  // the second pass shows no state is left behind
        auto gu = decode_grib_message(bytes, &ugrd, 1);
        auto gv = decode_grib_message(bytes, &vgrd, 2);
        ASSERT_TRUE(gu && gv);
        EXPECT_NEAR(gu->values[100], 5, 0.01);
        EXPECT_NEAR(gv->values[100], -3, 0.01);
    }
    EXPECT_FALSE(decode_grib_message(bytes, &vgrd, 1));  // "N.1" names U's place: not V
}

// Against the stand-in's NOMADS tree (1° files, written with the same formulas as MET Norway's).
class GfsStandIn : public test_support::StandInSuite<GfsStandIn> {
public:
    static constexpr const char* kProbe = "noaa_nomads";
    static std::vector<std::string> world_args() { return {"--gfs-grid", "1"}; }
    static std::vector<std::string> resets() { return {"/control/gfs?reset=1", "/control/weather?reset=1"}; }

protected:
    GridEnv env() {
        GridEnv e;
        e.met_norway_url = world_->url("met_norway");
        e.nomads_url = world_->url("noaa_nomads");
        e.cache = &cache_;
        return e;
    }
    GridCache cache_;
};

const std::vector<std::string> kAll = {"temperature_2m", "dew_point_2m", "relative_humidity_2m", "pressure_msl",
                                       "cloud_cover", "wind_speed_10m", "wind_direction_10m", "wind_gusts_10m",
                                       "precipitation", "uv_index", "cape"};

TEST_F(GfsStandIn, AgreesWithMetNorwayInEveryUnit) {
    auto gfs = run(build_gfs_grid(kAll, env()));
    ASSERT_TRUE(gfs) << gfs.error();
    EXPECT_EQ(gfs->provider, "grib-gfs");
    EXPECT_EQ(gfs->model, "gfs.0p25");
    auto met = run(build_met_norway_grid(kAll, env()));
    ASSERT_TRUE(met) << met.error();
    ASSERT_EQ(gfs->hour0_ms, met->hour0_ms);
    // Hours 1 and 5 (hour 0 may only have a longer precipitation window), every point: both
    // carry the stand-in's formulas (MET rounded to 0.1).
    struct Tol {
        const char* name;
        double tol;
    };
    for (const Tol& t : {Tol{"temperature_2m", 0.2}, Tol{"dew_point_2m", 0.3}, Tol{"relative_humidity_2m", 0.3},
                         Tol{"pressure_msl", 0.2}, Tol{"cloud_cover", 0.2}, Tol{"wind_speed_10m", 0.15},
                         Tol{"wind_gusts_10m", 0.2}, Tol{"precipitation", 0.15}, Tol{"uv_index", 0.2}}) {
        const auto& a = gfs->matrices.at(t.name);
        const auto& b = met->matrices.at(t.name);
        for (std::size_t h : {1u, 5u}) {
            for (std::size_t p = 0; p < 1400; ++p) {
                const std::size_t i = h * 1400 + p;
                ASSERT_NEAR(a[i], b[i], t.tol) << t.name << " hour " << h << " point " << p;
            }
        }
    }
    // Directions agree on the circle.
    const auto& da = gfs->matrices.at("wind_direction_10m");
    const auto& db = met->matrices.at("wind_direction_10m");
    for (std::size_t p = 0; p < 1400; ++p) {
        if (gfs->matrices.at("wind_speed_10m")[p] < 1) continue;
        const double d = std::fmod(std::abs(da[p] - db[p]), 360.0);
        ASSERT_LT(std::min(d, 360 - d), 1.5) << p;
    }
    EXPECT_TRUE(std::any_of(gfs->matrices.at("cape").begin(), gfs->matrices.at("cape").end(), [](float v) { return v > 100; }));
}

TEST_F(GfsStandIn, FaultsOfTheTree) {
    struct Case {
        std::string control;
        std::vector<std::string> vars;
        std::string error;          // empty: the call succeeds
        std::string logged;         // a line that must appear
        std::size_t logged_count;
    };
    const std::vector<Case> cases = {
        {"idx_status=503", {"uv_index", "temperature_2m"}, "GFS: no matching records found in .idx files",
         "[weather/grib] idx fetch failed: idx ", 144},
        {"missing_run=1", {"cape"}, "GFS: no matching records found in .idx files", "HTTP 404 Not Found", 72},
        {"whole_file=1", {"pressure_msl"}, "GFS: every record fetch failed", "record fetch failed: range body: ", 72},
        {"non_grib=1", {"cape"}, "GFS: every record fetch failed", "not a valid GRIB2 message at offset 0", 72},
        {"truncated=1", {"cape"}, "GFS: every record fetch failed", "grib decode: message truncated", 72},
        {"layout=south", {"cape"}, "GFS: every record fetch failed", "grib layout: ", 72},
        {"bad_idx=1", {"cape"}, "", "", 0},
        {"packing=jpeg", {"cape"}, "", "", 0},
        {"multi=1", {"wind_direction_10m", "wind_speed_10m"}, "", "", 0},
        {"fail_record=TMP", {"temperature_2m", "pressure_msl"}, "", "HTTP 500 Internal Server Error", 72},
        {"bitmap=1", {"temperature_2m"}, "", "", 0},
        {"", {"snow"}, "GFS: no requested variables map to GFS fields", "", 0},
    };
    for (const Case& c : cases) {
        world_->control("/control/gfs?reset=1&" + c.control);
        test::LogCapture log;
        auto g = run(build_gfs_grid(c.vars, env()));
        if (c.error.empty()) {
            ASSERT_TRUE(g) << c.control << ": " << g.error();
        } else {
            ASSERT_FALSE(g) << c.control;
            EXPECT_EQ(g.error(), c.error) << c.control;
        }
        if (!c.logged.empty()) EXPECT_EQ(log.matching(c.logged).size(), c.logged_count) << c.control << "\n" << log.all().substr(0, 600);
        if (c.control == "multi=1") {
            // V is V, not U's values over again: the direction has the stand-in's spread.
            const auto& d = g->matrices.at("wind_direction_10m");
            EXPECT_TRUE(std::any_of(d.begin(), d.begin() + 1400, [](float x) { return std::abs(x - 270) > 5 && std::abs(x - 90) > 5; }));
        }
        if (c.control == "fail_record=TMP") {
            const auto& t = g->matrices.at("temperature_2m");
            EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](float x) { return std::isnan(x); }));
            EXPECT_FALSE(std::isnan(g->matrices.at("pressure_msl")[0]));
        }
        if (c.control == "bitmap=1") {
            const auto& t = g->matrices.at("temperature_2m");
            EXPECT_TRUE(std::isnan(t[1399]));  // −85: in the missing area
            EXPECT_FALSE(std::isnan(t[0]));
        }
    }
}

// Against the stand-in serving the real 2.5° GFS file (the one the fixtures above are cut from) as
// every hour: the whole road (inventory, ranges, decoding, sampling, units) on real records.
constexpr const char* kGfsSample = "/usr/share/doc/python-grib-doc/examples/gfs.t12z.pgrbf120.2p5deg.grib2";

class GfsSampleStandIn : public test_support::StandInSuite<GfsSampleStandIn> {
public:
    static constexpr const char* kProbe = "noaa_nomads";
    static std::vector<std::string> world_args() { return {"--gfs-sample", kGfsSample}; }
    static std::vector<std::string> resets() { return {"/control/gfs?reset=1"}; }

protected:
    void SetUp() override {
        if (std::FILE* f = std::fopen(kGfsSample, "rb")) std::fclose(f);
        else GTEST_SKIP() << "no " << kGfsSample << " (Debian package python-grib-doc, installed by scripts/setup.sh)";
        StandInSuite::SetUp();
    }
    GridEnv env() {
        GridEnv e;
        e.nomads_url = world_->url("noaa_nomads");
        e.cache = &cache_;
        return e;
    }
    GridCache cache_;
};

TEST_F(GfsSampleStandIn, RealRecordsSampledOntoTheLattice) {
    auto g = run(build_gfs_grid({"temperature_2m", "pressure_msl", "wind_speed_10m", "wind_direction_10m"}, env()));
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->provider, "grib-gfs");
    const auto grid = [](const char* file, const GribField& f) { return decode_grib_message(fixture(file), &f)->values; };
    const auto at = [&](const std::vector<double>& v) { return sample_grid_bilinear(v, 144, 73, g->lats, g->lons); };
    const auto t = at(grid("gfs-2p5-tmp-2m.grib2", {0, 0, 0, 103, 2}));
    const auto p = at(grid("gfs-2p5-prmsl.grib2", {0, 3, 1, 101, 0}));
    const auto u = at(grid("gfs-2p5-wind-10m.grib2", {0, 2, 2, 103, 10}));
    const auto v = at(grid("gfs-2p5-wind-10m.grib2", {0, 2, 3, 103, 10}));
    const std::size_t n = g->lats.size();
    ASSERT_EQ(g->matrices.at("temperature_2m").size() % n, 0u);
    for (std::size_t hour : {1u, 7u}) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t k = hour * n + i;
            ASSERT_NEAR(g->matrices.at("temperature_2m")[k], t[i] - 273.15, 0.01) << i;
            ASSERT_NEAR(g->matrices.at("pressure_msl")[k], p[i] / 100, 0.01) << i;
            ASSERT_NEAR(g->matrices.at("wind_speed_10m")[k], std::hypot(u[i], v[i]), 0.01) << i;
        }
    }
    // The direction comes from V's own values, not U's twice (which would give only 45° or 225°).
    const auto& d = g->matrices.at("wind_direction_10m");
    EXPECT_GT(std::count_if(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n),
                            [](float x) { return std::abs(x - 45) > 2 && std::abs(x - 225) > 2; }),
              static_cast<std::ptrdiff_t>(n / 2));
}

}  // namespace
}  // namespace vx::weather
