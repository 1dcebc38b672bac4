/*
 * Turns element-set text into records, keeps one record per catalogue number and answers look-ups
 * over the result. Text goes through parse_tle_text into a vector, which dedupe_tles feeds to a
 * TleMap; merge_group_results can add older records beneath a new round, and tles_of_map gives the
 * vector back. Inside the map, records_ and keys_ run in parallel and slots_ indexes them, so a
 * change to one must be matched in the others. The norad_id_view rule decides the key throughout.
 * The fingerprints at the end work on JSON values and use no map.
 */
#include "satellites/tle_catalog.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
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

// A tail of two or three bytes counts only when the forward matcher consumes exactly that many.
// Without the equality test a tail such as " ab" would match its leading blank and two letters
// would be cut off.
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

// The checksum digit is at index 68, and bytes after it are ignored. The sum is at most 68 * 9 =
// 612, so it cannot overflow.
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
        // Moves on by a single line, so one stray heading costs only itself and the next triple is
        // still found.
        if (!begins(lines[k + 1], '1') || !begins(lines[k + 2], '2')) {
            ++k;
            continue;
        }
        // Both sums are worked out before the test, so a record with two bad lines adds 2 to the
        // count. The count is added to, not reset, so the caller sets its starting value.
        const bool l1_ok = tle_line_checksum_ok(lines[k + 1]), l2_ok = tle_line_checksum_ok(lines[k + 2]);
        if (!l1_ok || !l2_ok) {
            if (refused) *refused += static_cast<std::size_t>(!l1_ok) + static_cast<std::size_t>(!l2_ok);
            k += 3;
            continue;
        }
        // Trimming comes both before and after the prefix is removed: " 0  ISS" becomes "0  ISS",
        // then " ISS", then "ISS".
        std::string_view name = trim_unicode(lines[k]);
        while (name.substr(0, 2) == "0 ") name.remove_prefix(2);
        out.push_back(Tle{std::string(trim_unicode(name)), std::string(lines[k + 1]), std::string(lines[k + 2]),
                          std::string(group)});
        k += 3;
    }
    return out;
}

// For "1 25544U 98067A" the first two characters are skipped and the view covers "25544". It
// points into l1, so the caller must keep that text alive and unchanged.
std::optional<std::string_view> norad_id_view(std::string_view l1) {
    // Characters, not bytes: skip two code points and take five.
    std::size_t pos = 0, taken = 0, start = 0;
    auto next = [&](std::size_t p) {
        const unsigned char c = static_cast<unsigned char>(l1[p]);
        // The lead byte gives the length of the character. A stray continuation byte counts as
        // one, and the minimum below stops a cut-off sequence at the end of the line.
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
    return field;
}

std::optional<std::string> norad_id_of(std::string_view l1) {
    if (auto id = norad_id_view(l1)) return std::string(*id);
    return std::nullopt;
}

// The prefix keeps a line without a readable number apart from real numbers, so two such lines
// share a key only when they are identical.
std::string catalog_key(const Tle& t) {
    if (auto id = norad_id_of(t.l1)) return std::move(*id);
    return "malformed:" + t.l1;
}

bool is_specific_group(std::string_view g) {
    return !(g.empty() || g == "seed" || g == "cache" || g == "active" || g == "spacetrack" ||
             g == "last-30-days" || g == "tlemirror");
}

namespace {

// Must stay the same text as in catalog_key, since find removes it to get back to the bare line.
constexpr std::string_view kMalformedPrefix = "malformed:";

// The later record under a held key: its name and lines, and its group unless that is generic
// where the held one was specific.
void replace_record(Tle& held, Tle&& t) {
    // The label is rescued before the held record is overwritten. A held "stations" survives a
    // later "active", while a later "starlink" replaces it.
    if (!is_specific_group(t.group) && is_specific_group(held.group)) t.group = std::move(held.group);
    held = std::move(t);
}

}  // namespace

TleMap::KeyRef TleMap::key_of(std::string_view l1) {
    if (auto id = norad_id_view(l1)) {
        return {static_cast<std::uint32_t>(id->data() - l1.data()), static_cast<std::uint32_t>(id->size()), false};
    }
    return {0, static_cast<std::uint32_t>(l1.size()), true};
}

std::size_t TleMap::hash_of(std::string_view view, bool malformed) {
    // The different start value only spreads the two kinds of key; slot_of also compares the flag,
    // so equality does not depend on it.
    std::uint64_t h = 0xcbf29ce484222325ULL ^ (malformed ? 0x9e3779b97f4a7c15ULL : 0);
    for (const char c : view) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    // Folds the high bits down, as slot_of uses only the low bits of the hash.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
}

std::string_view TleMap::view_of(std::size_t index) const {
    const KeyRef& k = keys_[index];
    return std::string_view(records_[index].l1).substr(k.offset, k.size);
}

// Linear probing with wrap-around: in a table of 16, a taken slot 15 is followed by slot 0. The
// loop ends because reserve_slots keeps at least half the slots free. The table must not be empty,
// or the mask would be meaningless. Single records are never removed, so a free slot proves the
// key is absent.
std::size_t TleMap::slot_of(std::string_view view, bool malformed, std::size_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint32_t s = slots_[i];
        if (s == 0) return i;
        const std::size_t index = s - 1;
        if (keys_[index].malformed == malformed && view_of(index) == view) return i;
    }
}

