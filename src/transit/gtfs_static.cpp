#include "transit/gtfs_static.hpp"

#include <boost/json.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include "base/gzip_lines.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "core/runtime.hpp"
#include "core/user_prefs.hpp"
#include "transit/agency_table.hpp"
#include "transit/data_store.hpp"
#include "transit/stop_index.hpp"
#include "transit/vehicle_feed.hpp"

namespace vx::transit {

namespace bj = boost::json;
namespace fs = std::filesystem;

void tag_invoke(bj::value_from_tag, bj::value& jv, const TransitDownloadSummary& s) {
    bj::object o;
    o["agency_id"] = s.agency_id;
    o["stops"] = s.stops;
    o["shapes"] = s.shapes;
    o["stopsPath"] = s.stopsPath;
    o["shapesPath"] = s.shapesPath;
    jv = std::move(o);
}

namespace {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct StringEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
template <class V>
using Map = boost::unordered_flat_map<std::string, V, StringHash, StringEq>;

struct Stop {
    double lat, lon;
    std::string name;
};
struct Point {
    std::uint32_t seq;
    double lat, lon;
};

// Decimal floating point with an optional sign; the words for infinity and not-a-number too.
std::optional<double> parse_float(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::string_view body = s;
    bool negative = false;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
        if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
    if (ptr != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Rounded the way a decimal reader rounds: to infinity or to zero.
        d = body.find_first_of("eE") != std::string_view::npos && body[body.find_first_of("eE") + 1] == '-'
                ? 0.0
                : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -d : d;
}

// The files' numbers and texts, the same bytes as json::append_number / append_string give,
// placed without a temporary string per value.
void put_number(std::string& out, double d) {
    char buf[40];
    out.append(buf, json::format_number(buf, d));
}
void put_string(std::string& out, std::string_view s) {
    if (json::is_plain(s)) {
        out += '"';
        out.append(s);
        out += '"';
        return;
    }
    const std::size_t at = out.size();
    out.resize(at + json::string_bound(s.size()));
    out.resize(at + json::format_string(out.data() + at, s));
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > 0xffffffffull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::string header_list(const std::vector<std::string>& fields, std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : fields[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

// One text table read line by line: the header finds the needed columns, every record with
// enough fields goes to the table's own handler.
template <std::size_t N>
class Table {
public:
    explicit Table(std::array<std::string_view, N> names) : names_(names) {}
    virtual ~Table() = default;

    void line(std::string_view l) {
        if (!header_seen_) {
            header_seen_ = true;
            const std::size_t n = split_csv_record_into(l, fields_);
            bool all = true;
            for (std::size_t c = 0; c < N; ++c) {
                auto it = std::find(fields_.begin(), fields_.begin() + n, names_[c]);
                if (it == fields_.begin() + n) {
                    all = false;
                    continue;
                }
                col_[c] = static_cast<std::size_t>(it - fields_.begin());
                need_ = std::max(need_, col_[c] + 1);
            }
            usable_ = all;
            if (!all) missing(header_list(fields_, n));
            return;
        }
        if (!usable_) return;
        if (split_record(l) < need_) return;
        record();
    }
    // A line past the length cap: a refused header leaves the table unread, a refused record is
    // skipped.
    void refused() {
        if (header_seen_) return;
        header_seen_ = true;
        usable_ = false;
    }

protected:
    virtual void missing(const std::string&) {}
    virtual void record() = 0;
    std::string_view f(std::size_t c) const { return views_[col_[c]]; }

private:
    // A record's fields as views: into the line itself when it has no quote and no field starts or
    // ends with a byte that could be white space (nothing to unquote or trim: the common case);
    // else into the fields split_csv_record_into gives.
    std::size_t split_record(std::string_view l) {
        const auto plain_end = [](char c) { return c > ' ' && c < 0x7f; };
        if (l.find('"') == std::string_view::npos) {
            views_.clear();
            bool plain = true;
            for (std::size_t start = 0;;) {
                const std::size_t comma = l.find(',', start);
                const std::string_view field =
                    l.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
                if (!field.empty() && !(plain_end(field.front()) && plain_end(field.back()))) {
                    plain = false;
                    break;
                }
                views_.push_back(field);
                if (comma == std::string_view::npos) break;
                start = comma + 1;
            }
            if (plain) return views_.size();
        }
        const std::size_t n = split_csv_record_into(l, fields_);
        views_.assign(fields_.begin(), fields_.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }

    std::array<std::string_view, N> names_;
    std::array<std::size_t, N> col_{};
    std::size_t need_ = 0;
    bool header_seen_ = false;
    bool usable_ = false;
    std::vector<std::string> fields_;
    std::vector<std::string_view> views_;
};

class StopsTable final : public Table<4> {
public:
    StopsTable() : Table({"stop_id", "stop_name", "stop_lat", "stop_lon"}) {}
    Map<Stop> stops;

private:
    void missing(const std::string& header) override {
        log::info("transit-data", "stops.txt header missing required columns; got {}", header);
    }
    void record() override {
        if (f(0).empty()) return;
        auto lat = parse_float(f(2));
        auto lon = parse_float(f(3));
        if (!lat || !lon) return;
        auto it = stops.find(f(0));
        if (it == stops.end()) stops.emplace(std::string(f(0)), Stop{*lat, *lon, std::string(f(1))});
        else it->second = Stop{*lat, *lon, std::string(f(1))};
    }
};

class ShapesTable final : public Table<4> {
public:
    ShapesTable() : Table({"shape_id", "shape_pt_lat", "shape_pt_lon", "shape_pt_sequence"}) {}
    Map<std::vector<Point>> shapes;

    void finish() {
        // Points mostly come in sequence order already: only a shape that is not gets sorted.
        const auto by_seq = [](const Point& a, const Point& b) { return a.seq < b.seq; };
        for (auto& [id, pts] : shapes)
            if (!std::is_sorted(pts.begin(), pts.end(), by_seq)) std::stable_sort(pts.begin(), pts.end(), by_seq);
    }

private:
    void record() override {
        if (f(0).empty()) return;
        auto lat = parse_float(f(1));
        auto lon = parse_float(f(2));
        if (!lat || !lon) return;
        const Point p{parse_u32(f(3)).value_or(0), *lat, *lon};
        // Shapes come in runs of one id: the last one is kept at hand (valid until the next emplace,
        // which only a new id makes).
        if (last_ && last_id_ == f(0)) {
            last_->push_back(p);
            return;
        }
        auto it = shapes.find(f(0));
        if (it == shapes.end()) it = shapes.emplace(std::string(f(0)), std::vector<Point>{}).first;
        it->second.push_back(p);
        last_id_ = f(0);
        last_ = &it->second;
    }
    std::string last_id_;
    std::vector<Point>* last_ = nullptr;
};

class TripsTable final : public Table<2> {
public:
    TripsTable() : Table({"route_id", "shape_id"}) {}
    Map<Map<std::uint64_t>> counts;

    Map<std::string> links() const {
        Map<std::string> out;
        out.reserve(counts.size());
        for (const auto& [route, shapes] : counts) {
            const std::string* best = nullptr;
            std::uint64_t n = 0;
            for (const auto& [shape, c] : shapes)
                if (!best || c > n) best = &shape, n = c;
            if (best) out.emplace(route, *best);
        }
        return out;
    }

private:
    void record() override {
        if (f(0).empty() || f(1).empty()) return;
        auto r = counts.find(f(0));
        if (r == counts.end()) r = counts.emplace(std::string(f(0)), Map<std::uint64_t>{}).first;
        auto s = r->second.find(f(1));
        if (s == r->second.end()) r->second.emplace(std::string(f(1)), 1);
        else ++s->second;
    }
};

class RoutesTable final : public Table<2> {
public:
    RoutesTable() : Table({"route_id", "route_type"}) {}
    Map<std::uint8_t> types;

private:
    void record() override {
        if (f(0).empty()) return;
        auto t = parse_u32(f(1));
        if (!t) return;
        types.insert_or_assign(std::string(f(0)), static_cast<std::uint8_t>(std::min<std::uint32_t>(*t, 255)));
    }
};

// Splits a stream of bytes into lines: byte-order mark dropped, "\r\n" as "\n", no empty line
// after a final line break. Invalid UTF-8 marks the whole text as unusable. A line longer than
// `max_line` bytes is never held: its bytes are dropped to its end and the sink told it was
// refused.
template <class Sink>
class LineSplitter {
public:
    LineSplitter(Sink& sink, std::size_t max_line) : sink_(sink), max_line_(max_line) {}

    void feed(std::string_view chunk) {
        if (!bom_checked_) {
            const std::size_t take = std::min(chunk.size(), 3 - head_.size());
            head_.append(chunk.substr(0, take));
            chunk.remove_prefix(take);
            if (head_.size() < 3) return;
            bom_checked_ = true;
            if (head_ != "\xEF\xBB\xBF") take_data(head_);
            head_.clear();
        }
        take_data(chunk);
    }

    void finish() {
        if (!bom_checked_) {
            bom_checked_ = true;
            take_data(head_);  // shorter than a byte-order mark
            head_.clear();
        }
        if (skipping_) refuse();
        skipping_ = false;
        if (!partial_.empty()) emit(partial_);
        partial_.clear();
    }

    bool utf8_ok() const { return ok_; }
    std::uint64_t refused_lines() const { return refused_; }
    bool header_refused() const { return header_refused_; }

private:
    void take_data(std::string_view data) {
        while (!data.empty()) {
            const std::size_t nl = data.find('\n');
            if (skipping_) {
                if (nl == std::string_view::npos) return;
                data.remove_prefix(nl + 1);
                skipping_ = false;
                refuse();
                continue;
            }
            const std::size_t length = nl == std::string_view::npos ? data.size() : nl;
            if (partial_.size() + length > max_line_) {
                partial_.clear();
                if (nl == std::string_view::npos) {
                    skipping_ = true;
                    return;
                }
                data.remove_prefix(nl + 1);
                refuse();
                continue;
            }
            if (nl == std::string_view::npos) {
                partial_.append(data);
                return;
            }
            if (partial_.empty()) {
                emit(data.substr(0, nl));
            } else {
                partial_.append(data.substr(0, nl));
                emit(partial_);
                partial_.clear();
            }
            data.remove_prefix(nl + 1);
        }
    }
    void emit(std::string_view l) {
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (!ok_) return;
        if (!vx::is_utf8(l)) {
            ok_ = false;
            return;
        }
        ++lines_;
        sink_.line(l);
    }
    void refuse() {
        if (lines_ == 0 && refused_ == 0) header_refused_ = true;
        ++refused_;
        sink_.refused();
    }

    Sink& sink_;
    std::size_t max_line_;
    bool skipping_ = false;
    bool header_refused_ = false;
    std::uint64_t lines_ = 0, refused_ = 0;
    bool bom_checked_ = false;
    bool ok_ = true;
    std::string head_;
    std::string partial_;
};

// Says what the length cap refused of one table.
template <class T>
void log_refused(std::string_view name, const LineSplitter<T>& lines, std::size_t max_line) {
    if (lines.header_refused()) {
        log::info("transit-data", "{}: the header line is longer than {} bytes; the table is not read", name, max_line);
    } else if (lines.refused_lines() > 0) {
        log::info("transit-data", "{}: {} line(s) longer than {} bytes skipped", name, lines.refused_lines(), max_line);
    }
}

// Reads the member named exactly `name` through the splitter into the table. False (nothing
// usable) for a missing, encrypted, unsupported, oversized, corrupt or non-UTF-8 member.
template <class T>
bool read_member(zip_t* za, const char* name, T& table, std::vector<char>& buf, std::size_t max_line) {
    const zip_int64_t idx = zip_name_locate(za, name, ZIP_FL_ENC_RAW);
    if (idx < 0) return false;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(idx), 0, &st) != 0) return false;
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) return false;
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMemberLimit) return false;
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(idx), 0);
    if (!zf) return false;
    LineSplitter<T> lines(table, max_line);
    std::uint64_t total = 0;
    bool ok = true;
    for (;;) {
        const zip_int64_t got = zip_fread(zf, buf.data(), buf.size());
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0) break;
        total += static_cast<std::uint64_t>(got);
        if (total > kMemberLimit) {
            ok = false;
            break;
        }
        lines.feed(std::string_view(buf.data(), static_cast<std::size_t>(got)));
    }
    zip_fclose(zf);
    if (!ok) return false;
    lines.finish();
    if (!lines.utf8_ok()) return false;
    log_refused(name, lines, max_line);
    return true;
}

template <class T>
void read_text(std::string_view name, std::string_view text, T& table, std::size_t max_line) {
    LineSplitter<T> lines(table, max_line);
    lines.feed(text);
    lines.finish();
    log_refused(name, lines, max_line);
}

}  // namespace

