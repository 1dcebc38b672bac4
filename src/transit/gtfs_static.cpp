#include "transit/gtfs_static.hpp"

#include <boost/json.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <zip.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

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

// json::format_number's bytes, sooner for a number of at most eight decimals from 1e-5 up to
// 1e7 (a feed's coordinates, as a rule). m / 10^8 is the decimal's value correctly rounded, so
// when it gives the number back the decimal reads as the number; having at most 15 significant
// digits, no other decimal as short or shorter does, so its digits are the shortest ones.
std::size_t format_coordinate(char* buf, double d) {
    const double mag = std::fabs(d);
    if (mag >= 1e-5 && mag < 1e7) {
        const auto m = static_cast<std::uint64_t>(mag * 1e8 + 0.5);
        if (static_cast<double>(m) / 1e8 == mag) {
            char* p = buf;
            if (std::signbit(d)) *p++ = '-';
            p = std::to_chars(p, p + 20, m / 100'000'000).ptr;
            *p++ = '.';
            std::uint64_t frac = m % 100'000'000;
            if (frac == 0) {
                *p++ = '0';
                return static_cast<std::size_t>(p - buf);
            }
            int n = 8;
            while (frac % 10 == 0) frac /= 10, --n;
            for (int i = n - 1; i >= 0; --i, frac /= 10) p[i] = static_cast<char>('0' + frac % 10);
            return static_cast<std::size_t>(p + n - buf);
        }
    }
    return json::format_number(buf, d);
}

