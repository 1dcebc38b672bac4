/*
 * Turns AIS text into position and static records in three steps: parse_nmea_sentence checks and
 * splits one line, FragmentAssembler joins payloads spread over several sentences, and
 * decode_aivdm_payload reads the characters as a bit string. Bit fields come out through
 * read_ais_bits, which refuses ranges past the end, and each decoder checks a minimum length
 * first. Malformed input yields nullopt or Refused, a message type without a decoder Skipped. Only
 * the assembler keeps state between calls.
 */
#include "ships/nmea_decode.hpp"

#include <cmath>

namespace vx::ships::nmea {

namespace {

constexpr std::uint8_t kBadArmour = 0xFF;

constexpr std::array<std::uint8_t, 256> make_armour_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kBadArmour;
    // Codes 48 to 87 give 0 to 39 and codes 96 to 119 give 40 to 63. The eight codes between the
    // runs stay bad.
    for (int c = 48; c <= 87; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 48);
    for (int c = 96; c <= 119; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 56);
    return t;
}
constexpr auto kArmour = make_armour_table();

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// A decimal 0..255 with an optional leading "+".
std::optional<std::uint8_t> small_count(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 3) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    return static_cast<std::uint8_t>(v);
}

// Two's complement for a field of the given width: with the top bit set, 2^bits is taken off, so
// the 8-bit 236 becomes 236 - 256 = -20.
std::int64_t as_signed(std::uint64_t raw, std::size_t bits) {
    const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
    return (raw & sign) ? static_cast<std::int64_t>(raw) - static_cast<std::int64_t>(sign << 1)
                        : static_cast<std::int64_t>(raw);
}

// Bits that the field table marks as present; the minimum lengths checked before make these safe.
std::uint64_t bits_at(const AisBits& b, std::size_t start, std::size_t count) {
    return read_ais_bits(b, start, count).value_or(0);
}

std::optional<std::uint64_t> positive(std::uint64_t v) {
    if (v > 0) return v;
    return std::nullopt;
}

DecodedAis decode_position(const AisBits& b, std::uint32_t type, std::int64_t mmsi) {
    const bool class_a = type <= 3;
    // The minimum ends with the latitude: 89 + 27 = 116 bits for class A, 85 + 27 = 112 for class
    // B. Course and heading lie beyond it and may be missing, which their readers handle.
    if (b.bit_count() < (class_a ? 116u : 112u)) return Refused{};
    NordicPosition p;
    p.mmsi = mmsi;
    const std::size_t sog_at = class_a ? 50 : 46;
    const std::size_t lon_at = class_a ? 61 : 57;
    const std::size_t lat_at = class_a ? 89 : 85;
    const std::size_t cog_at = class_a ? 116 : 112;
    const std::size_t hdg_at = class_a ? 128 : 124;
    p.lon = static_cast<double>(as_signed(bits_at(b, lon_at, 28), 28)) / 600000.0;
    p.lat = static_cast<double>(as_signed(bits_at(b, lat_at, 27), 27)) / 600000.0;
    // The values AIS sends for an unknown position, latitude 91 and longitude 181, fit their
    // fields and are refused here.
    if (!(std::fabs(p.lat) <= 90.0) || !(std::fabs(p.lon) <= 180.0)) return Refused{};
    const RangeValue sog = ais_sog_valid(b, sog_at);
    const RangeValue cog = ais_cog_valid(b, cog_at);
    const RangeValue hdg = ais_heading_valid(b, hdg_at);
    p.sog_valid = sog.valid;
    p.sog = sog.value;
    p.cog_valid = cog.valid;
    p.cog = cog.value;
    p.heading_valid = hdg.valid;
    p.heading = hdg.value;
    if (class_a) {
        p.nav_status = bits_at(b, 38, 4);
        p.nav_status_valid = p.nav_status != 15;
        const std::int64_t rot_raw = as_signed(bits_at(b, 42, 8), 8);
        // -128 means no turn information, so rot and its flag keep their defaults, as they do for
        // class B.
        if (rot_raw != -128) {
            p.rot = ais_rot_degrees_per_minute(rot_raw);
            p.rot_valid = true;
        }
    }
    return p;
}

void add_dimensions(NordicStatic& s, std::uint64_t bow, std::uint64_t stern, std::uint64_t port,
                    std::uint64_t starboard) {
    // Opposite distances from the antenna add up: bow 120 and stern 30 give length 150. One side
    // at 0 still counts; only a sum of 0 is absent.
    s.length = positive(bow + stern);
    s.beam = positive(port + starboard);
}

