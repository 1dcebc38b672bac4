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

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A coordinate as it goes into the reply: its value and its text there.
struct Coordinate {
    double value = 0;
    std::string_view text;  // into the CSV, or into `own`
    bool whole = false;     // the text is an integer: ".0" follows it
    char own[40];
};

// The form FIRMS writes, "-12.345": at most 15 significant digits, no leading zero, no trailing zero
// after the point but for "N.0", not below 1e-5. Such a text is already the shortest round-trip form
// of its number (two texts of at most 15 digits never read as the same double), and the number is
// one correctly rounded division of two exact doubles, as from_chars reads it. Anything else takes
// the general road.
bool plain_coordinate(std::string_view field, Coordinate& c) {
    const char* p = field.data();
    const char* end = p + field.size();
    if (p < end && *p == '+') ++p;
    const char* text = p;
    const bool negative = p < end && *p == '-';
    if (negative) ++p;
    const char* int_start = p;
    std::uint64_t m = 0;
    int significant = 0;
    for (; p < end && static_cast<unsigned>(*p - '0') < 10; ++p) {
        m = m * 10 + static_cast<unsigned>(*p - '0');
        if (m) ++significant;
        if (significant > 15) return false;
    }
    const auto int_len = p - int_start;
    if (int_len == 0 || (int_len > 1 && *int_start == '0')) return false;
    c.whole = p == end;
    int frac = 0;
    if (!c.whole) {
        if (*p++ != '.') return false;
        const char* frac_start = p;
        for (; p < end && static_cast<unsigned>(*p - '0') < 10; ++p) {
            m = m * 10 + static_cast<unsigned>(*p - '0');
            if (m) ++significant;
            if (significant > 15) return false;
        }
        frac = static_cast<int>(p - frac_start);
        if (p != end || frac == 0) return false;
        if (end[-1] == '0' && (frac > 1 || *int_start == '0')) return false;
        // Below 1e-5 the shortest form is an exponent.
        if (*int_start == '0' && frac - significant > 4) return false;
    }
    if (m == 0) return false;
    const double v = static_cast<double>(m) / kPowersOfTen[frac];
    c.value = negative ? -v : v;
    c.text = std::string_view(text, static_cast<std::size_t>(end - text));
    return true;
}

// Nothing when the field is no number: the row goes.
bool read_coordinate(std::string_view field, Coordinate& c) {
    if (plain_coordinate(field, c)) return true;
    auto v = parse_coordinate(field);
    if (!v) return false;
    c.value = *v;
    c.whole = false;
    c.text = std::string_view(c.own, json::format_number(c.own, *v));
    return true;
}

// Where the text of a reply goes: a cursor into the string, which is made longer in large steps
// (each a fill that the cursor's writes then replace while it is still in the cache), not once
// for every piece.
class ReplyText {
public:
    ReplyText(std::string& out, std::size_t estimate) : out_(out) {
        out_.clear();
        out_.reserve(estimate);
        p_ = end_ = out_.data();
    }
    // Room for n bytes at the cursor, which the writes below assume.
    void room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    }
    void put(char c) { *p_++ = c; }
    void put(std::string_view s) {
        std::memcpy(p_, s.data(), s.size());
        p_ += s.size();
    }
    // A JSON string of the field's bytes, escaped where JSON needs it (room: string_bound).
    void string(std::string_view s) {
        if (json::is_plain(s)) {
            *p_++ = '"';
            put(s);
            *p_++ = '"';
        } else {
            p_ += json::format_string(p_, s);
        }
    }
    void coordinate(const Coordinate& c) {
        put(c.text);
        if (c.whole) put(std::string_view(".0"));
    }
    void finish() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }

private:
    static constexpr std::size_t kStep = 256u << 10;
    void grow(std::size_t n) {
        const auto used = static_cast<std::size_t>(p_ - out_.data());
        out_.resize(used + std::max(n, kStep));
        p_ = out_.data() + used;
        end_ = out_.data() + out_.size();
    }

    std::string& out_;
    char* p_ = nullptr;
    char* end_ = nullptr;
};