void TleMap::reserve_slots(std::size_t records) {
    // At most half the slots in use; the records held so far are indexed again when it grows.
    std::size_t want = 16;
    while (want < 2 * records) want *= 2;
    // The table never shrinks here. Eight records fit in 16 slots; a ninth needs 18, so the size
    // doubles to 32 and each held key gets a new position.
    if (slots_.size() >= want) return;
    slots_.assign(want, 0);
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        const std::string_view view = view_of(i);
        const bool malformed = keys_[i].malformed;
        slots_[slot_of(view, malformed, hash_of(view, malformed))] = static_cast<std::uint32_t>(i + 1);
    }
}

const Tle* TleMap::find(std::string_view key) const {
    // Before the first insert there are no slots to probe. A pointer returned from here holds only
    // until the map is next changed.
    if (slots_.empty()) return nullptr;
    const bool malformed = key.starts_with(kMalformedPrefix);
    if (malformed) key.remove_prefix(kMalformedPrefix.size());
    const std::uint32_t s = slots_[slot_of(key, malformed, hash_of(key, malformed))];
    return s == 0 ? nullptr : &records_[s - 1];
}

const Tle& TleMap::at(std::string_view key) const {
    if (const Tle* t = find(key)) return *t;
    throw std::out_of_range("no catalogue record under that key");
}

void TleMap::insert(Tle t) {
    // Growth has to come before slot_of, since it moves every key. The cap limits the table to
    // 65536 slots, the first power of two not below 60000.
    reserve_slots(std::min(records_.size() + 1, kMaxCatalogKeys));
    const KeyRef k = key_of(t.l1);
    const std::string_view view = std::string_view(t.l1).substr(k.offset, k.size);
    const std::size_t s = slot_of(view, k.malformed, hash_of(view, k.malformed));
    if (slots_[s] != 0) {
        const std::size_t index = slots_[s] - 1;
        replace_record(records_[index], std::move(t));
        // The same number can sit elsewhere in the new line: "1  5544U" gives offset 3 and "1 5544
        // U" offset 2.
        keys_[index] = k;  // the same key, placed in the new line 1
        return;
    }
    // Tested after the look-up, so a full map still accepts newer records for the keys it holds.
    if (records_.size() >= kMaxCatalogKeys) return;
    records_.push_back(std::move(t));
    keys_.push_back(k);
    slots_[s] = static_cast<std::uint32_t>(records_.size());
}