struct GtfsMerge::Impl {
    Map<Stop> stops;
    Map<std::vector<Point>> shapes;
    Map<std::string> route_shapes;
    Map<std::uint8_t> route_types;
    std::vector<char> buf = std::vector<char>(1 << 20);
    std::size_t max_line = kMaxTableLine;

    void merge(StopsTable& s, ShapesTable& sh, TripsTable& t, RoutesTable& r) {
        sh.finish();
        if (stops.empty()) stops = std::move(s.stops);
        else for (auto& [k, v] : s.stops) stops.insert_or_assign(k, std::move(v));
        if (shapes.empty()) shapes = std::move(sh.shapes);
        else for (auto& [k, v] : sh.shapes) shapes.insert_or_assign(k, std::move(v));
        for (auto& [k, v] : t.links()) route_shapes.insert_or_assign(k, std::move(v));
        for (auto& [k, v] : r.types) route_types.insert_or_assign(k, v);
    }
};

GtfsMerge::GtfsMerge(std::size_t max_line) : impl_(std::make_unique<Impl>()) { impl_->max_line = max_line; }
GtfsMerge::~GtfsMerge() = default;
GtfsMerge::GtfsMerge(GtfsMerge&&) noexcept = default;
GtfsMerge& GtfsMerge::operator=(GtfsMerge&&) noexcept = default;