// The files' numbers and texts, the same bytes as json::append_number / append_string give,
// placed without a temporary string per value.
void put_number(std::string& out, double d) {
    char buf[40];
    out.append(buf, format_coordinate(buf, d));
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

// A table's needed columns, found by its header line.
template <std::size_t N>
struct Columns {
    std::array<std::size_t, N> at{};
    std::size_t need = 0;
    bool usable = false;
    std::string missing;  // the header as a list, when a column was not found

    void read_header(const std::array<std::string_view, N>& names, std::string_view l, std::vector<std::string>& fields) {
        const std::size_t n = split_csv_record_into(l, fields);
        bool all = true;
        for (std::size_t c = 0; c < N; ++c) {
            auto it = std::find(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(n), names[c]);
            if (it == fields.begin() + static_cast<std::ptrdiff_t>(n)) {
                all = false;
                continue;
            }
            at[c] = static_cast<std::size_t>(it - fields.begin());
            need = std::max(need, at[c] + 1);
        }
        usable = all;
        if (!all) missing = header_list(fields, n);
    }
};

// A record's fields as views: into the line itself when it has no quote and no field starts or
// ends with a byte that could be white space (nothing to unquote or trim: the common case); else
// into the fields split_csv_record_into gives.
class RecordSplitter {
public:
    std::size_t split(std::string_view l) {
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
    std::string_view operator[](std::size_t i) const { return views_[i]; }

private:
    std::vector<std::string> fields_;
    std::vector<std::string_view> views_;
};

// A record's needed fields, in the order of the table's column names.
template <std::size_t N>
struct Fields {
    const RecordSplitter& s;
    const Columns<N>& c;
    std::string_view operator()(std::size_t i) const { return s[c.at[i]]; }
};

// The four tables. Each names its columns; `record` files one record into the part of the member
// its chunk gives, `join` adds a part to the table in the member's order: the maps get their ids
// in the order the records first name them, whatever the chunks were, so their layout (and the
// files' order) is that of reading the member line by line.
struct StopsKind {
    static constexpr std::array<std::string_view, 4> names{"stop_id", "stop_name", "stop_lat", "stop_lon"};
    struct Part {
        std::vector<std::pair<std::string, Stop>> stops;
    };
    struct Whole {
        Map<Stop> stops;
    };
    static void record(Part& p, const Fields<4>& f) {
        if (f(0).empty()) return;
        auto lat = parse_float(f(2));
        auto lon = parse_float(f(3));
        if (!lat || !lon) return;
        p.stops.emplace_back(std::string(f(0)), Stop{*lat, *lon, std::string(f(1))});
    }
    static void join(Whole& w, Part& p) {
        for (auto& [id, s] : p.stops) {
            auto it = w.stops.find(id);
            if (it == w.stops.end()) w.stops.emplace(std::move(id), std::move(s));
            else it->second = std::move(s);
        }
    }
    static void missing(const std::string& header) {
        log::info("transit-data", "stops.txt header missing required columns; got {}", header);
    }
};

struct ShapesKind {
    static constexpr std::array<std::string_view, 4> names{"shape_id", "shape_pt_lat", "shape_pt_lon",
                                                           "shape_pt_sequence"};
    // Shapes come in runs of one id: a part keeps its runs, the whole the shape its last run went to.
    struct Part {
        std::vector<std::pair<std::string, std::vector<Point>>> runs;
    };
    struct Whole {
        Map<std::vector<Point>> shapes;
        std::string last_id;
        std::vector<Point>* last = nullptr;  // valid until the next emplace, which only a new id makes
    };
    static void record(Part& p, const Fields<4>& f) {
        if (f(0).empty()) return;
        auto lat = parse_float(f(1));
        auto lon = parse_float(f(2));
        if (!lat || !lon) return;
        const Point pt{parse_u32(f(3)).value_or(0), *lat, *lon};
        if (p.runs.empty() || p.runs.back().first != f(0)) p.runs.emplace_back(std::string(f(0)), std::vector<Point>{});
        p.runs.back().second.push_back(pt);
    }
    static void join(Whole& w, Part& p) {
        for (auto& [id, pts] : p.runs) {
            if (!(w.last && w.last_id == id)) {
                auto it = w.shapes.find(id);
                if (it == w.shapes.end()) {
                    it = w.shapes.emplace(id, std::move(pts)).first;
                    w.last_id = std::move(id);
                    w.last = &it->second;
                    continue;
                }
                w.last_id = std::move(id);
                w.last = &it->second;
            }
            w.last->insert(w.last->end(), pts.begin(), pts.end());
        }
    }
    static void missing(const std::string&) {}
};

struct TripsKind {
    static constexpr std::array<std::string_view, 2> names{"route_id", "shape_id"};
    // A part counts its trips per route and shape, both in the order the records first name them.
    struct Route {
        std::string id;
        Map<std::uint32_t> shape_at;
        std::vector<std::pair<std::string, std::uint64_t>> shapes;
    };
    struct Part {
        Map<std::uint32_t> route_at;
        std::vector<Route> routes;
    };
    struct Whole {
        Map<Map<std::uint64_t>> counts;
    };
    static void record(Part& p, const Fields<2>& f) {
        if (f(0).empty() || f(1).empty()) return;
        auto r = p.route_at.find(f(0));
        if (r == p.route_at.end()) {
            r = p.route_at.emplace(std::string(f(0)), static_cast<std::uint32_t>(p.routes.size())).first;
            p.routes.push_back(Route{std::string(f(0)), {}, {}});
        }
        Route& route = p.routes[r->second];
        auto s = route.shape_at.find(f(1));
        if (s == route.shape_at.end()) {
            route.shape_at.emplace(std::string(f(1)), static_cast<std::uint32_t>(route.shapes.size()));
            route.shapes.emplace_back(std::string(f(1)), 1);
        } else {
            ++route.shapes[s->second].second;
        }
    }
    static void join(Whole& w, Part& p) {
        for (auto& route : p.routes) {
            auto r = w.counts.find(route.id);
            if (r == w.counts.end()) r = w.counts.emplace(std::move(route.id), Map<std::uint64_t>{}).first;
            for (auto& [shape, n] : route.shapes) {
                auto s = r->second.find(shape);
                if (s == r->second.end()) r->second.emplace(std::move(shape), n);
                else s->second += n;
            }
        }
    }
    static void missing(const std::string&) {}

    static Map<std::string> links(const Whole& w) {
        Map<std::string> out;
        out.reserve(w.counts.size());
        for (const auto& [route, shapes] : w.counts) {
            const std::string* best = nullptr;
            std::uint64_t n = 0;
            for (const auto& [shape, c] : shapes)
                if (!best || c > n) best = &shape, n = c;
            if (best) out.emplace(route, *best);
        }
        return out;
    }
};

struct RoutesKind {
    static constexpr std::array<std::string_view, 2> names{"route_id", "route_type"};
    struct Part {
        std::vector<std::pair<std::string, std::uint8_t>> types;
    };
    struct Whole {
        Map<std::uint8_t> types;
    };
    static void record(Part& p, const Fields<2>& f) {
        if (f(0).empty()) return;
        auto t = parse_u32(f(1));
        if (!t) return;
        p.types.emplace_back(std::string(f(0)), static_cast<std::uint8_t>(std::min<std::uint32_t>(*t, 255)));
    }
    static void join(Whole& w, Part& p) {
        for (auto& [id, t] : p.types) w.types.insert_or_assign(std::move(id), t);
    }
    static void missing(const std::string&) {}
};

// Bytes gathered without being cleared first.
class Bytes {
public:
    char* data() { return p_.get(); }
    const char* data() const { return p_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Room for n more bytes past the end.
    char* room(std::size_t n) {
        if (cap_ - size_ < n) {
            const std::size_t cap = std::max(cap_ * 2, size_ + n);
            std::unique_ptr<char[]> p(new char[cap]);
            if (size_) std::memcpy(p.get(), p_.get(), size_);
            p_ = std::move(p);
            cap_ = cap;
        }
        return p_.get() + size_;
    }
    void grow(std::size_t n) { size_ += n; }
    void clear() { size_ = 0; }
    void cut_to(std::size_t n) { size_ = n; }
    void append(std::string_view s) {
        std::memcpy(room(s.size()), s.data(), s.size());
        size_ += s.size();
    }

private:
    std::unique_ptr<char[]> p_;
    std::size_t size_ = 0, cap_ = 0;
};

// UTF-8 checked a word at a time over ASCII: only the runs of other bytes (each starting and
// ending beside an ASCII byte, so on a character's bounds) go through the full check.
bool utf8_text(std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (!(w & 0x8080808080808080ull)) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(p[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && static_cast<unsigned char>(p[j]) >= 0x80) ++j;
        if (!vx::is_utf8(s.substr(i, j - i))) return false;
        i = j;
    }
    return true;
}

// Where a member's bytes come from: an archive's member, inflated, or a text.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to n bytes into buf; 0 at the end, negative for a damaged source.
    virtual std::int64_t read(char* buf, std::size_t n) = 0;
};

class TextSource final : public ByteSource {
public:
    explicit TextSource(std::string_view text) : text_(text) {}
    std::int64_t read(char* buf, std::size_t n) override {
        n = std::min(n, text_.size());
        std::memcpy(buf, text_.data(), n);
        text_.remove_prefix(n);
        return static_cast<std::int64_t>(n);
    }

private:
    std::string_view text_;
};

// A member of its own opening of the archive: members are read at the same time, and one
// opening must not be read from two threads.
class MemberSource final : public ByteSource {
public:
    MemberSource(zip_t* za, zip_file_t* zf) : za_(za), zf_(zf) {}
    ~MemberSource() override {
        zip_fclose(zf_);
        zip_discard(za_);
    }
    std::int64_t read(char* buf, std::size_t n) override { return zip_fread(zf_, buf, n); }

private:
    zip_t* za_;
    zip_file_t* zf_;
};

zip_t* open_archive(std::string_view bytes, std::string* error) {
    zip_error_t zerr;
    zip_error_init(&zerr);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
    if (!src) {
        if (error) *error = zip_error_strerror(&zerr);
        zip_error_fini(&zerr);
        return nullptr;
    }
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &zerr);
    if (!za) {
        if (error) *error = zip_error_strerror(&zerr);
        zip_source_free(src);
    }
    zip_error_fini(&zerr);
    return za;
}

// The member named exactly `name` of its own opening `za` (taken either way), or nothing for a
// missing, encrypted, unsupported or oversized member.
std::unique_ptr<ByteSource> open_member(zip_t* za, const char* name) {
    if (!za) return nullptr;
    const auto refuse = [za] {
        zip_discard(za);
        return nullptr;
    };
    const zip_int64_t idx = zip_name_locate(za, name, ZIP_FL_ENC_RAW);
    if (idx < 0) return refuse();
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(idx), 0, &st) != 0) return refuse();
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) return refuse();
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMemberLimit) return refuse();
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(idx), 0);
    if (!zf) return refuse();
    return std::make_unique<MemberSource>(za, zf);
}