DecodedAis decode_static_voyage(const AisBits& b, std::uint64_t mmsi) {
    // Four bits below the full 424, so 70 whole characters pass. The destination ends at bit 422;
    // with 420 bits its last character is left out by the text reader, which takes whole
    // characters only.
    if (b.bit_count() < 420) return Refused{};
    NordicStatic s;
    s.mmsi = mmsi;
    s.imo = positive(bits_at(b, 40, 30));
    s.callsign = decode_ais_sixbit_text(b, 70, 42);
    s.name = decode_ais_sixbit_text(b, 112, 120);
    s.type = positive(bits_at(b, 232, 8));
    add_dimensions(s, bits_at(b, 240, 9), bits_at(b, 249, 9), bits_at(b, 258, 6), bits_at(b, 264, 6));
    const std::uint64_t draught = bits_at(b, 294, 8);
    if (draught > 0) s.draught = static_cast<double>(draught) / 10.0;
    s.destination = decode_ais_sixbit_text(b, 302, 120);
    return s;
}

DecodedAis decode_static_report(const AisBits& b, std::uint64_t mmsi) {
    if (b.bit_count() < 40) return Refused{};
    NordicStatic s;
    s.mmsi = mmsi;
    if (bits_at(b, 38, 2) == 0) {
        s.name = decode_ais_sixbit_text(b, 40, 120);
        return s;
    }
    // Part B: the dimensions up to the starboard field must all be there.
    if (b.bit_count() < 162) return Refused{};
    s.type = positive(bits_at(b, 40, 8));
    s.callsign = decode_ais_sixbit_text(b, 90, 42);
    add_dimensions(s, bits_at(b, 132, 9), bits_at(b, 141, 9), bits_at(b, 150, 6), bits_at(b, 156, 6));
    return s;
}

}  // namespace

// Undoes the AIS coding, 4.733 times the square root of the rate, and keeps the sign: raw -20
// gives about -17.9 degrees per minute.
double ais_rot_degrees_per_minute(std::int64_t raw) {
    const double r = static_cast<double>(raw) / 4.733;
    return (r < 0 ? -1.0 : 1.0) * r * r;
}

std::string NmeaKey::text() const {
    std::string s;
    s.reserve(id.size() + channel.size() + 1);
    s.append(id).append(1, '|').append(channel);
    return s;
}