// The positions of ',' and '\n' among 16 bytes, one bit each.
inline std::uint32_t separators(const char* p) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(hits));
#else
    std::uint32_t bits = 0;
    for (int i = 0; i < 16; ++i) bits |= static_cast<std::uint32_t>(p[i] == ',' || p[i] == '\n') << i;
    return bits;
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
    return text_;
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
    };
    // In the byte order of their names; the columns the header lacks left out.
    std::vector<Property> props;
    for (const Property& p : {Property{R"(,"acq_date":)", column("acq_date")}, Property{R"(,"acq_time":)", column("acq_time")},
                              Property{R"(,"brightness":)", bright_col}, Property{R"(,"confidence":)", column("confidence")},
                              Property{R"(,"daynight":)", column("daynight")}, Property{R"(,"frp":)", column("frp")}}) {
        if (p.col >= 0) props.push_back(p);
    }
    // A row's fields are kept only as far as the last column read.
    std::size_t last = static_cast<std::size_t>(std::max(lat_col, lon_col));
    for (const Property& p : props) last = std::max(last, static_cast<std::size_t>(p.col));
    std::vector<std::string_view> fields(last + 1);

    std::string out;
    // A VIIRS reply row is about 2.6 times its CSV row; rows of fewer columns grow the text.
    ReplyText reply(out, csv.size() * 3);
    reply.room(64);
    reply.put(R"({"features":[)");
    bool first = true;
    Coordinate lat, lon;
    auto write_row = [&](std::size_t count) {
        if (count <= static_cast<std::size_t>(std::max(lat_col, lon_col))) return;
        // A coordinate that does not parse would put the fire at 0 (on the equator): the row goes.
        if (!read_coordinate(fields[lat_col], lat) || !read_coordinate(fields[lon_col], lon)) return;
        if (lat.value == 0.0 && lon.value == 0.0) return;
        if (std::fabs(lat.value) > 90.0 || std::fabs(lon.value) > 180.0) return;
        // Room for the whole feature at once: its fixed text, both coordinates, every property.
        std::size_t need = 96 + lat.text.size() + lon.text.size();
        for (const Property& p : props) {
            if (static_cast<std::size_t>(p.col) < count) need += p.key.size() + json::string_bound(fields[p.col].size());
        }
        reply.room(need);
        if (!first) reply.put(',');
        first = false;
        reply.put(R"({"geometry":{"coordinates":[)");
        reply.coordinate(lon);
        reply.put(',');
        reply.coordinate(lat);
        reply.put(R"(],"type":"Point"},"properties":{)");
        bool first_prop = true;
        for (const Property& p : props) {
            if (static_cast<std::size_t>(p.col) >= count) continue;
            reply.put(first_prop ? p.key.substr(1) : p.key);
            first_prop = false;
            reply.string(fields[p.col]);
        }
        reply.put(R"(},"type":"Feature"})");
    };

    // One pass over the rows' bytes, sixteen at a time: each ',' ends a field, each '\n' a row.
    const char* const base = csv.data();
    const std::size_t size = csv.size();
    const std::size_t header_end = csv.find('\n');
    const std::size_t at = header_end == std::string_view::npos ? size : header_end + 1;
    std::size_t row = at, field = at, count = 0, rows = 0;
    bool capped = false;
    auto separator = [&](std::size_t i) {
        std::size_t stop = i;
        const bool row_end = i == size || base[i] == '\n';
        // A CR before the LF ends the line, not the field.
        if (row_end && stop > field && base[stop - 1] == '\r') --stop;
        if (count <= last) fields[count++] = std::string_view(base + field, stop - field);
        field = i + 1;
        if (!row_end) return;
        if (++rows > max_rows) {
            capped = true;
            return;
        }
        write_row(count);
        count = 0;
        row = i + 1;
    };
    std::size_t i = at;
    for (; i + 16 <= size && !capped; i += 16) {
        for (std::uint32_t bits = separators(base + i); bits && !capped; bits &= bits - 1) {
            separator(i + static_cast<std::size_t>(std::countr_zero(bits)));
        }
    }
    for (; i < size && !capped; ++i) {
        if (base[i] == ',' || base[i] == '\n') separator(i);
    }
    if (!capped && row < size) separator(size);  // the last line, without a line end
    if (capped) return err(fmt::format("FIRMS: the answer holds more than {} rows", max_rows));
    reply.room(64);
    reply.put(R"(],"type":"FeatureCollection"})");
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
    cache.store(cache_key, *reply, clock.steady());
    co_return reply;
}

}  // namespace vx::weather
