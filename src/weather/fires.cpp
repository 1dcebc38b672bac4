#include "weather/fires.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "net/endpoints.hpp"
#include "weather/feed_json.hpp"

namespace vx::weather {

namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;

// The body line an error quotes: enough to read the service's own words, never a flood.
constexpr std::size_t kQuotedLine = 200;

FiresCache& process_cache() {
    static FiresCache cache;
    return cache;
}

std::string_view first_line(std::string_view body) {
    std::string_view line = body.substr(0, body.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The key never leaves in any text: every occurrence becomes "<key>".
std::string without_key(std::string text, std::string_view key) {
    if (key.empty()) return text;
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 5)) {
        text.replace(at, key.size(), "<key>");
    }
    return text;
}

// A copy of a reply (101 MB for 500,000 fires) into large pages, as the reply
// itself was written: in 4 KiB pages the copy alone costs four times as much.
std::string large_copy(const std::string& text) {
    std::string out;
    json::reserve_text(out, text.size());
    out.append(text);
    return out;
}

std::string quoted(std::string_view line, std::string_view key) {
    std::string_view cut = utf8_prefix(line, kQuotedLine);
    std::string out(cut);
    if (cut.size() < line.size()) out += "…";
    return without_key(std::move(out), key);
}

// A decimal number filling the whole field ("+" allowed); nothing for anything else.
std::optional<double> parse_coordinate(std::string_view field) {
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    if (field.empty()) return std::nullopt;
    double v = 0;
    auto r = std::from_chars(field.data(), field.data() + field.size(), v);
    if (r.ec != std::errc() || r.ptr != field.data() + field.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

void split_commas(std::string_view line, std::vector<std::string_view>& out) {
    out.clear();
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = line.find(',', start);
        if (comma == std::string_view::npos) {
            out.push_back(line.substr(start));
            return;
        }
        out.push_back(line.substr(start, comma - start));
        start = comma + 1;
    }
}

// A coordinate as it goes into the reply: its text there, and what the row's checks read of it.
struct Coordinate {
    std::string_view text;  // into the CSV, or into `own`
    bool whole = false;     // an integer: ".0" follows the text
    // FIRMS's form (below): the number is its whole part and whether a fraction follows;
    // otherwise `value`.
    bool plain = false;
    std::uint64_t whole_part = 0;
    bool fraction = false;
    double value = 0;
    char own[40];

    bool zero() const { return !plain && value == 0.0; }
    bool beyond(std::uint64_t limit) const {
        if (plain) return whole_part > limit || (whole_part == limit && fraction);
        return std::fabs(value) > static_cast<double>(limit);
    }
};

constexpr bool is_digit(char c) { return static_cast<unsigned>(c - '0') < 10; }

// The form FIRMS writes, "-12.345": at most 15 significant digits, no leading zero, no trailing zero
// after the point but for "N.0", not zero and not below 1e-5. Such a text already is the shortest
// round-trip form of the number it reads as (two texts of at most 15 digits never read as the same
// double), so it is written as it came. Anything else takes the general road.
bool plain_coordinate(std::string_view field, Coordinate& c) {
    const char* p = field.data();
    const char* end = p + field.size();
    if (p < end && *p == '+') ++p;
    const char* text = p;
    if (p < end && *p == '-') ++p;
    const char* int_start = p;
    std::uint64_t whole_part = 0;
    for (; p < end && is_digit(*p); ++p) whole_part = whole_part * 10 + static_cast<unsigned>(*p - '0');
    const auto int_len = p - int_start;
    if (int_len == 0 || int_len > 15 || (int_len > 1 && *int_start == '0')) return false;
    const bool whole = p == end;
    bool fraction = false;
    std::ptrdiff_t significant = *int_start == '0' ? 0 : int_len;
    if (!whole) {
        if (*p++ != '.') return false;
        const char* frac_start = p;
        for (; p < end && is_digit(*p); ++p) {
        }
        const auto frac = p - frac_start;
        if (p != end || frac == 0) return false;
        if (significant) {
            if (end[-1] == '0' && frac > 1) return false;
            significant += frac;
            fraction = frac > 1 || *frac_start != '0';
        } else {
            // 0.000ddd: at most four zeros, or the number is below 1e-5.
            if (end[-1] == '0') return false;
            const char* first = frac_start;
            while (*first == '0') ++first;
            if (first - frac_start > 4) return false;
            significant = end - first;
            fraction = true;
        }
    }
    if (significant == 0 || significant > 15) return false;
    c.text = std::string_view(text, static_cast<std::size_t>(end - text));
    c.whole = whole;
    c.plain = true;
    c.whole_part = whole_part;
    c.fraction = fraction;
    return true;
}

#if defined(__SSE2__)
// plain_coordinate for a text (after any '+') of at most 16 bytes that can be read 16 bytes at
// once: every test on a mask of the bytes, not a loop over them.
[[gnu::always_inline]] inline bool plain_coordinate_short(const char* text, std::size_t size, Coordinate& c) {
    const bool negative = size > 0 && *text == '-';
    const char* p = text + negative;
    const std::size_t n = size - negative;
    if (n == 0) return false;
    auto bits = [](__m128i m) { return static_cast<std::uint32_t>(_mm_movemask_epi8(m)); };
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const std::uint32_t valid = (1u << n) - 1;
    const std::uint32_t digit = bits(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d)) & valid;
    const std::uint32_t dot = bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('.'))) & valid;
    const std::uint32_t zero = bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('0'))) & valid;
    if ((digit | dot) != valid || (dot & (dot - 1))) return false;
    const std::size_t int_len = dot ? static_cast<std::size_t>(std::countr_zero(dot)) : n;
    const bool leading_zero = zero & 1;
    if (int_len == 0 || int_len > 15 || (leading_zero && int_len > 1)) return false;
    std::size_t significant = leading_zero ? 0 : int_len;
    bool fraction = false;
    if (dot) {
        const std::size_t frac = n - int_len - 1;
        if (frac == 0) return false;
        const bool trailing_zero = (zero >> (n - 1)) & 1;
        if (significant) {
            if (trailing_zero && frac > 1) return false;
            significant += frac;
            fraction = frac > 1 || !((zero >> (int_len + 1)) & 1);
        } else {
            if (trailing_zero) return false;
            const auto first = static_cast<std::size_t>(std::countr_zero(digit & ~zero & ~((2u << int_len) - 1)));
            // 0.000ddd: at most four zeros, or the number is below 1e-5.
            if (first - int_len - 1 > 4) return false;
            significant = n - first;
            fraction = true;
        }
    }
    if (significant == 0 || significant > 15) return false;
    std::uint64_t whole_part = 0;
    for (std::size_t k = 0; k < int_len; ++k) whole_part = whole_part * 10 + static_cast<unsigned>(p[k] - '0');
    c.text = std::string_view(text, size);
    c.whole = !dot;
    c.plain = true;
    c.whole_part = whole_part;
    c.fraction = fraction;
    return true;
}
#endif