// One member read as text: its bytes cut into chunks after a line break, each chunk split into
// lines and records on any thread, the chunks' parts joined in order. The lines are those of
// reading the bytes line by line: byte-order mark dropped, "\r\n" as "\n", no empty line after a
// final line break; invalid UTF-8 ends the text (an archive's member then counts as empty). A
// line longer than `max_line` bytes is held no further than the read it is met in (256 KiB at
// most): its bytes are dropped to its end and it is refused (a record: skipped; the header: the
// table is not read).
class Member {
public:
    struct Chunk {
        Bytes bytes;
        std::string_view text;  // whole lines at the start of `bytes`
        int state = 0;  // 0 waiting, 1 being parsed, 2 parsed
        bool bad_text = false;
        std::uint64_t refused = 0;
        virtual ~Chunk() = default;
    };

    Member(std::string_view name, std::unique_ptr<ByteSource> src, bool archived, std::size_t max_line,
           std::size_t chunk_bytes)
        : max_line_(max_line), name_(name), src_(std::move(src)), archived_(archived), chunk_bytes_(chunk_bytes),
          read_size_(std::min<std::size_t>(chunk_bytes, 256u << 10)), buf_(read_size_) {
        if (!src_) failed_ = true, ended_ = true;
    }
    virtual ~Member() = default;