std::optional<NmeaSentence> parse_nmea_sentence(std::string_view line) {
    std::string_view s = trim(line);
    if (s.empty()) return std::nullopt;
    // A tag block between backslashes may precede the sentence and is cut off. With no closing
    // backslash only the first one goes, and the next test decides.
    if (s.front() == '\\') {
        s.remove_prefix(1);
        const auto end = s.find('\\');
        if (end != std::string_view::npos) s.remove_prefix(end + 1);
        if (s.empty()) return std::nullopt;
    }
    if (s.front() != '!') return std::nullopt;
    const std::string_view body = s.substr(1);
    const auto star = body.find('*');
    if (star == std::string_view::npos || body.size() - star - 1 != 2) return std::nullopt;
    const int hi = hex_digit(body[star + 1]);
    const int lo = hex_digit(body[star + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const std::string_view data = body.substr(0, star);
    // One pass for the checksum and the field boundaries (fields 0 to 5, the fill bits after them).
    std::array<std::string_view, 6> f;
    std::size_t n = 0, from = 0;
    unsigned sum = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        sum ^= static_cast<unsigned char>(c);
        // Commas after the sixth stay inside the tail, so extra fields make the fill-bit text
        // longer than one character and the line is refused.
        if (c == ',' && n < f.size()) {
            f[n++] = data.substr(from, i - from);
            from = i + 1;
        }
    }
    if (sum != static_cast<unsigned>(hi * 16 + lo)) return std::nullopt;
    // The fill-bit field: one digit 0 to 5 (absent or empty: none).
    std::uint8_t fill = 0;
    if (n == f.size()) {
        const std::string_view fill_field = data.substr(from);
        if (fill_field.size() > 1 || (fill_field.size() == 1 && (fill_field[0] < '0' || fill_field[0] > '5')))
            return std::nullopt;
        if (fill_field.size() == 1) fill = static_cast<std::uint8_t>(fill_field[0] - '0');
    }
    if (n < f.size()) f[n++] = data.substr(from);
    if (n < 6) return std::nullopt;
    // The talker and sentence name (AIVDM, BSVDM, ...): own-ship VDO reports are not traffic.
    if (f[0].find("VDM") == std::string_view::npos) return std::nullopt;
    const auto total = small_count(f[1]);
    const auto number = small_count(f[2]);
    if (!total || !number) return std::nullopt;
    return NmeaSentence{NmeaKey{f[3], f[4]}, *total, *number, f[5], fill};
}

FragmentAssembler::Group* FragmentAssembler::find(const NmeaKey& key) {
    for (std::size_t i = 0; i < active_; ++i) {
        if (groups_[i].id == key.id && groups_[i].channel == key.channel) return &groups_[i];
    }
    return nullptr;
}

// The last active group takes the freed place, so indices and pointers to groups do not survive a
// drop. The retired slot stays in groups_ beyond active_ for reuse.
void FragmentAssembler::drop(std::size_t index) {
    --active_;
    if (index != active_) std::swap(groups_[index], groups_[active_]);
}

// Gathers fragments per key and returns the whole payload once the last one arrives, nullopt until
// then. A single-sentence payload comes back as the caller's own view; a joined one is a view of
// joined_, good until the next join overwrites it.
std::optional<std::string_view> FragmentAssembler::assemble(std::uint8_t total, std::uint8_t number,
                                                            const NmeaKey& key, std::string_view payload,
                                                            std::int64_t now_ms) {
    // Runs from the end because drop moves the last group into the hole, and that group has been
    // checked by then. Stamps ahead of now_ms, as after a clock set back, go as well.
    for (std::size_t i = active_; i-- > 0;) {
        const std::int64_t stamp = groups_[i].stamp_ms;
        if (stamp > now_ms || now_ms - stamp > kMaxAgeMs) drop(i);
    }
    if (total <= 1) {
        // A complete message ends the unfinished group under its key, so those fragments cannot
        // join a later message.
        if (Group* g = find(key)) drop(static_cast<std::size_t>(g - groups_.data()));
        return payload;
    }
    Group* g = find(key);
    if (number < total) {
        if (!g) {
            if (active_ == groups_.size()) groups_.emplace_back();
            g = &groups_[active_++];
            g->id.assign(key.id);
            g->channel.assign(key.channel);
            g->text.clear();
        }
        // Fragment 1 starts the message over, so a repeat does not append to older text.
        if (number <= 1) g->text.clear();
        if (g->text.size() + payload.size() > kMaxGroupChars) {
            drop(static_cast<std::size_t>(g - groups_.data()));
            return std::nullopt;
        }
        g->text.append(payload);
        g->stamp_ms = now_ms;
        // Past the limit every group is dropped at once, the one just extended included, which
        // bounds the slots at kMaxGroups + 1.
        if (active_ > kMaxGroups) active_ = 0;
        return std::nullopt;
    }
    if (!g) return std::nullopt;
    // Copied out before the drop, after which g may point at another group.
    joined_.assign(g->text);
    joined_.append(payload);
    drop(static_cast<std::size_t>(g - groups_.data()));
    return std::string_view(joined_);
}

std::optional<std::string_view> assemble_nmea_fragments(FragmentAssembler& assembler, std::uint8_t total,
                                                        std::uint8_t number, const NmeaKey& key,
                                                        std::string_view payload, std::int64_t now_ms) {
    return assembler.assemble(total, number, key, payload, now_ms);
}

std::optional<AisBits> AisBits::from_payload(std::string_view payload, unsigned fill_bits) {
    for (char c : payload) {
        if (kArmour[static_cast<unsigned char>(c)] == kBadArmour) return std::nullopt;
    }
    if (fill_bits > 5 || payload.size() * 6 < fill_bits) return std::nullopt;
    return AisBits(payload, fill_bits);
}

// No range check: callers must keep the index inside the payload, as read_ais_bits and the text
// reader do by testing against bit_count.
std::uint8_t AisBits::sixbit(std::size_t index) const { return kArmour[static_cast<unsigned char>(chars_[index])]; }

std::optional<std::uint64_t> read_ais_bits(const AisBits& bits, std::size_t start, std::size_t count) {
    if (count > 64 || start > bits.bit_count() || bits.bit_count() - start < count) return std::nullopt;
    if (count == 0) return 0;
    const std::size_t first = start / 6, last = (start + count - 1) / 6;
    if (last - first < 10) {
        // Every field of the types read fits one 60-bit window of whole characters.
        std::uint64_t window = 0;
        for (std::size_t i = first; i <= last; ++i) window = (window << 6) | bits.sixbit(i);
        // Drops the bits after the field; the mask then drops those before it. For the MMSI, start
        // 8 and count 30, characters 1 to 6 fill 36 bits, 2 precede the field and the shift is 36
        // - 2 - 30 = 4.
        const std::size_t shift = (last - first + 1) * 6 - (start % 6) - count;
        return (window >> shift) & (count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1);
    }
    std::uint64_t v = 0;
    std::size_t at = start;
    const std::size_t end = start + count;
    // Fields touching more than ten characters are gathered piece by piece. Start 4 and count 60
    // touch eleven: 2 bits of the first, nine whole ones, then the top 4 bits of the last.
    while (at < end) {
        const std::size_t offset = at % 6;
        const std::size_t take = std::min<std::size_t>(6 - offset, end - at);
        const unsigned six = bits.sixbit(at / 6);
        const unsigned part = (six >> (6 - offset - take)) & ((1u << take) - 1u);
        v = (v << take) | part;
        at += take;
    }
    return v;
}

std::optional<AisText> decode_ais_sixbit_text(const AisBits& bits, std::size_t start, std::size_t count) {
    AisText t;
    std::size_t n = 0;
    const std::size_t limit = start + count;
    for (std::size_t at = start; at + 6 <= limit && at + 6 <= bits.bit_count() && n < AisText::kCapacity; at += 6) {
        const unsigned v = at % 6 == 0 ? bits.sixbit(at / 6) : static_cast<unsigned>(*read_ais_bits(bits, at, 6));
        // Six-bit ASCII: 1 to 26 are A to Z, and 32 to 63 stand for their own codes, such as 48
        // for the digit 0. The padding character @ is 0 and becomes a space, which trim then
        // removes.
        const char c = static_cast<char>(v < 32 ? v + 64 : v);
        t.data_[n++] = c == '@' ? ' ' : c;
    }
    const std::string_view trimmed = trim(std::string_view(t.data_.data(), n));
    if (trimmed.empty()) return std::nullopt;
    const auto offset = static_cast<std::size_t>(trimmed.data() - t.data_.data());
    for (std::size_t i = 0; i < trimmed.size(); ++i) t.data_[i] = t.data_[offset + i];
    t.size_ = static_cast<std::uint8_t>(trimmed.size());
    return t;
}

RangeValue ais_sog_valid(const AisBits& bits, std::size_t start) {
    const auto raw = read_ais_bits(bits, start, 10);
    if (!raw) return {};
    const double v = static_cast<double>(*raw) / 10.0;
    // 1022 stands for 102.2 knots or more and 1023 for not available, so 1021 is the highest code
    // marked valid. The value is filled in either way.
    return {std::isfinite(v) && v < 102.2, v};
}

RangeValue ais_cog_valid(const AisBits& bits, std::size_t start) {
    const auto raw = read_ais_bits(bits, start, 12);
    if (!raw) return {};
    const double v = static_cast<double>(*raw) / 10.0;
    // 3600 is the code for no course, so 360.0 is marked invalid and 359.9 is the last valid
    // value.
    return {v < 360.0, v};
}

RangeValue ais_heading_valid(const AisBits& bits, std::size_t start) {
    const auto raw = read_ais_bits(bits, start, 9);
    if (!raw) return {};
    const auto v = static_cast<double>(*raw);
    return {v < 360.0, v};
}

DecodedAis decode_aivdm_payload(std::string_view payload, unsigned fill_bits) {
    const auto bits = AisBits::from_payload(payload, fill_bits);
    // The type and the MMSI need bits 0 to 37; an empty payload ends here too.
    if (!bits || bits->bit_count() < 38) return Refused{};
    const auto type = static_cast<std::uint32_t>(bits_at(*bits, 0, 6));
    const std::uint64_t mmsi = bits_at(*bits, 8, 30);
    switch (type) {
        case 1:
        case 2:
        case 3:
        case 18:
        case 19:
            return decode_position(*bits, type, static_cast<std::int64_t>(mmsi));
        case 5:
            return decode_static_voyage(*bits, mmsi);
        case 24:
            return decode_static_report(*bits, mmsi);
        default:
            return Skipped{type};
    }
}

}  // namespace vx::ships::nmea
