/*
 * Turns a map of ship statics into JSON text and back, and derives a compact seed of one letter
 * per ship from it. Writing streams entry by entry through one shared routine, whether the text
 * goes to a string or a file. Reading drives a Boost.JSON push parser whose handler fills the map
 * directly, from a whole text or from pieces of a file. The persist job saves the statics first
 * and then, if something changed, has the held positions merged into the last-known registry.
 * Writer, member table and reader handler share one format and have to change together.
 */
#include "ships/static_cache.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <span>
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

// About what one entry takes in the file, to size the map before reading it.
constexpr std::size_t kTypicalEntryBytes = 150;

// Accepts one leading plus, which from_chars does not take itself, and demands that the whole text
// is consumed. "+5" gives 5 and "-5" gives -5; "+-5", "++5", "5 ", an empty text and a value
// beyond 64 bits give none. The explicit test for a minus after the plus is needed, since
// from_chars would accept "-5" once the plus is gone.
std::optional<std::int64_t> strict_decimal(std::string_view s) {
    const bool plus = !s.empty() && s.front() == '+';
    if (plus) s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// An absent value is written as null, not left out, so each entry has the same ten members;
// on_null turns it back into an absent one.
template <class Text>
void put_text(std::string& out, const Text& v) {
    if (v) json::append_string(out, *v);
    else out += "null";
}
void put_int(std::string& out, const PackedNumber<std::int64_t>& v) {
    if (v) out += std::to_string(*v);
    else out += "null";
}

}  // namespace

// Removes just enough entries to get down to `cap` and returns how many. Pairs compare by
// last_seen first and MMSI second, so among equal stamps the lower MMSI goes first, and entries
// with a stamp of 0 go before those with a later one.
std::size_t evict_oldest_statics(StaticMap& map, std::size_t cap) {
    if (map.size() <= cap) return 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> order;
    order.reserve(map.size());
    for (const auto& [mmsi, s] : map) order.emplace_back(s.last_seen, mmsi);
    const std::size_t doomed = map.size() - cap;
    // A partial selection is enough, as the doomed entries need no order among themselves. With 5
    // entries and a cap of 3, doomed is 2 and the element at index 1 is placed, leaving the two
    // oldest in slots 0 and 1. The early return above guarantees doomed is at least 1, so the
    // index cannot go below zero.
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(doomed - 1), order.end());
    for (std::size_t i = 0; i < doomed; ++i) map.erase(order[i].second);
    return doomed;
}

namespace {
// The cache's text into `out`, with `spill()` called after each entry (see write_file_atomic_streamed).
template <class Spill>
void append_static_cache_text(const StaticMap& map, std::string& out, const Spill& spill) {
    out += '{';
    // A flag decides on the comma, not whether `out` is empty, because `spill` may have drained
    // `out` between entries.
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
        // JSON has no form for NaN or infinity, so a draft that is not finite becomes null and
        // reads back as absent.
        if (s.draft_m && std::isfinite(*s.draft_m)) json::append_number(out, *s.draft_m);
        else out += "null";
        out += ",\"last_seen\":";
        out += std::to_string(s.last_seen);
        out += '}';
        spill();
    }
    // No spill follows the closing brace; it stays in `out` for the caller to take.
    out += '}';
}
}  // namespace

std::string static_cache_text(const StaticMap& map) {
    std::string out;
    // An estimate of 160 bytes an entry to avoid regrowth; a longer text still fits, at the price
    // of a reallocation.
    out.reserve(16 + map.size() * 160);
    append_static_cache_text(map, out, [] {});
    return out;
}

namespace {

// The members of an entry, each with the kind of value it takes (anything else in the entry is
// skipped, whatever it holds).
enum class Member : std::uint8_t { other, name, type, destination, eta, imo, callsign, length_m, beam_m, draft_m, last_seen };
enum class Takes : std::uint8_t { text, integer, number };

struct MemberSpec {
    std::string_view key;
    Member member;
    Takes takes;
};
// on_key looks members up here, and `takes` words the error for a wrong kind. A new member needs a
// row here and also a case in on_null, a case in on_string, integer or number, and a line in the
// writer. Member::other has no row: an unknown key leaves spec_ null instead.
constexpr std::array<MemberSpec, 10> kMembers{{
    {"name", Member::name, Takes::text},           {"type", Member::type, Takes::integer},
    {"destination", Member::destination, Takes::text}, {"eta", Member::eta, Takes::text},
    {"imo", Member::imo, Takes::integer},          {"callsign", Member::callsign, Takes::text},
    {"length_m", Member::length_m, Takes::integer}, {"beam_m", Member::beam_m, Takes::integer},
    {"draft_m", Member::draft_m, Takes::number},   {"last_seen", Member::last_seen, Takes::integer},
}};

// Reads the user's cache straight into the map, entry by entry, without a value of the whole
// file (300,000 entries as a value are some 200 MB for a moment). A member of the wrong kind ends
// the read with "<mmsi>: <key>: expected …"; null makes a member absent.
class StaticCacheReader : public json::UnboundedHandler {
public:

    StaticMap map;
    // Set by fail() alone. Callers test it before the parser's error code, which for these faults
    // says no more than "syntax".
    std::string fault;

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    // An object at depth 1 starts a new entry, so the fields of the previous one are cleared here.
    // At depth 2 an object is fine only as the value of a skipped member; deeper ones lie inside
    // such a value and just count.
    bool on_object_begin(ec_t& ec) {
        if (depth_ == 1) entry_ = ShipStatic{};
        else if (depth_ == 2 && spec_) return wrong_kind(ec);
        return ++depth_, true;
    }
    // After the decrement, depth 1 means an entry has just closed; other depths are the file's own
    // object or something nested in a skipped member. A positive last_seen below
    // kSecondsStampLimit is scaled by 1000, from seconds to milliseconds, while 0 stays 0. If an
    // MMSI occurs twice, the later entry replaces the earlier one whole.
    bool on_object_end(std::size_t, ec_t&) {
        --depth_;
        if (depth_ == 1) {
            if (entry_.last_seen > 0 && entry_.last_seen < kSecondsStampLimit) entry_.last_seen *= 1000;
            map.insert_or_assign(mmsi_, entry_);
        }
        return true;
    }
    bool on_array_begin(ec_t& ec) {
        // A list may open only inside a skipped member. Below depth 2 the first call sets the
        // error; otherwise a known member is waiting for its value and wrong_kind sets it. Lists
        // raise depth_ as objects do, so their elements sit at depth 3 or more and are passed
        // over.
        if (depth_ < 2 || spec_) return scalar_outside_member(ec) && wrong_kind(ec);
        return ++depth_, true;
    }
    bool on_array_end(std::size_t, ec_t&) { return --depth_, true; }
    // The parser may deliver a key in several parts, with on_key bringing the last one, so both
    // append to key_.
    bool on_key_part(sv s, std::size_t, ec_t&) {
        key_.append(s.data(), s.size());
        return true;
    }
    // Keys at depth 1 must be MMSIs and those at depth 2 select the member. Deeper keys are
    // ignored, which leaves spec_ null until the skipped value ends. key_ is emptied at every
    // depth, or the next key would be appended to this one.
    bool on_key(sv s, std::size_t, ec_t& ec) {
        key_.append(s.data(), s.size());
        if (depth_ == 1) {
            auto mmsi = strict_decimal(key_);
            if (!mmsi) return fail(ec, fmt::format("key {:?} is not an MMSI", key_));
            mmsi_ = *mmsi;
        } else if (depth_ == 2) {
            const auto* spec = std::find_if(kMembers.begin(), kMembers.end(), [&](const auto& m) { return m.key == key_; });
            spec_ = spec == kMembers.end() ? nullptr : spec;
        }
        key_.clear();
        return true;
    }
    bool on_string_part(sv s, std::size_t, ec_t&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(sv s, std::size_t, ec_t& ec) {
        text_.append(s.data(), s.size());
        // The text is taken out before the member check, so a skipped string leaves nothing behind
        // for the next one. The clear() is needed because a moved-from string has unspecified
        // content.
        const std::string text = std::move(text_);
        text_.clear();
        // With `ec` clear the value is merely skipped and true lets the parser go on; with `ec`
        // set, false stops it. The other scalar handlers use the same line.
        if (!member_value(ec)) return !ec;
        if (spec_->takes != Takes::text) return wrong_kind(ec);
        switch (spec_->member) {
            case Member::name: entry_.name = text; break;
            case Member::destination: entry_.destination = text; break;
            case Member::eta: entry_.eta = text; break;
            case Member::callsign: entry_.callsign = text; break;
            default: break;
        }
        return true;
    }
    bool on_number_part(sv, ec_t&) { return true; }
    bool on_int64(std::int64_t v, sv, ec_t& ec) { return integer(v, ec); }
    // A value above INT64_MAX cannot be held as an integer, so it goes on as a double: draft_m
    // takes it, while imo, for example, fails with "expected an integer".
    bool on_uint64(std::uint64_t v, sv, ec_t& ec) {
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return number(static_cast<double>(v), ec);
        return integer(static_cast<std::int64_t>(v), ec);
    }
    // The spelling decides the kind: 70.0 arrives here and is refused for `type`, though 70 is
    // accepted.
    bool on_double(double v, sv, ec_t& ec) { return number(v, ec); }
    bool on_bool(bool, ec_t& ec) {
        if (!member_value(ec)) return !ec;
        return wrong_kind(ec);
    }
    bool on_null(ec_t& ec) {
        if (!member_value(ec)) return !ec;
        switch (spec_->member) {
            case Member::name: entry_.name.reset(); break;
            case Member::type: entry_.type.reset(); break;
            case Member::destination: entry_.destination.reset(); break;
            case Member::eta: entry_.eta.reset(); break;
            case Member::imo: entry_.imo.reset(); break;
            case Member::callsign: entry_.callsign.reset(); break;
            case Member::length_m: entry_.length_m.reset(); break;
            case Member::beam_m: entry_.beam_m.reset(); break;
            case Member::draft_m: entry_.draft_m.reset(); break;
            // last_seen is a plain number with no absent state, so null makes it 0, the value the
            // seconds conversion leaves alone.
            case Member::last_seen: entry_.last_seen = 0; break;
            case Member::other: break;
        }
        return true;
    }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }

private:
    // The parser stops when a handler returns false with `ec` set, so both happen here; the code
    // is arbitrary and the text in `fault` is what callers report.
    bool fail(ec_t& ec, std::string text) {
        fault = std::move(text);
        ec = boost::json::error::syntax;
        return false;
    }
    // A scalar or list where the file or an entry needs an object fails the read (false with
    // `ec` set); elsewhere true.
    bool scalar_outside_member(ec_t& ec) {
        if (depth_ == 0) return fail(ec, "expected an object of MMSIs");
        if (depth_ == 1) return fail(ec, fmt::format("{}: expected an object", mmsi_));
        return true;
    }
    // True for a value of a member this reader keeps; false for one it skips (`ec` clear) and for
    // a value where no scalar belongs (`ec` set).
    bool member_value(ec_t& ec) { return scalar_outside_member(ec) && depth_ == 2 && spec_; }
    // Needs spec_ to be set, so call it only after that has been checked. The result is always
    // false.
    bool wrong_kind(ec_t& ec) {
        const char* what = spec_->takes == Takes::text ? "a string" : spec_->takes == Takes::number ? "a number" : "an integer";
        return fail(ec, fmt::format("{}: {}: expected {}", mmsi_, spec_->key, what));
    }
    bool integer(std::int64_t v, ec_t& ec) {
        if (!member_value(ec)) return !ec;
        switch (spec_->member) {
            case Member::type: entry_.type = v; break;
            case Member::imo: entry_.imo = v; break;
            case Member::length_m: entry_.length_m = v; break;
            case Member::beam_m: entry_.beam_m = v; break;
            // A whole number such as 7 is a valid draft, so it is widened here; text members fall
            // to the default and fail.
            case Member::draft_m: entry_.draft_m = static_cast<double>(v); break;
            case Member::last_seen: entry_.last_seen = v; break;
            default: return wrong_kind(ec);
        }
        return true;
    }
    bool number(double v, ec_t& ec) {
        if (!member_value(ec)) return !ec;
        if (spec_->takes != Takes::number) return wrong_kind(ec);
        // draft_m is the one member that takes a number, so no switch is needed; a second such
        // member would require one.
        entry_.draft_m = v;
        return true;
    }

