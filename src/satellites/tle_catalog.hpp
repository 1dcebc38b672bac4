// The element-set text parser, the catalogue-number rule, the keyed catalogue that drops
// duplicates, the carry-over after failed groups, the look-ups over a held catalogue and the
// per-record fingerprints the recorder keys catalogues by. Everything here works only on its
// arguments; nothing takes a lock.
#pragma once
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/satellites_snapshot.hpp"

namespace vx::satellites {

// Most keys a catalogue map holds; a record with a new key is dropped beyond it.
inline constexpr std::size_t kMaxCatalogKeys = 30000;

// Catalogue key -> record, the key being the NORAD number or "malformed:" + line 1. The records
// are held in one vector in the order their keys were first seen (a record with a held key takes
// that record's place), indexed by a flat open-addressing table whose keys are views into each
// record's line 1: no node and no key string per record, and the records come out as they are.
class TleMap {
public:
    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    std::vector<Tle>::const_iterator begin() const { return records_.begin(); }
    std::vector<Tle>::const_iterator end() const { return records_.end(); }

    // The record under `key`; none (find) or std::out_of_range (at) when no record has it.
    const Tle* find(std::string_view key) const;
    const Tle& at(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // The record under its key: a new key goes in while fewer than kMaxCatalogKeys are held (and
    // is dropped beyond), a held key's record is replaced, its specific group label kept when the
    // new one is generic.
    void insert(Tle t);
    // The same for each record in turn; into an empty map the vector itself is taken over and
    // its records stay where they are unless a duplicate went before them.
    void insert_all(std::vector<Tle> tles);
    // The records in their order; the map is left empty.
    std::vector<Tle> take() &&;

private:
    // Where a record's key lies in its line 1: the number's bytes, or the whole line.
    struct KeyRef {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
        bool malformed = false;
    };
    static KeyRef key_of(std::string_view l1);
    static std::size_t hash_of(std::string_view view, bool malformed);
    std::string_view view_of(std::size_t index) const;
    // The slot holding the key, or the empty slot where it would go.
    std::size_t slot_of(std::string_view view, bool malformed, std::size_t hash) const;
    void reserve_slots(std::size_t records);
    // The record `t` (keyed `k`) into the map whose first `count` records are held.
    void place(Tle& t, const KeyRef& k, std::size_t at);

    std::vector<Tle> records_;
    std::vector<KeyRef> keys_;
    std::vector<std::uint32_t> slots_;  // index + 1 into records_, 0 when free; a power of two long
};

// Unicode white space removed at both ends (or at the end only) of UTF-8 text.
std::string_view trim_unicode(std::string_view s);
std::string_view trim_unicode_end(std::string_view s);

// Three-line (or 3LE, "0 "-prefixed names) element text. Never fails; lines that belong to no
// record are skipped. A record whose line 1 or line 2 fails its checksum is left out, and each
// such line is counted in `refused` when given.
std::vector<Tle> parse_tle_text(std::string_view text, std::string_view group, std::size_t* refused = nullptr);

// The element-set line checksum: column 69 is the sum modulo 10 of columns 1 to 68, digits by
// their value, each "-" as 1, everything else as 0. False for a line shorter than 69 characters.
bool tle_line_checksum_ok(std::string_view line);

// Characters 3 to 7 of line 1, trimmed; none when line 1 is shorter or the field is blank.
std::optional<std::string> norad_id_of(std::string_view l1);
// The same field as a view into l1.
std::optional<std::string_view> norad_id_view(std::string_view l1);
std::string catalog_key(const Tle& t);

// Generic labels ("", seed, cache, active, spacetrack, last-30-days, tlemirror) never replace a
// specific group label once one was seen for a number.
bool is_specific_group(std::string_view group);

void dedupe_tles(TleMap& map, std::vector<Tle> tles);
// With 1 to 6 failed groups, the held records of those groups are put back under the round's.
TleMap merge_group_results(const std::vector<Tle>& held, TleMap round, const std::vector<std::string>& failed);
// The records in the map's order (first seen first); the second moves them out and leaves the map
// empty.
std::vector<Tle> tles_of_map(const TleMap& map);
std::vector<Tle> tles_of_map(TleMap&& map);

// The value {"fetchedAt": now, "tles": [...]} of the held records whose catalogue number equals
// one of the tracked ids (trimmed); none when nothing matches.
std::optional<boost::json::value> select_tracked_tles(const std::vector<Tle>& held,
                                                      const std::vector<std::string>& tracked_ids,
                                                      std::int64_t now);

// Distinct catalogue numbers, in byte order, of the records named exactly `name` (trimmed).
std::vector<std::string> norad_ids_in(const std::vector<Tle>& held, std::string_view name);

// SipHash-1-3 of the bytes with the 128-bit key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);
// One fingerprint per value: SipHash-1-3 (zero keys) of its compact text followed by 0xFF.
std::vector<std::uint64_t> tle_fingerprints(const std::vector<boost::json::value>& values);

}  // namespace vx::satellites