Result<void> GtfsMerge::add_archive(std::string_view bytes) {
    zip_error_t zerr;
    zip_error_init(&zerr);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
    if (!src) {
        std::string text = zip_error_strerror(&zerr);
        zip_error_fini(&zerr);
        return err(std::move(text));
    }
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &zerr);
    if (!za) {
        std::string text = zip_error_strerror(&zerr);
        zip_source_free(src);
        zip_error_fini(&zerr);
        return err(std::move(text));
    }
    zip_error_fini(&zerr);
    // Each table is read into its own; one that fails its check counts as empty.
    StopsTable stops;
    ShapesTable shapes;
    TripsTable trips;
    RoutesTable routes;
    if (!read_member(za, "stops.txt", stops, impl_->buf, impl_->max_line)) stops = StopsTable();
    if (!read_member(za, "shapes.txt", shapes, impl_->buf, impl_->max_line)) shapes = ShapesTable();
    if (!read_member(za, "trips.txt", trips, impl_->buf, impl_->max_line)) trips = TripsTable();
    if (!read_member(za, "routes.txt", routes, impl_->buf, impl_->max_line)) routes = RoutesTable();
    zip_discard(za);
    impl_->merge(stops, shapes, trips, routes);
    return {};
}

void GtfsMerge::add_tables(std::string_view stops_txt, std::string_view shapes_txt, std::string_view trips_txt,
                           std::string_view routes_txt) {
    StopsTable stops;
    ShapesTable shapes;
    TripsTable trips;
    RoutesTable routes;
    read_text("stops.txt", stops_txt, stops, impl_->max_line);
    read_text("shapes.txt", shapes_txt, shapes, impl_->max_line);
    read_text("trips.txt", trips_txt, trips, impl_->max_line);
    read_text("routes.txt", routes_txt, routes, impl_->max_line);
    impl_->merge(stops, shapes, trips, routes);
}

