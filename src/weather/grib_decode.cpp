/*
 * Turns the bytes of one GRIB2 message into a grid of doubles and samples such a grid at chosen
 * points. decode_grib_message first walks the section chain itself, so truncated or broken input
 * is refused before ecCodes sees it, then opens one field at a time and compares its codes with
 * the wanted ones. grid_of accepts only the row and column layout that sample_grid_bilinear
 * assumes, which ties the two together: a change to one needs a change to the other. The ecCodes
 * context is the only state that outlives a call.
 */
#include "weather/grib_decode.hpp"

#include <eccodes.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "base/log.hpp"

namespace vx::weather {
namespace {

// Ties an inventory name and level to the codes that matches compares. An empty level in the field
// means the level value is not checked, only the surface type.
struct Known {
    std::string_view name;
    std::string_view level;
    GribField field;
};

// Inventory names and levels of the fields the grid reads (GRIB2 code table 4.2 and 4.5).
const Known kKnown[] = {
    {"TMP", "2 m above ground", {0, 0, 0, 103, 2}},
    {"DPT", "2 m above ground", {0, 0, 6, 103, 2}},
    {"RH", "2 m above ground", {0, 1, 1, 103, 2}},
    {"UGRD", "10 m above ground", {0, 2, 2, 103, 10}},
    {"VGRD", "10 m above ground", {0, 2, 3, 103, 10}},
    {"GUST", "surface", {0, 2, 22, 1, std::nullopt}},
    {"APCP", "surface", {0, 1, 8, 1, std::nullopt}},
    {"CAPE", "surface", {0, 7, 6, 1, std::nullopt}},
    {"TCDC", "entire atmosphere", {0, 6, 1, 10, std::nullopt}},
    {"PRMSL", "mean sea level", {0, 3, 1, 101, std::nullopt}},
    {"DUVB", "surface", {0, 4, 51, 1, std::nullopt}},
};

// The static initialiser runs once, even with several threads, so the log hook is in place before
// the first message is decoded. Warnings and errors from ecCodes go to the application log; its
// other levels are dropped.
codes_context* context() {
    static codes_context* ctx = [] {
        codes_context* c = codes_context_get_default();
        codes_context_set_logging_proc(c, [](const codes_context*, int level, const char* msg) {
            if (level == GRIB_LOG_ERROR || level == GRIB_LOG_FATAL || level == GRIB_LOG_WARNING) {
                log::info("weather/grib", "{}", msg ? msg : "");
            }
        });
        return c;
    }();
    return ctx;
}

// Reads n bytes, at most 8, as a big-endian number: 00 00 01 2C gives 300. The caller must make
// sure that at + n stays inside b.
std::uint64_t be(std::string_view b, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// The message's fields, each as a message of its own: section 0 with the field's length, the
// latest sections 1 to 3, the field's 4 to 7 and the end section. A message that repeats sections
// 4 to 7 (U and V often share one) so decodes field by field with no shared reader state.
Result<std::vector<std::string>> split_fields(std::string_view b) {
    if (b.size() < 16 || b.substr(0, 4) != "GRIB" || static_cast<unsigned char>(b[7]) != 2) {
        return err("grib decode: not a valid GRIB2 message at offset 0");
    }
    const std::uint64_t total = be(b, 8, 8);
    // 20 bytes are the 16 of section 0 plus the 4 of the end mark. Bytes after the stated length
    // are allowed and ignored.
    if (total < 20 || total > b.size()) {
        return err(fmt::format("grib decode: message truncated ({} of {} bytes)", b.size(), total));
    }
    // Views of the latest section of each number; slot 0 stays unused. A repeated section replaces
    // the earlier one, while those not repeated carry over to the next field.
    std::string_view sec[8];
    std::vector<std::string> fields;
    std::size_t at = 16;
    bool ended = false;
    while (at + 4 <= total) {
        if (b.substr(at, 4) == "7777") {
            ended = true;
            break;
        }
        if (at + 5 > total) return err("grib decode: broken section chain");
        const std::uint64_t len = be(b, at, 4);
        // A section needs 4 length bytes and 1 number byte. Without the lower bound a length of 0
        // would keep the loop on the same spot forever.
        if (len < 5 || at + len > total) return err("grib decode: broken section chain");
        const unsigned n = static_cast<unsigned char>(b[at + 4]);
        if (n < 1 || n > 7) return err("grib decode: broken section chain");
        const std::string_view here = b.substr(at, len);
        // Bitmap indicator 254: the previous field's bitmap applies.
        if (!(n == 6 && len >= 6 && static_cast<unsigned char>(here[5]) == 254 && !sec[6].empty())) sec[n] = here;
        // Section 7 holds the data and so completes a field. Section 2 is optional and may be
        // empty here; the others must have been seen.
        if (n == 7) {
            if (sec[1].empty() || sec[3].empty() || sec[4].empty() || sec[5].empty() || sec[6].empty()) {
                return err("grib decode: broken section chain");
            }
            std::string f(b.substr(0, 16));
            for (unsigned k = 1; k <= 7; ++k) f += sec[k];
            f += "7777";
            // The copied section 0 still states the whole message's length, so bytes 8 to 15 are
            // rewritten, highest byte first. A 300-byte field ends them in 01 2C.
            const std::uint64_t flen = f.size();
            for (int i = 0; i < 8; ++i) f[8 + i] = static_cast<char>((flen >> (56 - 8 * i)) & 0xff);
            fields.push_back(std::move(f));
        }
        at += len;
    }
    if (!ended) return err("grib decode: message truncated (no end section)");
    if (fields.empty()) return err("grib decode: message holds no data section");
    return fields;
}

// The default fallback is the lowest long, which no GRIB code equals, so a key that cannot be read
// makes matches fail.
long get_long(codes_handle* h, const char* key, long fallback = std::numeric_limits<long>::min()) {
    long v = 0;
    return codes_get_long(h, key, &v) == 0 ? v : fallback;
}

bool matches(codes_handle* h, const GribField& f) {
    if (get_long(h, "discipline") != f.discipline || get_long(h, "parameterCategory") != f.category ||
        get_long(h, "parameterNumber") != f.number || get_long(h, "typeOfFirstFixedSurface") != f.surface) {
        return false;
    }
    return !f.level || get_long(h, "level") == *f.level;
}

// Checks the layout before the values are read. At least two rows are required because the sampler
// divides by rows - 1. A first latitude that cannot be read stays 0 and fails the test for 90.
Result<DecodedGrid> grid_of(codes_handle* h) {
    char type[64] = {};
    std::size_t type_len = sizeof type;
    if (codes_get_string(h, "gridType", type, &type_len) != 0) return err("grid_dimensions: no grid type");
    long ni = 0, nj = 0;
    if (int e = codes_get_long(h, "Ni", &ni); e != 0) return err(fmt::format("grid_dimensions: {}", codes_get_error_message(e)));
    if (int e = codes_get_long(h, "Nj", &nj); e != 0) return err(fmt::format("grid_dimensions: {}", codes_get_error_message(e)));
    double lat0 = 0, lon0 = 0;
    codes_get_double(h, "latitudeOfFirstGridPointInDegrees", &lat0);
    codes_get_double(h, "longitudeOfFirstGridPointInDegrees", &lon0);
    // The sampler's layout, or the record would be read upside down or shifted.
    if (std::string_view(type) != "regular_ll" || ni < 1 || nj < 2 || std::abs(lat0 - 90) > 1e-6 ||
        std::abs(lon0) > 1e-6 || get_long(h, "iScansNegatively", 0) != 0 || get_long(h, "jScansPositively", 0) != 0 ||
        get_long(h, "jPointsAreConsecutive", 0) != 0) {
        return err(fmt::format("grib layout: {} grid {}x{} from {},{} is not a global grid from 90 N, 0 E", type, ni, nj,
                               lat0, lon0));
    }
    std::size_t n = 0;
    if (int e = codes_get_size(h, "values", &n); e != 0) return err(fmt::format("data: {}", codes_get_error_message(e)));
    DecodedGrid g;
    g.rows = static_cast<std::uint64_t>(nj);
    g.cols = static_cast<std::uint64_t>(ni);
    // The sampler indexes row × cols + column, so a count that differs from the grid's shape would
    // misplace values or read outside them.
    if (n != g.rows * g.cols) {
        return err(fmt::format("grib value count mismatch: got {} expected {}*{}={}", n, g.cols, g.rows, g.rows * g.cols));
    }
    g.values.resize(n);
    if (int e = codes_get_double_array(h, "values", g.values.data(), &n); e != 0) {
        return err(fmt::format("data: {}", codes_get_error_message(e)));
    }
    // With a bitmap, absent points carry a marker number. They become NaN so that the marker is
    // not blended into neighbouring samples.
    if (get_long(h, "bitmapPresent", 0) == 1) {
        double missing = 9999;
        codes_get_double(h, "missingValue", &missing);
        for (double& v : g.values) {
            if (v == missing) v = std::numeric_limits<double>::quiet_NaN();
        }
    }
    return g;
}

// Deletes the handle on every way out of the scope. It must not be copied, or the handle would be
// deleted twice.
struct HandleGuard {
    codes_handle* h;
    ~HandleGuard() {
        if (h) codes_handle_delete(h);
    }
};

}  // namespace

// Name and level must both match exactly. For an unknown pair the caller in the grid builder
// passes no wanted field, and the decoder then checks none.
std::optional<GribField> grib_field_of(std::string_view name, std::string_view level) {
    for (const Known& k : kKnown) {
        if (k.name == name && k.level == level) return k.field;
    }
    return std::nullopt;
}

// sub counts from 1, in the order of the message's data sections, and 0 means the first field that
// matches. A message with a single field ignores sub. A null want accepts whatever field is met
// first.
Result<DecodedGrid> decode_grib_message(std::string_view bytes, const GribField* want, unsigned sub) {
    codes_context* ctx = context();
    auto shape = split_fields(bytes);
    if (!shape) return err(shape.error());
    const std::vector<std::string>& fields = *shape;
    if (fields.size() == 1) {
        // The one field decodes from the caller's bytes, without a copy.
        HandleGuard g{codes_handle_new_from_message(ctx, bytes.data(), fields[0].size())};
        if (!g.h) return err("grib decode: not a valid GRIB2 message at offset 0");
        if (want && !matches(g.h, *want)) return err("grib decode: the message holds another field");
        return grid_of(g.h);
    }
    // With sub = 2 only the second field is opened, and if it is not the wanted one the call fails
    // without trying the others.
    for (unsigned index = 1; index <= fields.size(); ++index) {
        if (sub != 0 && sub != index) continue;
        HandleGuard g{codes_handle_new_from_message(ctx, fields[index - 1].data(), fields[index - 1].size())};
        if (!g.h) return err("grib decode: not a valid GRIB2 message at offset 0");
        if (!want || matches(g.h, *want)) return grid_of(g.h);
    }
    return err(fmt::format("grib decode: no matching field among the message's {} fields", fields.size()));
}

// Expects row 0 at 90 N and column 0 at 0 E. A grid too small for its stated shape gives NaN for
// each latitude.
std::vector<float> sample_grid_bilinear(const std::vector<double>& values, std::uint64_t cols, std::uint64_t rows,
                                        const std::vector<double>& lats, const std::vector<double>& lons) {
    std::vector<float> out;
    out.reserve(lats.size());
    if (rows < 2 || cols < 1 || values.size() < rows * cols) {
        out.assign(lats.size(), std::numeric_limits<float>::quiet_NaN());
        return out;
    }
    // Both poles are rows, so 721 rows make 720 steps of 0.25°. Columns wrap around, so 1440 of
    // them make 1440 steps of 0.25°.
    const double dlat = 180.0 / static_cast<double>(rows - 1);
    const double dlon = 360.0 / static_cast<double>(cols);
    const auto R = static_cast<std::int64_t>(rows);
    const auto C = static_cast<std::int64_t>(cols);
    for (std::size_t i = 0; i < lats.size() && i < lons.size(); ++i) {
        const double y = (90.0 - lats[i]) / dlat;
        const double fy = std::floor(y);
        // Converting NaN or a huge double to an integer is undefined, hence the test and the clamp
        // before the cast. A NaN coordinate still gives NaN through dy or dx.
        std::int64_t r0 = std::isnan(fy) ? 0 : static_cast<std::int64_t>(std::clamp(fy, -1e15, 1e15));
        r0 = std::clamp<std::int64_t>(r0, 0, R - 1);
        // On the last row both rows are the same, so the south pole reads no row beyond the grid.
        const std::int64_t r1 = std::min(r0 + 1, R - 1);
        const double lon = lons[i] < 0 ? lons[i] + 360.0 : lons[i];
        const double x = lon / dlon;
        const double fx = std::floor(x);
        std::int64_t c0 = std::isnan(fx) ? 0 : static_cast<std::int64_t>(std::clamp(fx, -1e15, 1e15));
        // Column indexes wrap: longitude 359.9 on 1440 columns gives x = 1439.6, so columns 1439
        // and 0 are blended. Adding C keeps the remainder from being negative.
        c0 = ((c0 % C) + C) % C;
        const std::int64_t c1 = (c0 + 1) % C;
        const double dy = std::clamp(y - static_cast<double>(r0), 0.0, 1.0);
        const double dx = std::clamp(x - fx, 0.0, 1.0);
        auto v = [&](std::int64_t r, std::int64_t c) { return values[static_cast<std::size_t>(r * C + c)]; };
        // Weights the four corners by distance. Latitude 40.1 on 721 rows gives y = 199.6, so row
        // 199 counts 0.4 and row 200 counts 0.6. A NaN corner makes the sample NaN even at weight
        // 0.
        const double value = v(r0, c0) * (1 - dx) * (1 - dy) + v(r0, c1) * dx * (1 - dy) + v(r1, c0) * (1 - dx) * dy +
                             v(r1, c1) * dx * dy;
        out.push_back(static_cast<float>(value));
    }
    return out;
}

}  // namespace vx::weather
