#include "satellites/tle_catalog.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

#include "base/json.hpp"

namespace vx::satellites {

namespace bj = boost::json;

namespace {

// Length of the white-space character that ends (or starts) s, 0 when there is none. Covers
// ASCII white space and the Unicode spaces that UTF-8 text from the feeds can carry.
std::size_t space_len_at_start(std::string_view s) {
    if (s.empty()) return 0;
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
    if (starts("\xc2\x85") || starts("\xc2\xa0")) return 2;
    if (starts("\xe1\x9a\x80") || starts("\xe2\x80\xa8") || starts("\xe2\x80\xa9") || starts("\xe2\x80\xaf") ||
        starts("\xe2\x81\x9f") || starts("\xe3\x80\x80"))
        return 3;
    if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80) {
        const unsigned char d = static_cast<unsigned char>(s[2]);
        if (d >= 0x80 && d <= 0x8a) return 3;  // U+2000 to U+200A
    }
    return 0;
}

std::size_t space_len_at_end(std::string_view s) {
    if (s.empty()) return 0;
    const unsigned char c = static_cast<unsigned char>(s.back());
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    for (std::size_t n : {2u, 3u}) {
        if (s.size() >= n && space_len_at_start(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

}  // namespace

std::string_view trim_unicode_end(std::string_view s) {
    while (std::size_t n = space_len_at_end(s)) s.remove_suffix(n);
    return s;
}

std::string_view trim_unicode(std::string_view s) {
    while (std::size_t n = space_len_at_start(s)) s.remove_prefix(n);
    return trim_unicode_end(s);
}

bool tle_line_checksum_ok(std::string_view line) {
    if (line.size() < 69 || line[68] < '0' || line[68] > '9') return false;
    unsigned sum = 0;
    for (std::size_t i = 0; i < 68; ++i) {
        const char c = line[i];
        if (c >= '0' && c <= '9') sum += static_cast<unsigned>(c - '0');
        else if (c == '-') sum += 1;
    }
    return sum % 10 == static_cast<unsigned>(line[68] - '0');
}

std::vector<Tle> parse_tle_text(std::string_view text, std::string_view group, std::size_t* refused) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
        line = trim_unicode_end(line);  // the CR of a CR LF goes with it
        if (!line.empty()) lines.push_back(line);
    }
    std::vector<Tle> out;
    out.reserve(lines.size() / 3);
    auto begins = [](std::string_view l, char c) { return l.size() >= 2 && l[0] == c && l[1] == ' '; };
    std::size_t k = 0;
    while (k + 2 < lines.size()) {
        if (!begins(lines[k + 1], '1') || !begins(lines[k + 2], '2')) {
            ++k;
            continue;
        }
        const bool l1_ok = tle_line_checksum_ok(lines[k + 1]), l2_ok = tle_line_checksum_ok(lines[k + 2]);
        if (!l1_ok || !l2_ok) {
            if (refused) *refused += static_cast<std::size_t>(!l1_ok) + static_cast<std::size_t>(!l2_ok);
            k += 3;
            continue;
        }
        std::string_view name = trim_unicode(lines[k]);
        while (name.substr(0, 2) == "0 ") name.remove_prefix(2);
        out.push_back(Tle{std::string(trim_unicode(name)), std::string(lines[k + 1]), std::string(lines[k + 2]),
                          std::string(group)});
        k += 3;
    }
    return out;
}

std::optional<std::string> norad_id_of(std::string_view l1) {
    // Characters, not bytes: skip two code points and take five.
    std::size_t pos = 0, taken = 0, start = 0;
    auto next = [&](std::size_t p) {
        const unsigned char c = static_cast<unsigned char>(l1[p]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        return std::min(p + len, l1.size());
    };
    for (int i = 0; i < 2 && pos < l1.size(); ++i) pos = next(pos);
    start = pos;
    while (taken < 5 && pos < l1.size()) {
        pos = next(pos);
        ++taken;
    }
    if (taken < 5) return std::nullopt;
    const std::string_view field = trim_unicode(l1.substr(start, pos - start));
    if (field.empty()) return std::nullopt;
    return std::string(field);
}

std::string catalog_key(const Tle& t) {
    if (auto id = norad_id_of(t.l1)) return std::move(*id);
    return "malformed:" + t.l1;
}

bool is_specific_group(std::string_view g) {
    return !(g.empty() || g == "seed" || g == "cache" || g == "active" || g == "spacetrack" ||
             g == "last-30-days" || g == "tlemirror");
}

namespace {

void insert_keyed(TleMap& map, Tle t) {
    std::string key = catalog_key(t);
    // One look-up: below the cap a new key goes in at once (where emplace would put it).
    TleMap::iterator it;
    if (map.size() >= kMaxCatalogKeys) {
        it = map.find(key);
        if (it == map.end()) return;
    } else {
        bool inserted = false;
        std::tie(it, inserted) = map.try_emplace(std::move(key));
        if (inserted) {
            it->second = std::move(t);
            return;
        }
    }
    if (!is_specific_group(t.group) && is_specific_group(it->second.group)) t.group = std::move(it->second.group);
    it->second = std::move(t);
}

}  // namespace

void dedupe_tles(TleMap& map, std::vector<Tle> tles) {
    for (Tle& t : tles) insert_keyed(map, std::move(t));
}

TleMap merge_group_results(const std::vector<Tle>& held, TleMap round, const std::vector<std::string>& failed) {
    if (failed.empty() || failed.size() > 6) return round;
    TleMap out;
    out.reserve(round.size() + held.size());
    for (const Tle& t : held) {
        if (std::find(failed.begin(), failed.end(), t.group) != failed.end()) insert_keyed(out, t);
    }
    for (auto& [key, t] : round) insert_keyed(out, std::move(t));
    return out;
}

std::vector<Tle> tles_of_map(const TleMap& map) {
    std::vector<Tle> out;
    out.reserve(map.size());
    for (const auto& [key, t] : map) out.push_back(t);
    return out;
}

std::vector<Tle> tles_of_map(TleMap&& map) {
    std::vector<Tle> out;
    out.reserve(map.size());
    for (auto& [key, t] : map) out.push_back(std::move(t));
    map.clear();
    return out;
}

std::optional<bj::value> select_tracked_tles(const std::vector<Tle>& held, const std::vector<std::string>& tracked_ids,
                                             std::int64_t now) {
    if (tracked_ids.empty()) return std::nullopt;
    std::vector<std::string_view> ids;
    for (const std::string& id : tracked_ids) ids.push_back(trim_unicode(id));
    bj::array kept;
    for (const Tle& t : held) {
        auto id = norad_id_of(t.l1);
        if (id && std::find(ids.begin(), ids.end(), *id) != ids.end()) kept.push_back(tle_value(t));
    }
    if (kept.empty()) return std::nullopt;
    bj::object o;
    o.emplace("fetchedAt", now);
    o.emplace("tles", std::move(kept));
    return bj::value(std::move(o));
}

std::vector<std::string> norad_ids_in(const std::vector<Tle>& held, std::string_view name) {
    name = trim_unicode(name);
    std::vector<std::string> out;
    for (const Tle& t : held) {
        if (trim_unicode(t.name) != name) continue;
        if (auto id = norad_id_of(t.l1)) out.push_back(std::move(*id));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        for (int b = 7; b >= 0; --b) m = (m << 8) | p[i + b];
        s.compress(m);
    }
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t b = 0; i + b < n; ++b) last |= static_cast<std::uint64_t>(p[i + b]) << (8 * b);
    s.compress(last);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::vector<std::uint64_t> tle_fingerprints(const std::vector<bj::value>& values) {
    std::vector<std::uint64_t> out;
    out.reserve(values.size());
    for (const bj::value& v : values) {
        std::string text = json::to_text(v);
        text.push_back('\xff');
        out.push_back(siphash13(0, 0, text));
    }
    return out;
}

}  // namespace vx::satellites