// False when the field is no number: the row goes. Inlined into the row's writer, with the one
// below, so that the coordinate stays in registers rather than going through memory.
[[gnu::always_inline]] inline bool read_coordinate(std::string_view field, const char* readable_end, Coordinate& c) {
#if defined(__SSE2__)
    std::string_view text = field;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.size() <= 16 && readable_end - text.data() >= 17) {
        if (plain_coordinate_short(text.data(), text.size(), c)) return true;
    } else if (plain_coordinate(field, c)) {
        return true;
    }
#else
    if (plain_coordinate(field, c)) return true;
#endif
    auto v = parse_coordinate(field);
    if (!v) return false;
    c.plain = false;
    c.value = *v;
    c.whole = false;
    c.text = std::string_view(c.own, json::format_number(c.own, *v));
    return true;
}

// The writers of the reply's pieces: each puts its bytes at p and returns the end of them. The
// cursor stays a local of the caller: kept in a member, every byte written through it would make
// the compiler load and store it again (a char may alias anything).
inline char* put(char* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}
// A short text as one fixed copy of 16 bytes when 16 can be read from it (room for 16 at p).
inline char* put_short(char* p, std::string_view s, bool readable) {
    if (s.size() > 16 || !readable) return put(p, s);
    std::memcpy(p, s.data(), 16);
    return p + s.size();
}
// A JSON string of the field's bytes; `plain`: none of them needs escaping (room: string_bound).
inline char* put_string(char* p, std::string_view s, bool plain, const char* readable_end) {
    if (!plain && !json::is_plain(s)) return p + json::format_string(p, s);
    *p++ = '"';
    p = put_short(p, s, readable_end - s.data() >= 16);
    *p++ = '"';
    return p;
}
inline char* put_coordinate(char* p, const Coordinate& c, const char* readable_end) {
    p = put_short(p, c.text, !c.plain || readable_end - c.text.data() >= 16);
    if (c.whole) p = put(p, ".0");
    return p;
}