    // 0 outside the file's object, 1 inside it, 2 inside an entry, 3 or more inside the value of a
    // skipped member.
    int depth_ = 0;
    std::int64_t mmsi_ = 0;
    const MemberSpec* spec_ = nullptr;  // the member whose value comes next (null: one skipped)
    std::string key_;
    std::string text_;
    ShipStatic entry_;
};

}  // namespace

Result<StaticMap> parse_static_cache_text(std::string_view text) {
    boost::json::basic_parser<StaticCacheReader> p(boost::json::parse_options{});
    boost::json::error_code ec;
    // The false says no more input follows, so a text cut short is an error. Stopping early
    // without an error means something follows the document, reported below as extra data.
    const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (!p.handler().fault.empty()) return err(std::move(p.handler().fault));
    if (!ec && n < text.size()) ec = boost::json::error::extra_data;
    if (ec) return err(fmt::format("{} at offset {}", ec.message(), n));
    return std::move(p.handler().map);
}

Result<StaticMap> load_static_cache(const fs::path& path, std::size_t piece) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return err(fmt::format("cannot open {}", path.string()));
    boost::json::basic_parser<StaticCacheReader> p(boost::json::parse_options{});
    std::error_code size_ec;
    // A file of 1,500,000 bytes gives 10,000 + 20,000 = 30,000 slots, unless kStaticCacheRows is
    // lower. If the size cannot be had, only the reservation is skipped.
    if (const auto bytes = fs::file_size(path, size_ec); !size_ec) {
        // Room for what the file holds and what comes in later, so the table is never copied to grow.
        p.handler().map.reserve(std::min<std::size_t>(static_cast<std::size_t>(bytes) / kTypicalEntryBytes + 20'000, kStaticCacheRows));
    }
    boost::json::error_code ec;
    bool unreadable = false;
    const json::PiecesEnd end = json::feed_pieces(
        p,
        [&](std::span<char> into) -> std::size_t {
            in.read(into.data(), static_cast<std::streamsize>(into.size()));
            // The last, short piece sets the eof and fail bits, which is normal, so only bad()
            // counts as a read error; gcount() then gives the bytes that did arrive.
            if (in.bad()) unreadable = true;
            return unreadable ? 0 : static_cast<std::size_t>(in.gcount());
        },
        piece, ec);
    // Checked before the parse result, because a failed read returns 0 bytes like the end of the
    // file and would otherwise show up as broken JSON.
    if (unreadable) return err(fmt::format("cannot read {}", path.string()));
    if (end.kind != json::PiecesEnd::Kind::done) {
        if (!p.handler().fault.empty()) return err(std::move(p.handler().fault));
        if (end.kind == json::PiecesEnd::Kind::trailing) ec = boost::json::error::extra_data;
        return err(fmt::format("{} at offset {}", ec.message(), end.offset));
    }
    return std::move(p.handler().map);
}

Result<void> save_static_cache(const fs::path& data_root, const StaticMap& map) {
    return save_static_cache(data_root, StaticsReader([&](const auto& use) { use(map); }));
}

// `entries` is set once `statics` hands over the map, before any text is written, so it is left
// untouched if the write fails earlier. The error from creating the directory is dropped, as a
// missing directory makes the write itself fail.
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

// Reduces a ship type code to its group's letter; codes outside the groups, such as 0, 38 or 100,
// give none. The step is lossy: 71 becomes 'C', which parse_seed_text reads back as 70. Each type
// chosen there maps to its own letter here, and a change to either side should keep that.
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

// Gives an empty map for an unusable text instead of an error. A bad key, an empty text or an
// unknown letter costs just that ship.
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
        // Only the first character counts, and case matters: "Cargo" would read as 'C', "c" is
        // dropped.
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
    // The ordered map sorts keys as text, so "1000" comes before "999", and the same ships give
    // the same order each time.
    std::map<std::string, bj::value> members;
    for (const auto& [k, v] : letters) members.emplace(k, bj::value(v));
    return json::to_text(json::sorted_object(members));
}

void persist_ships_job(const fs::path& data_root, const StaticMap& statics, const ShipMap& ships,
                       std::size_t evicted, bool changed, const Clock& clock) {
    persist_ships_job(data_root, StaticsReader([&](const auto& use) { use(statics); }),
                      HeldShipsReader([&](const auto& use) { use(ships); }), evicted, changed, clock);
}

// The two saves are independent: a failed cache write is logged and the last-known merge still
// runs. `changed` governs the merge alone; the cache is written on every call.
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
    // Wraps the caller's reader to note the size of the map while save_last_known reads it, so the
    // log line gives the count that was merged without a second read.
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

// Any failure before the write leaves the seed file as it was. Ships without a type, or with one
// that has no letter, are left out, so the reported number can be smaller than the cache.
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
