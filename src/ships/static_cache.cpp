#include "ships/static_cache.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "ships/last_known.hpp"

namespace vx::ships {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

std::optional<std::int64_t> strict_decimal(std::string_view s) {
    const bool plus = !s.empty() && s.front() == '+';
    if (plus) s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

template <class Text>
void put_text(std::string& out, const Text& v) {
    if (v) json::append_string(out, *v);
    else out += "null";
}
void put_int(std::string& out, const PackedNumber<std::int64_t>& v) {
    if (v) out += std::to_string(*v);
    else out += "null";
}

Result<std::optional<std::string>> opt_text(const bj::value& v, std::string_view key) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return err(fmt::format("{}: expected a string", key));
    return std::optional<std::string>{std::string(v.get_string())};
}
Result<std::optional<std::int64_t>> opt_int(const bj::value& v, std::string_view key) {
    if (v.is_null()) return std::optional<std::int64_t>{};
    if (v.is_int64()) return std::optional<std::int64_t>{v.get_int64()};
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return std::optional<std::int64_t>{static_cast<std::int64_t>(v.get_uint64())};
    return err(fmt::format("{}: expected an integer", key));
}

Result<ShipStatic> read_static(const bj::value& v) {
    const auto* o = v.if_object();
    if (!o) return err("expected an object");
    ShipStatic s;
    for (const auto& kv : *o) {
        const std::string_view k = kv.key();
        const bj::value& x = kv.value();
        auto text_into = [&](auto& f) -> Result<void> {
            auto r = opt_text(x, k);
            if (!r) return std::move(r).take_error();
            f = *r;
            return ok();
        };
        auto int_into = [&](auto& f) -> Result<void> {
            auto r = opt_int(x, k);
            if (!r) return std::move(r).take_error();
            f = *r;
            return ok();
        };
        Result<void> r = ok();
        if (k == "name") r = text_into(s.name);
        else if (k == "type") r = int_into(s.type);
        else if (k == "destination") r = text_into(s.destination);
        else if (k == "eta") r = text_into(s.eta);
        else if (k == "imo") r = int_into(s.imo);
        else if (k == "callsign") r = text_into(s.callsign);
        else if (k == "length_m") r = int_into(s.length_m);
        else if (k == "beam_m") r = int_into(s.beam_m);
        else if (k == "draft_m") {
            if (x.is_null()) s.draft_m.reset();
            else if (x.is_number()) s.draft_m = x.to_number<double>();
            else r = err("draft_m: expected a number");
        } else if (k == "last_seen") {
            std::optional<std::int64_t> ls;
            r = int_into(ls);
            s.last_seen = ls.value_or(0);
        }
        if (!r) return err(r.error());
    }
    if (s.last_seen > 0 && s.last_seen < kSecondsStampLimit) s.last_seen *= 1000;
    return s;
}

}  // namespace

std::size_t evict_oldest_statics(StaticMap& map, std::size_t cap) {
    if (map.size() <= cap) return 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> order;
    order.reserve(map.size());
    for (const auto& [mmsi, s] : map) order.emplace_back(s.last_seen, mmsi);
    const std::size_t doomed = map.size() - cap;
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(doomed - 1), order.end());
    for (std::size_t i = 0; i < doomed; ++i) map.erase(order[i].second);
    return doomed;
}

namespace {
// The cache's text into `out`, with `spill()` called after each entry (see write_file_atomic_streamed).
template <class Spill>
void append_static_cache_text(const StaticMap& map, std::string& out, const Spill& spill) {
    out += '{';
    bool first = true;
    for (const auto& [mmsi, s] : map) {
        if (!first) out += ',';
        first = false;
        out += '"';
        out += std::to_string(mmsi);
        out += "\":{\"name\":";
        put_text(out, s.name);
        out += ",\"type\":";
        put_int(out, s.type);
        out += ",\"destination\":";
        put_text(out, s.destination);
        out += ",\"eta\":";
        put_text(out, s.eta);
        out += ",\"imo\":";
        put_int(out, s.imo);
        out += ",\"callsign\":";
        put_text(out, s.callsign);
        out += ",\"length_m\":";
        put_int(out, s.length_m);
        out += ",\"beam_m\":";
        put_int(out, s.beam_m);
        out += ",\"draft_m\":";
        if (s.draft_m && std::isfinite(*s.draft_m)) json::append_number(out, *s.draft_m);
        else out += "null";
        out += ",\"last_seen\":";
        out += std::to_string(s.last_seen);
        out += '}';
        spill();
    }
    out += '}';
}
}  // namespace

std::string static_cache_text(const StaticMap& map) {
    std::string out;
    out.reserve(16 + map.size() * 160);
    append_static_cache_text(map, out, [] {});
    return out;
}

Result<StaticMap> parse_static_cache_text(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::move(parsed).take_error();
    const auto* o = parsed->if_object();
    if (!o) return err("expected an object of MMSIs");
    StaticMap map;
    map.reserve(o->size());
    for (const auto& kv : *o) {
        auto mmsi = strict_decimal(kv.key());
        if (!mmsi) return err(fmt::format("key {:?} is not an MMSI", std::string_view(kv.key())));
        auto s = read_static(kv.value());
        if (!s) return err(fmt::format("{}: {}", *mmsi, s.error()));
        map.insert_or_assign(*mmsi, std::move(*s));
    }
    return map;
}