std::size_t GtfsMerge::stop_count() const { return impl_->stops.size(); }
std::size_t GtfsMerge::shape_point_count() const {
    std::size_t n = 0;
    for (const auto& [k, v] : impl_->shapes) n += v.size();
    return n;
}
std::size_t GtfsMerge::route_shape_count() const { return impl_->route_shapes.size(); }
std::size_t GtfsMerge::route_type_count() const { return impl_->route_types.size(); }

std::string GtfsMerge::stops_json() const {
    std::string out;
    out.reserve(impl_->stops.size() * 64 + 2);
    out += '{';
    bool first = true;
    for (const auto& [id, s] : impl_->stops) {
        if (!first) out += ',';
        first = false;
        put_string(out, id);
        out += ":{\"lat\":";
        put_number(out, s.lat);
        out += ",\"lon\":";
        put_number(out, s.lon);
        out += ",\"name\":";
        put_string(out, s.name);
        out += '}';
    }
    out += '}';
    return out;
}

std::string GtfsMerge::shapes_json() const {
    std::string out;
    std::size_t longest = 0;
    for (const auto& [id, pts] : impl_->shapes) longest = std::max(longest, pts.size());
    out.reserve(shape_point_count() * 24 + impl_->shapes.size() * 16 + longest * 68 + 2);
    out += '{';
    bool first = true;
    for (const auto& [id, pts] : impl_->shapes) {
        if (!first) out += ',';
        first = false;
        put_string(out, id);
        out += ":[";
        // A point is at most "[" + two numbers of 32 bytes + ",]" and its comma: room for all of
        // them at once, then cut to what was written.
        const std::size_t at = out.size();
        out.resize(at + pts.size() * 68);
        char* p = out.data() + at;
        for (std::size_t i = 0; i < pts.size(); ++i) {
            if (i) *p++ = ',';
            *p++ = '[';
            p += json::format_number(p, pts[i].lat);
            *p++ = ',';
            p += json::format_number(p, pts[i].lon);
            *p++ = ']';
        }
        out.resize(static_cast<std::size_t>(p - out.data()));
        out += ']';
    }
    out += '}';
    return out;
}

