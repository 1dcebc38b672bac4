#include "weather/fires.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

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
    std::size_t pos = 0;
    auto next_line = [&](std::string_view& line) {
        if (pos >= csv.size()) return false;
        const std::size_t lf = csv.find('\n', pos);
        const std::size_t end = lf == std::string_view::npos ? csv.size() : lf;
        line = csv.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = lf == std::string_view::npos ? csv.size() : lf + 1;
        return true;
    };
    std::string_view header;
    if (!next_line(header)) return err("FIRMS empty response");
    std::vector<std::string_view> fields;
    split_commas(header, fields);
    auto column = [&](std::string_view name) -> long {
        auto it = std::find(fields.begin(), fields.end(), name);
        return it == fields.end() ? -1 : static_cast<long>(it - fields.begin());
    };
    const long lat_col = column("latitude");
    if (lat_col < 0) return err("FIRMS missing latitude col");
    const long lon_col = column("longitude");
    if (lon_col < 0) return err("FIRMS missing longitude col");
    long bright_col = column("brightness");
    if (bright_col < 0) bright_col = column("bright_ti4");
    // In the byte order of their property names.
    const std::pair<std::string_view, long> props[] = {
        {"acq_date", column("acq_date")}, {"acq_time", column("acq_time")},     {"brightness", bright_col},
        {"confidence", column("confidence")}, {"daynight", column("daynight")}, {"frp", column("frp")},
    };
    const std::size_t need = static_cast<std::size_t>(std::max(lat_col, lon_col));

    std::string out;
    // A reply row is about 2.6 times its CSV row: room for it all, so the buffer never moves.
    out.reserve(csv.size() * 3);
    json::Writer w(out);
    w.begin_object();
    w.key("features");
    w.begin_array();
    std::size_t rows = 0;
    std::string_view line;
    while (next_line(line)) {
        if (++rows > max_rows) {
            return err(fmt::format("FIRMS: the answer holds more than {} rows", max_rows));
        }
        split_commas(line, fields);
        if (fields.size() <= need) continue;
        // A coordinate that does not parse would put the fire at 0 (on the equator): the row goes.
        auto lat = parse_coordinate(fields[lat_col]);
        auto lon = parse_coordinate(fields[lon_col]);
        if (!lat || !lon) continue;
        if (*lat == 0.0 && *lon == 0.0) continue;
        if (std::fabs(*lat) > 90.0 || std::fabs(*lon) > 180.0) continue;
        w.begin_object();
        point_geometry(w, *lon, *lat);
        w.key("properties");
        w.begin_object();
        for (const auto& [name, col] : props) {
            if (col < 0 || static_cast<std::size_t>(col) >= fields.size()) continue;
            w.key(name);
            w.string(fields[col]);
        }
        w.end_object();
        w.key("type");
        w.string("Feature");
        w.end_object();
    }
    w.end_array();
    w.key("type");
    w.string("FeatureCollection");
    w.end_object();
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