    // Reads on until a chunk is cut or the bytes end (one thread at a time). The chunk, if any.
    std::unique_ptr<Chunk> read_on() {
        for (;;) {
            // Past the header the bytes go straight to the chunk being gathered.
            const bool straight = header_done_ && bom_checked_ && !skipping_;
            if (straight && pending_.empty()) pending_.room(chunk_bytes_ + read_size_);
            char* to = straight ? pending_.room(read_size_) : buf_.data();
            const std::int64_t got = src_->read(to, read_size_);
            if (got < 0) {
                failed_ = true;
                ended_ = true;
                return nullptr;
            }
            if (got == 0) {
                finish();
                ended_ = true;
                line_start_ = pending_.size();  // a last line without a line break is a line too
                return pending_.empty() ? nullptr : cut();
            }
            total_ += static_cast<std::uint64_t>(got);
            if (archived_ && total_ > kMemberLimit) {
                failed_ = true;
                ended_ = true;
                return nullptr;
            }
            if (straight) {
                const std::size_t from = pending_.size();
                pending_.grow(static_cast<std::size_t>(got));
                appended(from);
            } else {
                feed(std::string_view(buf_.data(), static_cast<std::size_t>(got)));
            }
            if (line_start_ >= chunk_bytes_) return cut();
        }
    }

    // Splits one chunk into lines and its records into the chunk's part.
    virtual void parse(Chunk& c) const = 0;
    // Adds a parsed chunk to the table (in the member's order, one thread at a time).
    void join(Chunk& c) {
        refused_parsed_ += c.refused;
        if (!stopped_) {
            join_part(c);
            if (c.bad_text) stopped_ = true;
        }
        // The chunk's room is used again for a later one: no fresh pages to fault in per chunk.
        c.bytes.clear();
        std::lock_guard lock(spare_mutex_);
        spare_.push_back(std::move(c.bytes));
    }
    virtual std::unique_ptr<Chunk> new_chunk() const = 0;

    // Whether the table counts: not for a damaged or missing member, nor an archive's member
    // whose text is not UTF-8.
    bool usable() const { return !failed_ && !(archived_ && stopped_); }
    // The logs of the table, once read.
    void log(bool read) const {
        if (!missing_.empty()) missing_log(missing_);
        if (!read) return;
        const std::uint64_t refused = refused_read_ + refused_parsed_;
        // A header that is not UTF-8 is no line read: a refusal after it counts as the header's.
        if (header_refused_ || (bad_header_ && refused > 0)) {
            log::info("transit-data", "{}: the header line is longer than {} bytes; the table is not read", name_,
                      max_line_);
        } else if (refused > 0) {
            log::info("transit-data", "{}: {} line(s) longer than {} bytes skipped", name_, refused, max_line_);
        }
    }

    // The scheduler's state, under its lock.
    std::deque<std::unique_ptr<Chunk>> chunks;
    bool reading = false, joining = false;
    bool ended() const { return ended_; }
    bool failed() const { return failed_; }

protected:
    virtual void header(std::string_view l) = 0;
    virtual void join_part(Chunk& c) = 0;
    virtual void missing_log(const std::string& header) const = 0;