// Where the text of a reply goes: the string is made longer in large steps (each a fill that the
// writes then replace while it is still in the cache), not once for every piece.
class ReplyText {
public:
    ReplyText(std::string& out, std::size_t estimate) : out_(out) {
        out_.clear();
        json::reserve_text(out_, estimate);
        used_ = 0;
    }
    // The cursor, with room for n bytes and 16 past them.
    char* room(std::size_t n) {
        if (out_.size() - used_ < n + 16) out_.resize(used_ + std::max(n + 16, kStep));
        return out_.data() + used_;
    }
    // The bytes up to p are written.
    void done(const char* p) { used_ = static_cast<std::size_t>(p - out_.data()); }
    void finish() { out_.resize(used_); }

private:
    static constexpr std::size_t kStep = 256u << 10;
    std::string& out_;
    std::size_t used_ = 0;
};

// Which bytes a JSON string escapes: '"', '\\' and the C0 controls.
constexpr bool needs_escape(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\'; }

// 16 bytes of the CSV, one bit a byte: where ',' and '\n' are, and which bytes a JSON string would
// escape (but the line ends: '\n', and '\r' before it, never reach a field).
struct Block {
    std::uint32_t separators;
    std::uint32_t line_ends;
    std::uint32_t escapes;
};

inline Block scan(const char* p) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto bits = [](__m128i m) { return static_cast<std::uint32_t>(_mm_movemask_epi8(m)); };
    const std::uint32_t lf = bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
    const std::uint32_t cr = bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
    const std::uint32_t comma = bits(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
    const std::uint32_t escapes = bits(_mm_or_si128(
        control, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))));
    return {comma | lf, lf, escapes & ~lf & ~(cr & (lf >> 1))};
#else
    Block b{0, 0, 0};
    for (int i = 0; i < 16; ++i) {
        const char c = p[i];
        b.separators |= static_cast<std::uint32_t>(c == ',' || c == '\n') << i;
        b.line_ends |= static_cast<std::uint32_t>(c == '\n') << i;
        const bool line_end = c == '\n' || (c == '\r' && i < 15 && p[i + 1] == '\n');
        b.escapes |= static_cast<std::uint32_t>(needs_escape(c) && !line_end) << i;
    }
    return b;
#endif
}

}  // namespace

std::uint32_t clamp_fire_days(std::optional<std::uint32_t> days) {
    return std::clamp<std::uint32_t>(days.value_or(1), 1, 10);
}

std::string fires_cache_key(std::string_view trimmed_key, std::string_view source, std::uint32_t days) {
    return fmt::format("{}|{}|{}", utf8_prefix(trimmed_key, 8), source, days);
}

std::string fires_path(std::string_view trimmed_key, std::string_view source, std::uint32_t days) {
    return fmt::format("/api/area/csv/{}/{}/world/{}", net::url_encode(trimmed_key), net::url_encode(source), days);
}

std::optional<std::string> FiresCache::find(const std::string& key, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!text_ || key_ != key) return std::nullopt;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - stored_);
    if (age.count() >= 600) return std::nullopt;
    return large_copy(*text_);
}

void FiresCache::store(std::string key, std::string text, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
    text_ = std::move(text);
    stored_ = now;
}