Result<void> save_static_cache(const fs::path& data_root, const StaticMap& map) {
    return save_static_cache(data_root, StaticsReader([&](const auto& use) { use(map); }));
}

Result<void> save_static_cache(const fs::path& data_root, const StaticsReader& statics, std::size_t* entries) {
    std::error_code ec;
    fs::create_directories(data_root, ec);
    return write_file_atomic_streamed(data_root / kStaticCacheFileName,
                                      [&](std::string& out, const std::function<void()>& spill) {
                                          statics([&](const StaticMap& map) {
                                              if (entries) *entries = map.size();
                                              append_static_cache_text(map, out, spill);
                                          });
                                      });
}

std::optional<char> seed_letter(std::int64_t t) {
    if (t >= 20 && t <= 29) return 'W';
    if (t == 30) return 'F';
    if (t == 31 || t == 32 || t == 52) return 'G';
    if (t == 33 || t == 34 || t == 50 || t == 51 || (t >= 53 && t <= 59)) return 'S';
    if (t == 35) return 'M';
    if (t == 36 || t == 37) return 'Y';
    if (t >= 40 && t <= 49) return 'H';
    if (t >= 60 && t <= 69) return 'P';
    if (t >= 70 && t <= 79) return 'C';
    if (t >= 80 && t <= 89) return 'T';
    if (t >= 90 && t <= 99) return 'O';
    return std::nullopt;
}

StaticMap parse_seed_text(std::string_view text) {
    StaticMap map;
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return map;
    for (const auto& kv : parsed->get_object()) {
        if (!kv.value().is_string()) return {};  // not an object of texts: the whole seed is unusable
    }
    for (const auto& kv : parsed->get_object()) {
        auto mmsi = strict_decimal(kv.key());
        const auto& v = kv.value().get_string();
        if (!mmsi || v.empty()) continue;
        std::int64_t type = 0;
        switch (v[0]) {
            case 'C': type = 70; break;
            case 'F': type = 30; break;
            case 'G': type = 52; break;
            case 'H': type = 40; break;
            case 'M': type = 35; break;
            case 'O': type = 90; break;
            case 'P': type = 60; break;
            case 'S': type = 50; break;
            case 'T': type = 80; break;
            case 'W': type = 20; break;
            case 'Y': type = 37; break;
            default: continue;
        }
        ShipStatic s;
        s.type = type;
        map.insert_or_assign(*mmsi, std::move(s));
    }
    return map;
}

std::string seed_text(const std::map<std::string, std::string>& letters) {
    std::map<std::string, bj::value> members;
    for (const auto& [k, v] : letters) members.emplace(k, bj::value(v));
    return json::to_text(json::sorted_object(members));
}

void persist_ships_job(const fs::path& data_root, const StaticMap& statics, const ShipMap& ships,
                       std::size_t evicted, bool changed, const Clock& clock) {
    persist_ships_job(data_root, StaticsReader([&](const auto& use) { use(statics); }),
                      HeldShipsReader([&](const auto& use) { use(ships); }), evicted, changed, clock);
}

void persist_ships_job(const fs::path& data_root, const StaticsReader& statics, const HeldShipsReader& ships,
                       std::size_t evicted, bool changed, const Clock& clock) {
    const std::string suffix =
        evicted > 0 ? fmt::format(" (evicted {} oldest over {} cap)", evicted, kStaticCacheCap) : std::string();
    std::size_t entries = 0;
    if (auto saved = save_static_cache(data_root, statics, &entries); saved) {
        log::info("ships", "saved ship static cache: {} entries{}", entries, suffix);
    } else {
        // The count as the cache stands, when the write failed before reading it.
        if (entries == 0) statics([&](const StaticMap& map) { entries = map.size(); });
        log::info("ships", "could NOT save ship static cache ({} entries{}): {}", entries, suffix, saved.error());
    }
    if (!changed) return;
    std::size_t held = 0;
    const HeldShipsReader counted = [&](const std::function<void(const ShipMap&)>& use) {
        ships([&](const ShipMap& map) {
            held = map.size();
            use(map);
        });
    };
    auto written = save_last_known(data_root, counted, clock.unix_ms(), clock);
    if (written) {
        log::info("ships", "last-known registry: {} held merged into {} rows on disk", held, *written);
    } else {
        log::info("ships", "could NOT save last-known positions: {}", written.error());
    }
}

Result<std::string> promote_cache_to_seed(const fs::path& data_root, const fs::path& seed_file) {
    const fs::path user = data_root / kStaticCacheFileName;
    auto text = read_file(user);
    if (!text) return err(fmt::format("read user cache {}: {}", user.string(), text.error()));
    auto map = parse_static_cache_text(*text);
    if (!map) return err(fmt::format("parse user cache: {}", map.error()));
    std::map<std::string, std::string> letters;
    for (const auto& [mmsi, s] : *map) {
        if (!s.type) continue;
        if (auto l = seed_letter(*s.type)) letters.emplace(std::to_string(mmsi), std::string(1, *l));
    }
    std::error_code ec;
    fs::create_directories(seed_file.parent_path(), ec);
    if (auto w = write_file_atomic(seed_file, seed_text(letters)); !w) {
        return err(fmt::format("write seed {}: {}", seed_file.string(), w.error()));
    }
    return fmt::format("Promoted {} ships into the compact seed at {}. Commit it to ship the bigger seed.",
                       letters.size(), seed_file.string());
}

}  // namespace vx::ships
