/*
 * Turns one JSON answer into AircraftState records while counting what had to be dropped or
 * mended. A reader walks the body and feeds AdsbSink, which gathers one record's values in scratch
 * members and, at the record's end, checks, converts and appends it to the result. decode runs the
 * quick scanner first and, if that gives up, empties the report and the result and starts again
 * with the strict reader. Text from outside passes through sanitise_text, except the id, which is
 * refused instead of repaired.
 */
#include "aircraft/adsb_decode.hpp"

#include <array>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>

#include "base/flat_json_reader.hpp"
#include "base/flat_json_scan.hpp"

namespace vx::aircraft {
namespace {

using flat::Field;
using flat::Kind;
using flat::Scalar;

// Each enumerator is at once the position in kFields, the index into num_ and text_, and the bit
// number in present_. The order here must therefore match kFields entry for entry, and count, now
// 24, must not pass the 32 bits of present_.
enum F : int {
    hex, flight, lat, lon, alt_baro, alt_geom, gs, track, baro_rate, seen, category, t, squawk,
    emergency, ias, tas, mach, true_heading, nav_altitude_mcp, nav_modes, wd, ws, oat, type, count
};

// alt_baro is Kind::any because it comes either as a number or as the word "ground"; field() sorts
// the two out.
constexpr std::array<Field, F::count> kFields{{
    {"hex", Kind::string, true},
    {"flight", Kind::string, true},
    {"lat", Kind::number, true},
    {"lon", Kind::number, true},
    {"alt_baro", Kind::any, true},
    {"alt_geom", Kind::number, true},
    {"gs", Kind::number, true},
    {"track", Kind::number, true},
    {"baro_rate", Kind::number, true},
    {"seen", Kind::number, true},
    {"category", Kind::string, true},
    {"t", Kind::string, true},
    {"squawk", Kind::string, true},
    {"emergency", Kind::string, true},
    {"ias", Kind::number, true},
    {"tas", Kind::number, true},
    {"mach", Kind::number, true},
    {"true_heading", Kind::number, true},
    {"nav_altitude_mcp", Kind::number, true},
    {"nav_modes", Kind::string_list, true},
    {"wd", Kind::number, true},
    {"ws", Kind::number, true},
    {"oat", Kind::number, true},
    {"type", Kind::string, true},
}};

bool is_blank(std::string_view s) { return trim_white(s).empty(); }

// Scaling a huge input can overflow to infinity; such a result becomes an absent value, so no
// infinity or NaN reaches the optional numbers of a record.
std::optional<double> finite_or_none(double d) {
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// Written to be driven in the order begin_record, then field and list_item, then end_record. It
// writes through references into the caller's report and vector, so both must outlive it, and a
// second pass over the body needs a fresh sink.
class AdsbSink {
public:
    static constexpr std::string_view array_key = "ac";

    AdsbSink(double doc_time, AdsbDecodeReport& report, std::vector<AircraftState>& out, std::size_t max_records)
        : doc_time_(doc_time), report_(report), out_(out), max_records_(max_records) {}

    // No field beside the `ac` array is asked for, which is why top() has nothing to do.
    std::span<const Field> top_fields() const { return {}; }
    std::span<const Field> record_fields() const { return kFields; }
    void top(int, const Scalar&) {}

    // num_ is deliberately left with the previous record's numbers: clearing the bits in present_
    // is enough, as long as every read of num_ is guarded by has(). The altitude and ground flag
    // have no bit and need their own reset.
    void begin_record() {
        present_ = 0;
        for (auto& s : text_) s.clear();
        modes_.clear();
        alt_baro_number_.reset();
        on_ground_ = false;
    }

    void field(int f, const Scalar& v) {
        // alt_baro is kept outside num_ and text_ and sets no bit, so has(F::alt_baro) stays false
        // and end_record looks at alt_baro_number_ and on_ground_ instead. A string other than
        // "ground" is ignored.
        if (f == F::alt_baro) {
            if (v.type == Scalar::Type::integer || v.type == Scalar::Type::number) {
                alt_baro_number_ = v.d;
            } else if (v.type == Scalar::Type::string && v.s == "ground") {
                on_ground_ = true;
            }
            return;
        }
        // Marks the field as seen: lat is 2, so it sets the bit of value 4. If a field arrives
        // twice, the later value overwrites the earlier one.
        present_ |= 1u << f;
        if (v.type == Scalar::Type::string) {
            text_[f].assign(v.s);
        } else {
            num_[f] = v.d;
        }
    }

    void list_item(int, std::string_view item) {
        // Modes past the limit are dropped but counted: a list of 20 keeps the first 16 and adds 4
        // to mended_. The field index is not needed, since nav_modes is the one list in kFields.
        if (modes_.size() >= kMaxNavModes) {
            ++mended_;
            return;
        }
        modes_.emplace_back(item);
    }

    // A non-empty return is an error message; an empty one means the record was handled, whether
    // kept or dropped. The checks run in a fixed order and return at the first hit, so a dropped
    // record is counted under one reason: without a position and with a bad id, it counts as
    // no_position.
    std::string end_record() {
        if (!has(F::hex)) return "missing field `hex`";
        ++report_.records;
        // Done ahead of the checks so that dropped modes are counted even when the record itself
        // is left out.
        flush_mended();
        // The finite test has to come before the range test below, because NaN compares false with
        // everything and would pass as a position within the globe.
        if (!has(F::lat) || !has(F::lon) || !std::isfinite(num_[F::lat]) || !std::isfinite(num_[F::lon])) {
            ++report_.no_position;
            return {};
        }
        if (std::fabs(num_[F::lat]) > 90.0 || std::fabs(num_[F::lon]) > 180.0) {
            ++report_.out_of_range;
            return {};
        }
        // Tested after the position checks, so records without a usable position do not use up the
        // limit or count against it.
        if (out_.size() >= max_records_) {
            ++report_.over_limit;
            return {};
        }
        // Lower-casing gives "A1B2C3" and "a1b2c3" the same id. An overlong id is refused, not
        // cut, because two different long ids could become equal once shortened.
        std::string id = ascii_lower(text_[F::hex]);
        if (id.empty() || id.size() > kMaxIdBytes || !printable_ascii(id)) {
            ++report_.bad_id;
            return {};
        }
        double time_pos = 0;
        const bool timed = has(F::seen);
        // `seen` is an age in seconds: with a document time of 1,700,000,000 and a `seen` of 12.5
        // the position dates from 1,699,999,987.5. A non-finite age is read as 0 without being
        // counted, a negative one is read as 0 and counted. Without the field, time_pos stays
        // unset.
        if (has(F::seen)) {
            double seen = num_[F::seen];
            if (!std::isfinite(seen)) seen = 0;
            if (seen < 0) {
                ++report_.negative_seen;
                seen = 0;
            }
            time_pos = doc_time_ - seen;
            // A position dated before 1970 would count as fresh forever and never be pruned.
            if (!(time_pos > 0)) {
                ++report_.bad_time;
                return {};
            }
        }
        // Built where it is kept, rather than moved there whole.
        AircraftState& s = out_.emplace_back();
        // All reasons to drop the record lie above this point, so no half-filled entry is left in
        // the result. The reference s stays valid because nothing else is appended before the
        // function returns.
        s.id = std::move(id);
        if (timed) s.time_pos = time_pos;
        s.lat = num_[F::lat];
        s.lon = num_[F::lon];
        if (has(F::flight)) s.callsign = kept(text_[F::flight], kMaxCallsignBytes, /*trim=*/true);
        // The geometric altitude wins when both are given; 35,000 ft becomes 10,668 m. The choice
        // depends on the field being present, so an alt_geom that overflows leaves alt empty and
        // does not fall back to alt_baro.
        if (has(F::alt_geom)) {
            s.alt = finite_or_none(num_[F::alt_geom] * kFeetToMetres);
        } else if (alt_baro_number_) {
            s.alt = finite_or_none(*alt_baro_number_ * kFeetToMetres);
        }
        s.on_ground = on_ground_;
        s.vel = scaled(F::gs, kKnotsToMetresPerSecond);
        s.hdg = scaled(F::track, 1.0);
        s.v_rate = scaled(F::baro_rate, kFeetPerMinuteToMetresPerSecond);
        if (has(F::category)) s.category = code(text_[F::category]);
        if (has(F::t)) s.ac_type = code(text_[F::t]);
        // A blank code leaves squawk absent. Otherwise it is copied as sent, without trimming, and
        // then sanitised.
        if (has(F::squawk) && !is_blank(text_[F::squawk])) {
            s.squawk = text_[F::squawk];
            if (sanitise_text(*s.squawk, kMaxCodeBytes)) ++report_.texts_mended;
        }
        // The word "none" becomes a hint, not a value, so later code can tell an aircraft that
        // reported no emergency from one that did not send the field. Trimming and lower-casing
        // come first, so " None " counts as "none" too.
        if (has(F::emergency)) {
            std::string word = ascii_lower(trim_white(text_[F::emergency]));
            if (sanitise_text(word, kMaxWordBytes)) ++report_.texts_mended;
            if (word == "none") {
                s.hints.emergency_none = true;
            } else if (!word.empty()) {
                s.emergency = std::move(word);
            }
        }
        s.alt_geom = scaled(F::alt_geom, kFeetToMetres);
        s.ias = scaled(F::ias, kKnotsToMetresPerSecond);
        s.tas = scaled(F::tas, kKnotsToMetresPerSecond);
        s.mach = scaled(F::mach, 1.0);
        s.true_heading = scaled(F::true_heading, 1.0);
        s.sel_alt = scaled(F::nav_altitude_mcp, kFeetToMetres);
        if (!modes_.empty()) {
            for (auto& m : modes_) {
                if (sanitise_text(m, kMaxWordBytes)) ++report_.texts_mended;
            }
            // One allocation of the exact size; modes_ keeps its capacity for the next record.
            s.nav_modes.emplace(std::make_move_iterator(modes_.begin()), std::make_move_iterator(modes_.end()));
            // The strings were moved from above, so their contents can no longer be relied on.
            modes_.clear();
        }
        s.wind_dir = scaled(F::wd, 1.0);
        s.wind_spd = scaled(F::ws, kKnotsToMetresPerSecond);
        s.oat = scaled(F::oat, 1.0);
        if (has(F::type) && !is_blank(text_[F::type])) {
            s.source = text_[F::type];
            if (sanitise_text(*s.source, kMaxWordBytes)) ++report_.texts_mended;
        }
        // Runs last because the bounds are in SI units and apply to the converted values.
        check_ranges(s);
        return {};
    }

private:
    bool has(int f) const { return (present_ >> f) & 1u; }

    std::optional<double> scaled(int f, double factor) const {
        if (!has(f)) return std::nullopt;
        return finite_or_none(num_[f] * factor);
    }

    // A value no aircraft can have is left out, as an impossible position leaves out the record.
    void keep_within(std::optional<double>& v, double lo, double hi) {
        // Written as a negated "inside" test so that NaN would be dropped as well. Both bounds are
        // allowed: a heading of exactly 360 stays.
        if (v && !(*v >= lo && *v <= hi)) {
            v.reset();
            ++report_.values_out_of_range;
        }
    }

    void check_ranges(AircraftState& s) {
        // 200,000 ft is 60,960 m and over the limit. Sent as alt_geom it fills both alt and
        // alt_geom, so both are reset and the report rises by 2. v_rate, mach and oat are not
        // checked here and need merely be finite.
        for (auto* alt : {&s.alt, &s.alt_geom, &s.sel_alt}) keep_within(*alt, kMinAltitudeMetres, kMaxAltitudeMetres);
        for (auto* speed : {&s.vel, &s.ias, &s.tas, &s.wind_spd}) keep_within(*speed, 0.0, kMaxSpeedMetresPerSecond);
        for (auto* heading : {&s.hdg, &s.true_heading, &s.wind_dir}) keep_within(*heading, 0.0, 360.0);
    }

    std::optional<std::string> kept(std::string_view raw, std::size_t max, bool trim) {
        // Trimming first keeps padding from using up the byte limit. The second trim below is
        // needed because removing control characters, or cutting, can leave a space at either end.
        // Trimming alone does not count as mending.
        std::string s(trim ? trim_white(raw) : raw);
        if (sanitise_text(s, max)) ++report_.texts_mended;
        if (trim) s = std::string(trim_white(s));
        if (s.empty()) return std::nullopt;
        return s;
    }

    // Trimmed, upper-cased and short; absent when nothing is left.
    std::optional<std::string> code(std::string_view raw) {
        std::string s = ascii_upper(trim_white(raw));
        if (sanitise_text(s, kMaxCodeBytes)) ++report_.texts_mended;
        if (s.empty()) return std::nullopt;
        return s;
    }

    static bool printable_ascii(std::string_view s) {
        for (unsigned char c : s) {
            // Space is refused too, which leaves 0x21 to 0x7e.
            if (c <= 0x20 || c >= 0x7f) return false;
        }
        return true;
    }

    void flush_mended() {
        report_.texts_mended += mended_;
        mended_ = 0;
    }

    double doc_time_;
    AdsbDecodeReport& report_;
    std::vector<AircraftState>& out_;
    std::size_t max_records_;
    std::uint32_t present_ = 0;
    // Holds stale numbers of earlier records wherever the bit in present_ is not set.
    std::array<double, F::count> num_{};
    std::array<std::string, F::count> text_;
    std::vector<std::string> modes_;
    std::optional<double> alt_baro_number_;
    bool on_ground_ = false;
    std::size_t mended_ = 0;
};

// Rough size of one record in an answer, to reserve the result once.
constexpr std::size_t kBytesPerRecordGuess = 350;

// Room for the records of an answer, from how long its first records are: near what they take,
// so that a large answer's records fit in memory the process already uses (room for three times
// as many would be mapped afresh, and every page of it faulted in, answer after answer). Records
// keep their own length from feed to feed; a guess on the short side grows the result once.
std::size_t records_guess(std::string_view body) {
    constexpr std::size_t kHead = 64 << 10;
    constexpr std::string_view kKey = "\"hex\"";
    const std::string_view head = body.substr(0, kHead);
    std::size_t hits = 0;
    for (std::size_t at = head.find(kKey); at != std::string_view::npos; at = head.find(kKey, at + kKey.size())) ++hits;
    // Too few hits to measure a typical length from; this also keeps zero hits from becoming a
    // division by zero.
    if (hits < 8) return body.size() / kBytesPerRecordGuess + 1;
    const std::size_t bytes_per_record = head.size() / hits;
    // The added eighth and 16 absorb records shorter than the first ones. With 160 hits in a
    // 65,536-byte head a record takes 409 bytes, so a body of 4,090,000 bytes gives 10,000 + 1,250
    // + 16 = 11,266. The divisor cannot be 0, as a hit covers at least the 5 bytes of the key.
    return body.size() / bytes_per_record + body.size() / bytes_per_record / 8 + 16;
}

}  // namespace

namespace {

// Length of the invisible or direction-changing character at the front of s (C1 controls, bidi
// embeddings, overrides, isolates and marks, zero-width characters, the byte-order mark), 0 when
// s does not start with one. They can make a callsign read as another or reorder the text around it.
std::size_t hidden_prefix(std::string_view s) {
    // Reads past the end give 0, which matches none of the patterns, so a sequence cut short at
    // the end of the text is not taken for a hidden character.
    const auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    const unsigned b0 = b(0), b1 = b(1), b2 = b(2);
    if (b0 == 0xc2 && b1 >= 0x80 && b1 <= 0x9f) return 2;                    // U+0080..009F
    if (b0 == 0xd8 && b1 == 0x9c) return 2;                                  // U+061C
    if (b0 == 0xe1 && b1 == 0xa0 && b2 == 0x8e) return 3;                    // U+180E
    // U+200B..200F and U+202A..202E
    if (b0 == 0xe2 && b1 == 0x80 && ((b2 >= 0x8b && b2 <= 0x8f) || (b2 >= 0xaa && b2 <= 0xae))) return 3;
    if (b0 == 0xe2 && b1 == 0x81 && b2 >= 0xa0 && b2 <= 0xaf) return 3;      // U+2060..206F
    if (b0 == 0xef && b1 == 0xbb && b2 == 0xbf) return 3;                    // U+FEFF
    return 0;
}

}  // namespace

bool sanitise_text(std::string& s, std::size_t max_bytes) {
    // Most texts are short printable ASCII: nothing to strip, nothing to cut.
    std::size_t ascii = 0;
    while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) - 0x20u < 0x5fu) ++ascii;
    // The unsigned subtraction above wraps for bytes under 0x20, so a single comparison accepts
    // exactly 0x20 to 0x7e.
    if (ascii == s.size() && s.size() <= max_bytes) return false;
    bool changed = false;
    // The plain prefix is already in place, so compaction starts behind it. w never overtakes r,
    // which makes it possible to shift the bytes within the same string.
    std::size_t w = ascii;
    for (std::size_t r = ascii; r < s.size();) {
        const auto c = static_cast<unsigned char>(s[r]);
        if (c < 0x20 || c == 0x7f) {
            changed = true;
            ++r;
            continue;
        }
        // No hidden character starts below 0xc2. Continuation bytes, 0x80 to 0xbf, fall through
        // and are copied after their lead byte.
        if (c >= 0xc2) {
            if (std::size_t n = hidden_prefix(std::string_view(s).substr(r))) {
                changed = true;
                r += n;
                continue;
            }
        }
        s[w++] = s[r++];
    }
    s.resize(w);
    if (s.size() > max_bytes) {
        // s[cut] is the first byte to go. While it is a continuation byte the cut would split a
        // character, so it moves back: "abcé" has 5 bytes, and with a limit of 4 the cut goes from
        // 4 to 3 and leaves "abc".
        std::size_t cut = max_bytes;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) --cut;
        s.resize(cut);
        changed = true;
    }
    return changed;
}