Result<std::string> fires_from_csv(std::string_view csv, std::size_t max_rows) {
    if (csv.empty()) return err("FIRMS empty response");
    const std::string_view header = first_line(csv);
    std::vector<std::string_view> names;
    split_commas(header, names);
    auto column = [&](std::string_view name) -> long {
        auto it = std::find(names.begin(), names.end(), name);
        return it == names.end() ? -1 : static_cast<long>(it - names.begin());
    };
    const long lat_col = column("latitude");
    if (lat_col < 0) return err("FIRMS missing latitude col");
    const long lon_col = column("longitude");
    if (lon_col < 0) return err("FIRMS missing longitude col");
    long bright_col = column("brightness");
    if (bright_col < 0) bright_col = column("bright_ti4");
    struct Property {
        std::string_view key;  // as written: `,"name":`, the comma left off for the first
        long col;
        char padded[32];  // the key, and room to copy 16 bytes of it (or of it but the comma) at once
    };
    // In the byte order of their names; the columns the header lacks left out.
    std::vector<Property> props;
    props.reserve(6);  // never moved: each key points into its own element
    for (const Property& p : {Property{R"(,"acq_date":)", column("acq_date")}, Property{R"(,"acq_time":)", column("acq_time")},
                              Property{R"(,"brightness":)", bright_col}, Property{R"(,"confidence":)", column("confidence")},
                              Property{R"(,"daynight":)", column("daynight")}, Property{R"(,"frp":)", column("frp")}}) {
        if (p.col < 0) continue;
        Property& kept = props.emplace_back(p);
        std::memset(kept.padded, 0, sizeof kept.padded);
        std::memcpy(kept.padded, p.key.data(), p.key.size());
        kept.key = std::string_view(kept.padded, p.key.size());
    }
    // A row's fields are kept only as far as the last column read (`count` stops past it).
    std::size_t last = static_cast<std::size_t>(std::max(lat_col, lon_col));
    for (const Property& p : props) last = std::max(last, static_cast<std::size_t>(p.col));
    std::vector<std::string_view> fields(last + 2);
    std::size_t keys_size = 0;
    for (const Property& p : props) keys_size += p.key.size();

    const char* const base = csv.data();
    const std::size_t size = csv.size();
    std::string out;
    // A VIIRS reply row is about 2.6 times its CSV row; rows of fewer columns grow the text.
    ReplyText reply(out, csv.size() * 3);
    reply.done(put(reply.room(64), R"({"features":[)"));
    const char* const readable_end = base + size;
    bool first = true;
    Coordinate lat, lon;
    // `clean`: no byte of the row needs escaping in a JSON string.
    auto write_row = [&](std::size_t count, std::size_t line_size, bool clean) {
        if (count <= static_cast<std::size_t>(std::max(lat_col, lon_col))) return;
        // A coordinate that does not parse would put the fire at 0 (on the equator): the row goes.
        if (!read_coordinate(fields[lat_col], readable_end, lat) || !read_coordinate(fields[lon_col], readable_end, lon)) {
            return;
        }
        if (lat.zero() && lon.zero()) return;
        if (lat.beyond(90) || lon.beyond(180)) return;
        // Room for the whole feature at once: its fixed text, both coordinates, every property. A
        // clean row's properties are at most its own bytes (each a column of its own) and quotes.
        std::size_t need = 96 + lat.text.size() + lon.text.size() + keys_size;
        if (clean && line_size <= 4096) {
            need += line_size + 2 * props.size();
        } else {
            for (const Property& prop : props) {
                if (static_cast<std::size_t>(prop.col) < count) need += json::string_bound(fields[prop.col].size());
            }
        }
        char* p = reply.room(need);
        if (!first) *p++ = ',';
        first = false;
        p = put(p, R"({"geometry":{"coordinates":[)");
        p = put_coordinate(p, lon, readable_end);
        *p++ = ',';
        p = put_coordinate(p, lat, readable_end);
        p = put(p, R"(],"type":"Point"},"properties":{)");
        bool first_prop = true;
        for (const Property& prop : props) {
            if (static_cast<std::size_t>(prop.col) >= count) continue;
            p = put_short(p, first_prop ? prop.key.substr(1) : prop.key, true);
            first_prop = false;
            p = put_string(p, fields[prop.col], clean, readable_end);
        }
        reply.done(put(p, R"(},"type":"Feature"})"));
    };

    // One pass over the rows' bytes, sixteen at a time: each ',' ends a field, each '\n' a row.
    const std::size_t header_end = csv.find('\n');
    const std::size_t at = header_end == std::string_view::npos ? size : header_end + 1;
    std::size_t row = at, field = at, count = 0, rows = 0;
    // One past the last byte seen that a JSON string escapes: a row that starts there is clean.
    std::size_t escape_end = 0;
    bool capped = false;
    // A field ends at i; the spare element past `last` takes the fields no column reads.
    auto end_field = [&](std::size_t i) {
        fields[count] = std::string_view(base + field, i - field);
        count += count <= last;
        field = i + 1;
    };
    // The line ends at i (a '\n', or the end of the answer).
    auto end_row = [&](std::size_t i) {
        // A CR before the LF ends the line, not the field.
        end_field(i > field && base[i - 1] == '\r' ? i - 1 : i);
        field = i + 1;
        if (++rows > max_rows) {
            capped = true;
            return;
        }
        write_row(count, i - row, escape_end <= row);
        count = 0;
        row = i + 1;
    };
    std::size_t i = at;
    for (; i + 16 <= size && !capped; i += 16) {
        const Block b = scan(base + i);
        if (b.escapes) escape_end = i + 32 - static_cast<std::size_t>(std::countl_zero(b.escapes));
        for (std::uint32_t bits = b.separators; bits && !capped; bits &= bits - 1) {
            const int k = std::countr_zero(bits);
            if ((b.line_ends >> k) & 1) {
                end_row(i + static_cast<std::size_t>(k));
            } else {
                end_field(i + static_cast<std::size_t>(k));
            }
        }
    }
    for (; i < size && !capped; ++i) {
        const char c = base[i];
        const bool line_end = c == '\n' || (c == '\r' && i + 1 < size && base[i + 1] == '\n');
        if (needs_escape(c) && !line_end) escape_end = i + 1;
        if (c == '\n') end_row(i);
        if (c == ',') end_field(i);
    }
    if (!capped && row < size) end_row(size);  // the last line, without a line end
    if (capped) return err(fmt::format("FIRMS: the answer holds more than {} rows", max_rows));
    reply.done(put(reply.room(64), R"(],"type":"FeatureCollection"})"));
    reply.finish();
    return out;
}