    // Splits a chunk's text into lines for `line`, counting the refused ones; past a line that is
    // not UTF-8 (`bad_text`) only refusals are counted.
    template <class Line>
    void lines(Chunk& c, Line&& line) const {
        const std::string_view text = c.text;
        const bool all_utf8 = utf8_text(text);
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t nl = text.find('\n', at);
            const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
            std::string_view l = text.substr(at, end - at);
            at = end + 1;
            if (l.size() > max_line_) {
                ++c.refused;
                continue;
            }
            if (c.bad_text) continue;
            if (!all_utf8 && !vx::is_utf8(l)) {
                c.bad_text = true;
                continue;
            }
            if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
            line(l);
        }
    }

    std::string missing_;
    std::size_t max_line_;

private:
    void feed(std::string_view data) {
        if (!bom_checked_) {
            const std::size_t take = std::min(data.size(), 3 - head_.size());
            head_.append(data.substr(0, take));
            data.remove_prefix(take);
            if (head_.size() < 3) return;
            bom_checked_ = true;
            if (head_ != "\xEF\xBB\xBF") take_data(head_);
            head_.clear();
        }
        take_data(data);
    }
    void finish() {
        if (!bom_checked_) {
            bom_checked_ = true;
            take_data(head_);  // shorter than a byte-order mark
            head_.clear();
        }
        if (skipping_) refuse();
        skipping_ = false;
        if (!header_done_ && !carry_.empty()) header_line(carry_);
        carry_.clear();
    }
    void take_data(std::string_view data) {
        while (!data.empty()) {
            if (skipping_) {
                const std::size_t nl = data.find('\n');
                if (nl == std::string_view::npos) return;
                data.remove_prefix(nl + 1);
                skipping_ = false;
                refuse();
                continue;
            }
            if (!header_done_) {
                const std::size_t nl = data.find('\n');
                const std::size_t length = nl == std::string_view::npos ? data.size() : nl;
                if (carry_.size() + length > max_line_) {
                    carry_.clear();
                    if (nl == std::string_view::npos) {
                        skipping_ = true;
                        return;
                    }
                    data.remove_prefix(nl + 1);
                    refuse();
                    continue;
                }
                carry_.append(data.substr(0, length));
                if (nl == std::string_view::npos) return;
                header_line(carry_);
                carry_.clear();
                data.remove_prefix(nl + 1);
                continue;
            }
            const std::size_t from = pending_.size();
            pending_.append(data);
            appended(from);
            return;
        }
    }
    // Records: the bytes from `from` on were added to the chunk being gathered, which holds whole
    // lines up to `line_start_` and the start of a line after them; a start already past the
    // cap is dropped to its line's end.
    void appended(std::size_t from) {
        const std::string_view added(pending_.data() + from, pending_.size() - from);
        const std::size_t last = added.rfind('\n');
        if (last != std::string_view::npos) line_start_ = from + last + 1;
        if (pending_.size() - line_start_ > max_line_) {
            pending_.cut_to(line_start_);
            skipping_ = true;
        }
    }
    void header_line(std::string_view l) {
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        header_done_ = true;
        if (!vx::is_utf8(l)) {
            stopped_ = true;
            bad_header_ = true;
            return;
        }
        ++lines_;
        header(l);
    }
    void refuse() {
        if (lines_ == 0 && refused_read_ == 0) header_refused_ = true;
        ++refused_read_;
        header_done_ = true;  // a refused header leaves the table unread
    }
    // The whole lines gathered become a chunk; the start of a line after them begins the next.
    std::unique_ptr<Chunk> cut() {
        auto c = new_chunk();
        c->bytes = std::move(pending_);
        c->text = std::string_view(c->bytes.data(), line_start_);
        pending_ = Bytes();
        if (!ended_) {
            std::lock_guard lock(spare_mutex_);
            if (!spare_.empty()) {
                pending_ = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        const std::size_t rest = c->bytes.size() - line_start_;
        if (!ended_) pending_.room(chunk_bytes_ + read_size_ + rest);
        pending_.append(std::string_view(c->bytes.data() + line_start_, rest));
        line_start_ = 0;
        return c;
    }

    std::string_view name_;
    std::unique_ptr<ByteSource> src_;
    bool archived_;
    std::size_t chunk_bytes_;
    std::size_t read_size_;
    std::vector<char> buf_;
    std::string head_, carry_;  // carry_: the header line while it comes
    Bytes pending_;
    std::size_t line_start_ = 0;
    std::mutex spare_mutex_;
    std::vector<Bytes> spare_;  // the room of joined chunks
    bool bom_checked_ = false, header_done_ = false, skipping_ = false;
    bool ended_ = false, failed_ = false, stopped_ = false, header_refused_ = false, bad_header_ = false;
    std::uint64_t total_ = 0, lines_ = 0;
    std::uint64_t refused_read_ = 0;    // by the reading thread
    std::uint64_t refused_parsed_ = 0;  // by the joining one
};

template <class K>
class TableMember final : public Member {
    static constexpr std::size_t N = K::names.size();

public:
    using Member::Member;
    typename K::Whole table;

private:
    struct KChunk final : Chunk {
        typename K::Part part;
    };
    std::unique_ptr<Chunk> new_chunk() const override { return std::make_unique<KChunk>(); }
    void header(std::string_view l) override {
        std::vector<std::string> fields;
        cols_.read_header(K::names, l, fields);
        missing_ = cols_.missing;
    }
    void parse(Chunk& c) const override {
        auto& part = static_cast<KChunk&>(c).part;
        RecordSplitter split;
        const Fields<N> f{split, cols_};
        lines(c, [&](std::string_view l) {
            if (!cols_.usable) return;
            if (split.split(l) < cols_.need) return;
            K::record(part, f);
        });
    }
    void join_part(Chunk& c) override { K::join(table, static_cast<KChunk&>(c).part); }
    void missing_log(const std::string& header) const override { K::missing(header); }

    Columns<N> cols_;
};

unsigned import_threads(unsigned asked) {
    if (asked) return asked;
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

// Reads the members at once on `threads` threads (the calling one among them). A thread reads
// on a member no other thread is reading while it has fewer than its cap of chunks in hand, else
// parses a waiting chunk; whoever parses the oldest chunk of a member joins the member's parsed
// chunks in order. Members are read as far as their bytes go. What a thread throws ends every
// thread and is thrown again here.
void read_members(const std::vector<Member*>& members, unsigned threads) {
    const std::size_t cap = 2 * threads + 2;
    std::mutex m;
    std::condition_variable cv;
    std::exception_ptr thrown;
    const auto done = [&] {
        for (const Member* mb : members)
            if (mb->reading || !mb->ended() || mb->joining || !mb->chunks.empty()) return false;
        return true;
    };
    const auto steps = [&] {
        std::unique_lock lock(m);
        for (;;) {
            if (thrown) return;
            Member* to_read = nullptr;
            for (Member* mb : members)
                if (!mb->reading && !mb->ended() && mb->chunks.size() < cap) {
                    to_read = mb;
                    break;
                }
            if (to_read) {
                to_read->reading = true;
                lock.unlock();
                auto c = to_read->read_on();
                lock.lock();
                to_read->reading = false;
                if (c) to_read->chunks.push_back(std::move(c));
                cv.notify_all();
                continue;
            }
            Member* owner = nullptr;
            Member::Chunk* chunk = nullptr;
            for (Member* mb : members) {
                for (auto& c : mb->chunks)
                    if (c->state == 0) {
                        owner = mb, chunk = c.get();
                        break;
                    }
                if (chunk) break;
            }
            if (chunk) {
                chunk->state = 1;
                lock.unlock();
                owner->parse(*chunk);
                lock.lock();
                chunk->state = 2;
                if (!owner->joining) {
                    owner->joining = true;
                    while (!owner->chunks.empty() && owner->chunks.front()->state == 2) {
                        auto front = std::move(owner->chunks.front());
                        owner->chunks.pop_front();
                        lock.unlock();
                        owner->join(*front);
                        front.reset();
                        lock.lock();
                    }
                    owner->joining = false;
                }
                cv.notify_all();
                continue;
            }
            if (done()) return;
            cv.wait(lock);
        }
    };
    const auto work = [&] {
        try {
            steps();
        } catch (...) {
            std::lock_guard lock(m);
            if (!thrown) thrown = std::current_exception();
            cv.notify_all();
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // No thread more to be had: the ones started do the work.
    }
    work();
    for (auto& t : helpers) t.join();
    if (thrown) std::rethrow_exception(thrown);
}

}  // namespace

struct GtfsMerge::Impl {
    Map<Stop> stops;
    Map<std::vector<Point>> shapes;
    Map<std::string> route_shapes;
    Map<std::uint8_t> route_types;
    std::size_t max_line = kMaxTableLine;
    std::size_t chunk_bytes = kImportChunk;
    unsigned threads = 0;

    // Reads the four members (a missing one as nothing) and merges them: each table is read into
    // its own, one that fails its check counts as empty.
    void read(std::array<std::unique_ptr<ByteSource>, 4> src, bool archived) {
        TableMember<StopsKind> s("stops.txt", std::move(src[0]), archived, max_line, chunk_bytes);
        TableMember<ShapesKind> sh("shapes.txt", std::move(src[1]), archived, max_line, chunk_bytes);
        TableMember<TripsKind> t("trips.txt", std::move(src[2]), archived, max_line, chunk_bytes);
        TableMember<RoutesKind> r("routes.txt", std::move(src[3]), archived, max_line, chunk_bytes);
        read_members({&s, &sh, &t, &r}, import_threads(threads));
        for (Member* mb : std::initializer_list<Member*>{&s, &sh, &t, &r}) mb->log(mb->usable());
        if (!s.usable()) s.table = {};
        if (!sh.usable()) sh.table = {};
        if (!t.usable()) t.table = {};
        if (!r.usable()) r.table = {};
        merge(s.table, sh.table, t.table, r.table);
    }

    void merge(StopsKind::Whole& s, ShapesKind::Whole& sh, TripsKind::Whole& t, RoutesKind::Whole& r) {
        // Points mostly come in sequence order already: only a shape that is not gets sorted.
        const auto by_seq = [](const Point& a, const Point& b) { return a.seq < b.seq; };
        for (auto& [id, pts] : sh.shapes)
            if (!std::is_sorted(pts.begin(), pts.end(), by_seq)) std::stable_sort(pts.begin(), pts.end(), by_seq);
        if (stops.empty()) stops = std::move(s.stops);
        else for (auto& [k, v] : s.stops) stops.insert_or_assign(k, std::move(v));
        if (shapes.empty()) shapes = std::move(sh.shapes);
        else for (auto& [k, v] : sh.shapes) shapes.insert_or_assign(k, std::move(v));
        for (auto& [k, v] : TripsKind::links(t)) route_shapes.insert_or_assign(k, std::move(v));
        for (auto& [k, v] : r.types) route_types.insert_or_assign(k, v);
    }
};

GtfsMerge::GtfsMerge(std::size_t max_line, std::size_t chunk_bytes, unsigned threads)
    : impl_(std::make_unique<Impl>()) {
    impl_->max_line = max_line;
    impl_->chunk_bytes = std::max<std::size_t>(chunk_bytes, 1);
    impl_->threads = threads;
}
GtfsMerge::~GtfsMerge() = default;
GtfsMerge::GtfsMerge(GtfsMerge&&) noexcept = default;
GtfsMerge& GtfsMerge::operator=(GtfsMerge&&) noexcept = default;

Result<void> GtfsMerge::add_archive(std::string_view bytes) {
    std::string error;
    zip_t* first = open_archive(bytes, &error);
    if (!first) return err(std::move(error));
    // Each member through its own opening of the archive.
    const char* names[] = {"stops.txt", "shapes.txt", "trips.txt", "routes.txt"};
    std::array<std::unique_ptr<ByteSource>, 4> src;
    for (std::size_t i = 0; i < 4; ++i) src[i] = open_member(i == 0 ? first : open_archive(bytes, nullptr), names[i]);
    impl_->read(std::move(src), true);
    return {};
}

void GtfsMerge::add_tables(std::string_view stops_txt, std::string_view shapes_txt, std::string_view trips_txt,
                           std::string_view routes_txt) {
    impl_->read({std::make_unique<TextSource>(stops_txt), std::make_unique<TextSource>(shapes_txt),
                 std::make_unique<TextSource>(trips_txt), std::make_unique<TextSource>(routes_txt)},
                false);
}

std::size_t GtfsMerge::stop_count() const { return impl_->stops.size(); }
std::size_t GtfsMerge::shape_point_count() const {
    std::size_t n = 0;
    for (const auto& [k, v] : impl_->shapes) n += v.size();
    return n;
}
std::size_t GtfsMerge::route_shape_count() const { return impl_->route_shapes.size(); }
std::size_t GtfsMerge::route_type_count() const { return impl_->route_types.size(); }

namespace {

// Runs f(0) … f(n - 1) at once, f(0) on the calling thread; what one throws is thrown here.
template <class F>
void in_parallel(unsigned n, F&& f) {
    std::vector<std::exception_ptr> thrown(n);
    const auto run = [&](unsigned i) {
        try {
            f(i);
        } catch (...) {
            thrown[i] = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    unsigned i = 1;
    try {
        for (; i < n; ++i) helpers.emplace_back(run, i);
    } catch (const std::system_error&) {
        for (; i < n; ++i) run(i);  // no thread more to be had
    }
    run(0);
    for (auto& t : helpers) t.join();
    for (auto& e : thrown)
        if (e) std::rethrow_exception(e);
}

// A map's members as one JSON object in the map's order: the members are cut into about equal
// runs by `weight`, each run written into its own text on its own thread, the texts joined.
// `room`: the bytes to make room for in a run of that weight.
template <class M, class Weight, class Room, class Put>
std::string object_json(const M& map, unsigned threads, Weight&& weight, Room&& room, Put&& put) {
    using Entry = const typename M::value_type*;
    std::vector<Entry> entries;
    entries.reserve(map.size());
    std::size_t total = 0;
    for (const auto& e : map) {
        entries.push_back(&e);
        total += weight(e);
    }
    // Below this much work a thread more costs more than it saves.
    threads = static_cast<unsigned>(std::clamp<std::size_t>(total / 20'000, 1, threads));
    std::vector<std::size_t> cut{0};
    for (std::size_t i = 0, sum = 0; i < entries.size() && cut.size() < threads; ++i) {
        sum += weight(*entries[i]);
        if (sum * threads >= total * cut.size()) cut.push_back(i + 1);
    }
    while (cut.size() <= threads) cut.push_back(entries.size());
    std::vector<std::string> parts(threads);
    in_parallel(threads, [&](unsigned t) {
        std::string& out = parts[t];
        std::size_t w = 0;
        for (std::size_t i = cut[t]; i < cut[t + 1]; ++i) w += weight(*entries[i]);
        out.reserve(room(w));
        for (std::size_t i = cut[t]; i < cut[t + 1]; ++i) {
            if (i) out += ',';
            put(out, *entries[i]);
        }
    });
    std::size_t size = 2;
    for (const auto& p : parts) size += p.size();
    std::string out;
    out.reserve(size);
    out += '{';
    for (const auto& p : parts) out += p;
    out += '}';
    return out;
}

}  // namespace

std::string GtfsMerge::stops_json() const {
    return object_json(
        impl_->stops, import_threads(impl_->threads), [](const auto&) { return std::size_t{1}; },
        [](std::size_t n) { return n * 64; },
        [](std::string& out, const auto& e) {
            const auto& [id, s] = e;
            put_string(out, id);
            out += ":{\"lat\":";
            put_number(out, s.lat);
            out += ",\"lon\":";
            put_number(out, s.lon);
            out += ",\"name\":";
            put_string(out, s.name);
            out += '}';
        });
}

std::string GtfsMerge::shapes_json() const {
    std::size_t longest = 0;
    for (const auto& [id, pts] : impl_->shapes) longest = std::max(longest, pts.size());
    return object_json(
        impl_->shapes, import_threads(impl_->threads), [](const auto& e) { return e.second.size() + 1; },
        [longest](std::size_t n) { return n * 24 + longest * 68 + 64; },
        [](std::string& out, const auto& e) {
            const auto& [id, pts] = e;
            put_string(out, id);
            out += ":[";
            // A point is at most "[" + two numbers of 32 bytes + ",]" and its comma: room for all
            // of them at once, then cut to what was written.
            const std::size_t at = out.size();
            out.resize(at + pts.size() * 68);
            char* p = out.data() + at;
            for (std::size_t i = 0; i < pts.size(); ++i) {
                if (i) *p++ = ',';
                *p++ = '[';
                p += format_coordinate(p, pts[i].lat);
                *p++ = ',';
                p += format_coordinate(p, pts[i].lon);
                *p++ = ']';
            }
            out.resize(static_cast<std::size_t>(p - out.data()));
            out += ']';
        });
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