void TleMap::insert_all(std::vector<Tle> tles) {
    if (!records_.empty()) {
        reserve_slots(std::min(records_.size() + tles.size(), kMaxCatalogKeys));
        for (Tle& t : tles) insert(std::move(t));
        return;
    }
    // Into an empty map: the first `held` records of the vector are the map's, the one at `r` is
    // the next to place; without duplicates nothing moves.
    records_ = std::move(tles);
    const std::size_t n = records_.size();
    reserve_slots(std::min(n, kMaxCatalogKeys));  // nothing indexed yet: keys_ is empty
    // Full length from the start, so that keys_[held] can be assigned directly. Entries from held
    // onwards are not yet indexed and slot_of never reads them.
    keys_.assign(n, KeyRef{});
    std::size_t held = 0;
    // Compacts in place. For A, B, A2, C the third record replaces A at index 0, held stays 2, and
    // C then moves from index 3 to index 2.
    for (std::size_t r = 0; r < n; ++r) {
        const KeyRef k = key_of(records_[r].l1);
        const std::string_view view = std::string_view(records_[r].l1).substr(k.offset, k.size);
        const std::size_t s = slot_of(view, k.malformed, hash_of(view, k.malformed));
        if (slots_[s] != 0) {
            const std::size_t index = slots_[s] - 1;
            replace_record(records_[index], std::move(records_[r]));
            keys_[index] = k;
            continue;
        }
        if (held >= kMaxCatalogKeys) continue;
        // The test avoids moving a record onto itself.
        if (held != r) records_[held] = std::move(records_[r]);
        keys_[held] = k;
        slots_[s] = static_cast<std::uint32_t>(held + 1);
        ++held;
    }
    // Cuts off the moved-from and dropped records, leaving both vectors equally long again.
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(held), records_.end());
    keys_.resize(held);
}

std::vector<Tle> TleMap::take() && {
    std::vector<Tle> out = std::move(records_);
    // The slots must go together with the records; old indexes would otherwise point past the end
    // of an empty vector.
    records_.clear();
    keys_.clear();
    slots_.clear();
    return out;
}

void dedupe_tles(TleMap& map, std::vector<Tle> tles) { map.insert_all(std::move(tles)); }

TleMap merge_group_results(const std::vector<Tle>& held, TleMap round, const std::vector<std::string>& failed) {
    // With no failures there is nothing to restore, and with more than six the round is returned
    // as it is.
    if (failed.empty() || failed.size() > 6) return round;
    TleMap out;
    // Held records go in first so that the round's record wins for a number present in both. They
    // also come first in the resulting order.
    for (const Tle& t : held) {
        if (std::find(failed.begin(), failed.end(), t.group) != failed.end()) out.insert(t);
    }
    out.insert_all(std::move(round).take());
    return out;
}

std::vector<Tle> tles_of_map(const TleMap& map) { return std::vector<Tle>(map.begin(), map.end()); }

std::vector<Tle> tles_of_map(TleMap&& map) { return std::move(map).take(); }

std::optional<bj::value> select_tracked_tles(const std::vector<Tle>& held, const std::vector<std::string>& tracked_ids,
                                             std::int64_t now) {
    if (tracked_ids.empty()) return std::nullopt;
    std::vector<std::string_view> ids;
    for (const std::string& id : tracked_ids) ids.push_back(trim_unicode(id));
    bj::array kept;
    for (const Tle& t : held) {
        auto id = norad_id_of(t.l1);
        // The comparison is by text, so "05544" does not match "5544". A blank tracked id matches
        // nothing, because norad_id_of never returns an empty number.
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
    // Sorting brings equal numbers together, which unique needs. The order is textual: "25544"
    // comes before "5".
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

namespace {

// The count must lie between 1 and 63, as a shift by 64 is undefined; the callers use 13 to 32.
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
        // Reads eight bytes as a little-endian word whatever the byte order of the machine, so
        // fingerprints agree across platforms.
        for (int b = 7; b >= 0; --b) m = (m << 8) | p[i + b];
        s.compress(m);
    }
    // The last word holds the length modulo 256 in its top byte and up to seven left-over bytes
    // below. For 10 bytes that is 10 in the top byte, p[8] in the lowest and p[9] above it.
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t b = 0; i + b < n; ++b) last |= static_cast<std::uint64_t>(p[i + b]) << (8 * b);
    s.compress(last);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Results are in the order of the input, one for each value, repeats included. As the text is
// hashed, a different member order gives a different fingerprint.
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