asio::awaitable<Result<std::string>> get_firms_fires(std::string map_key, std::optional<std::string> source,
                                                     std::optional<std::uint32_t> day_range, FiresEnv env) {
    Clock& clock = env.clock ? *env.clock : system_clock();
    FiresCache& cache = env.cache ? *env.cache : process_cache();
    const std::string key(trim_space(map_key));
    if (key.empty()) co_return err("Empty MAP_KEY");
    const std::string src = source.value_or(std::string(kDefaultFiresSource));
    const std::uint32_t days = clamp_fire_days(day_range);
    const std::string cache_key = fires_cache_key(key, src, days);
    if (auto hit = cache.find(cache_key, clock.steady())) co_return std::move(*hit);

    auto b = net::HttpClient::builder();
    b.user_agent("Vantorix/1.0").timeout(env.timeout).body_limit(env.body_limit);
    if (env.transport) b.transport(env.transport);
    auto client = b.build();
    if (!client) co_return err(without_key(client.error(), key));
    // The client's trace stays off for this request: its log line would show the path.
    const std::string url =
        (env.base_url.empty() ? net::endpoint("nasa_firms") : env.base_url) + fires_path(key, src, days);
    net::HttpResult res = co_await client->send(net::HttpRequest::get(url));
    if (!res.ok()) co_return err(without_key(res.error().message, key));
    const net::HttpResponse& r = res.response();
    if (!r.success()) {
        co_return err(fmt::format("FIRMS HTTP {} — {}", net::status_text(r.status), quoted(first_line(r.body), key)));
    }
    if (r.body.starts_with("Invalid") || r.body.find("MAP_KEY is invalid") != std::string::npos) {
        const std::string_view line = first_line(r.body);
        co_return err(fmt::format("FIRMS: {}", line.empty() ? std::string("invalid MAP_KEY") : quoted(line, key)));
    }
    auto reply = fires_from_csv(r.body);
    if (!reply) co_return reply;
    cache.store(cache_key, large_copy(*reply), clock.steady());
    co_return reply;
}

}  // namespace vx::weather