std::string GtfsMerge::route_shapes_json() const {
    std::string out = "{";
    bool first = true;
    for (const auto& [route, shape] : impl_->route_shapes) {
        if (!first) out += ',';
        first = false;
        put_string(out, route);
        out += ':';
        put_string(out, shape);
    }
    return out + "}";
}

std::string GtfsMerge::route_types_json() const {
    std::string out = "{";
    bool first = true;
    for (const auto& [route, type] : impl_->route_types) {
        if (!first) out += ',';
        first = false;
        put_string(out, route);
        out += ':';
        out += std::to_string(type);
    }
    return out + "}";
}

namespace {

// One import per agency at a time.
std::mutex& running_mutex() {
    static std::mutex m;
    return m;
}
std::set<std::string>& running() {
    static std::set<std::string> s;
    return s;
}
struct RunningSlot {
    std::string id;
    bool held = false;
    explicit RunningSlot(std::string agency) : id(std::move(agency)) {
        std::lock_guard lock(running_mutex());
        held = running().insert(id).second;
    }
    ~RunningSlot() {
        if (!held) return;
        std::lock_guard lock(running_mutex());
        running().erase(id);
    }
};

constexpr const char* kImportUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36";

}  // namespace

boost::asio::awaitable<Result<TransitDownloadSummary>> download_transit_static(
    fs::path root, std::string agency_id, std::shared_ptr<net::HttpTransport> transport) {
    const TransitAgency* agency = find_transit_agency(agency_id);
    if (!agency) co_return err(fmt::format("unknown agency: {}", agency_id));
    if (agency->staticUrls.empty()) co_return err(fmt::format("{} has no static_urls configured", agency_id));
    RunningSlot slot(agency_id);
    if (!slot.held) co_return err(fmt::format("a download of {} is already running", agency_id));

    const core::UserPrefs prefs = core::load_user_prefs(root);
    const auto key = agency_key_for(prefs.transit_agency_keys, *agency);
    auto builder = net::HttpClient::builder();
    builder.user_agent(kImportUserAgent).timeout(std::chrono::seconds(180)).no_redirects().body_limit(kArchiveBodyLimit);
    if (transport) builder.transport(transport);
    auto client = builder.build();
    if (!client) co_return err(fmt::format("client: {}", client.error()));
    const AgencyKeys& keys = prefs.transit_agency_keys;

    GtfsMerge merge;
    std::vector<std::string> errors;
    const std::size_t n = agency->staticUrls.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& tpl = agency->staticUrls[i];
        const bool templated = tpl.find("{KEY}") != std::string::npos;
        if (templated && !key) {
            errors.push_back(fmt::format("{}: requires saved API key — paste it on the card first", tpl));
            continue;
        }
        PlacedRequest placed = place_agency_key(agency_id, tpl, key);
        if (key && !placed.header) placed.url = substitute_agency_key(tpl, *key);
        const std::string display = templated ? tpl : redact_keys(placed.url, keys);
        log::info("transit-data", "{} [{}/{}] downloading {}", agency_id, i + 1, n, display);
        net::HttpRequest req = net::HttpRequest::get(placed.url);
        if (placed.header) req.sensitive_header(placed.header->name, placed.header->value);
        if (templated) req.with_sensitive_query();
        net::HttpResult r = co_await send_keeping_keys_home(*client, std::move(req));
        if (!r.ok()) {
            const auto& e = r.error();
            if (e.headers_received && e.status >= 200 && e.status <= 299)
                errors.push_back(fmt::format("{}: body: {}", display, redact_keys(e.message, keys)));
            else
                errors.push_back(fmt::format("{}: {}", display, redact_keys(e.message, keys)));
            continue;
        }
        const net::HttpResponse& res = r.response();
        if (!res.success()) {
            errors.push_back(fmt::format("{}: HTTP {}", display, net::status_text(res.status)));
            continue;
        }
        log::info("transit-data", "{} [{}/{}] got {} bytes", agency_id, i + 1, n, res.body.size());
        const std::string_view body = res.body;
        auto added = co_await vx::runtime().run_blocking([&merge, body] { return merge.add_archive(body); });
        if (!added) errors.push_back(fmt::format("{}: zip: {}", display, added.error()));
    }

    if (merge.stop_count() == 0 && !errors.empty()) {
        std::string joined;
        for (const auto& e : errors) joined += "\n - " + e;
        co_return err("all static URLs failed:" + joined);
    }
    TransitDownloadSummary summary;
    summary.agency_id = agency_id;
    summary.stops = merge.stop_count();
    summary.shapes = merge.shape_point_count();
    summary.stopsPath = stops_path(root, agency_id).string();
    summary.shapesPath = shapes_path(root, agency_id).string();
    if (merge.stop_count() == 0) {
        // Nothing usable: the earlier download stays as it was.
        log::info("transit-data", "{} done: no stops parsed; kept the existing files", agency_id);
        co_return summary;
    }
    auto written = co_await vx::runtime().run_blocking([&]() -> Result<void> {
        std::error_code ec;
        fs::create_directories(root, ec);
        return write_json_files_atomic({{stops_path(root, agency_id), merge.stops_json(), "stops"},
                                        {shapes_path(root, agency_id), merge.shapes_json(), "shapes"},
                                        {route_shapes_path(root, agency_id), merge.route_shapes_json(), "routes"},
                                        {route_types_path(root, agency_id), merge.route_types_json(), "route-types"}});
    });
    if (!written) co_return err(written.error());
    load_route_type_index(root);
    reload_agency_stops(root, agency_id);
    log::info("transit-data",
              "{} done: {} URLs ok, {} failed, {} stops, {} shape points, {} route->shape, {} route_types", agency_id,
              n - errors.size(), errors.size(), merge.stop_count(), merge.shape_point_count(),
              merge.route_shape_count(), merge.route_type_count());
    co_return summary;
}

}  // namespace vx::transit