namespace {

enum class Reader { scanner_first, strict };

Result<std::vector<AircraftState>> decode(std::string_view body, double doc_time_s, AdsbDecodeReport* report,
                                          std::size_t max_records, Reader reader) {
    AdsbDecodeReport local;
    AdsbDecodeReport& r = report ? *report : local;
    r = {};
    std::vector<AircraftState> out;
    // Capping the guess by max_records keeps a large body from reserving room for records that
    // would be dropped anyway.
    out.reserve(std::min(records_guess(body), max_records));
    if (reader == Reader::scanner_first) {
        AdsbSink sink(doc_time_s, r, out, max_records);
        if (flat::scan(body, sink)) return out;
        // Outside the scanner's plain grammar, or an error: the strict reader decides from scratch.
        r = {};
        // The scanner may have appended records before it gave up; without this they would appear
        // twice. The reserved room is kept.
        out.clear();
    }
    r.read_strictly = true;
    AdsbSink sink(doc_time_s, r, out, max_records);
    auto res = flat::read(body, sink);
    // On an error the partial records are discarded, while the report keeps the counts reached so
    // far.
    if (!res) return std::move(res).take_error();
    return out;
}

}  // namespace

Result<std::vector<AircraftState>> decode_adsb_response(std::string_view body, double doc_time_s,
                                                        AdsbDecodeReport* report, std::size_t max_records) {
    return decode(body, doc_time_s, report, max_records, Reader::scanner_first);
}

Result<std::vector<AircraftState>> decode_adsb_response_strict(std::string_view body, double doc_time_s,
                                                               AdsbDecodeReport* report, std::size_t max_records) {
    return decode(body, doc_time_s, report, max_records, Reader::strict);
}

}  // namespace vx::aircraft
