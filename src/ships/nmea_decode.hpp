// NMEA 0183 AIVDM sentences and the AIS radio messages they carry, decoded in place: every
// function here reads views of the line it is given and builds no string per field and no heap
// object per message, because the national AIS streams deliver thousands of sentences a second and
// every AIS source shares this road.
//
// Callers parse a line, hand a parsed sentence to the connection's FragmentAssembler and decode the
// payload it yields. Nothing here logs.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vx::ships::nmea {

// Fields 3 and 4 of a sentence, the pair that ties the sentences of one message together.
struct NmeaKey {
    std::string_view id;       // sequential message identifier
    std::string_view channel;  // radio channel
    // "{id}|{channel}", for diagnostics.
    std::string text() const;
    bool operator==(const NmeaKey&) const = default;
};

// One checked sentence; its views point into the line given to parse_nmea_sentence.
struct NmeaSentence {
    NmeaKey key;
    std::uint8_t total = 0;   // sentences of the message
    std::uint8_t number = 0;  // this sentence's number
    std::string_view payload; // armoured six-bit payload
    std::uint8_t fill_bits = 0;  // bits of padding at the payload's end (0 to 5; 0 when absent)
};

// None when the line is not a well-formed AIVDM-style sentence with a matching checksum. A leading
// tag block ("\tags\") is skipped.
std::optional<NmeaSentence> parse_nmea_sentence(std::string_view line);

// The pending multi-sentence messages of one stream connection: at most kMaxGroups groups, none
// older than kMaxAgeMs. Storage is kept between messages, so a steady stream allocates nothing.
class FragmentAssembler {
public:
    static constexpr std::size_t kMaxGroups = 64;
    static constexpr std::int64_t kMaxAgeMs = 9'999;
    // A group that grows past this is hostile or broken (a real message spans a few hundred
    // characters) and is dropped, so a stream of endless middle fragments cannot exhaust memory.
    static constexpr std::size_t kMaxGroupChars = 8192;

    // The complete payload when this sentence completes a message, else none. The view stays valid
    // until the next call (it is the given payload itself for a one-sentence message).
    std::optional<std::string_view> assemble(std::uint8_t total, std::uint8_t number, const NmeaKey& key,
                                             std::string_view payload, std::int64_t now_ms);
    std::size_t pending() const { return active_; }
    void clear() { active_ = 0; }

private:
    struct Group {
        std::string id;
        std::string channel;
        std::string text;
        std::int64_t stamp_ms = 0;
    };
    void drop(std::size_t index);
    Group* find(const NmeaKey& key);

    std::vector<Group> groups_;  // the first active_ entries are pending; the rest keep their storage
    std::size_t active_ = 0;
    std::string joined_;
};

std::optional<std::string_view> assemble_nmea_fragments(FragmentAssembler& assembler, std::uint8_t total,
                                                        std::uint8_t number, const NmeaKey& key,
                                                        std::string_view payload, std::int64_t now_ms);

// The six-bit values of an armoured payload, read straight from its characters (no bit string is
// built). from_payload checks every character once, so the readers need no checks of their own.
class AisBits {
public:
    // `fill_bits`: the padding the sentence declares at the end of the last character, which
    // holds no data (a message's length is counted without it).
    static std::optional<AisBits> from_payload(std::string_view payload, unsigned fill_bits = 0);
    std::size_t bit_count() const { return chars_.size() * 6 - fill_; }
    std::uint8_t sixbit(std::size_t index) const;

private:
    AisBits(std::string_view chars, std::size_t fill) : chars_(chars), fill_(fill) {}
    std::string_view chars_;
    std::size_t fill_ = 0;
};

// A short text field (name, call sign, destination: at most 20 characters) held inline.
class AisText {
public:
    static constexpr std::size_t kCapacity = 20;
    // A text from another source (cut at the capacity, as AIS itself cuts names); none when empty.
    static std::optional<AisText> from(std::string_view text) {
        if (text.empty()) return std::nullopt;
        AisText t;
        std::size_t n = std::min(text.size(), kCapacity);
        // Never cut a UTF-8 character in two.
        while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
        if (n == 0) return std::nullopt;
        t.size_ = static_cast<std::uint8_t>(n);
        for (std::size_t i = 0; i < t.size_; ++i) t.data_[i] = text[i];
        return t;
    }
    std::string_view view() const { return {data_.data(), size_}; }
    std::string str() const { return std::string(view()); }
    bool operator==(std::string_view other) const { return view() == other; }

private:
    friend std::optional<AisText> decode_ais_sixbit_text(const AisBits&, std::size_t, std::size_t);
    std::array<char, kCapacity> data_{};
    std::uint8_t size_ = 0;
};

// Up to `count` bits from `start` as an unsigned value (count at most 64); none when the payload is
// shorter than start + count bits.
std::optional<std::uint64_t> read_ais_bits(const AisBits& bits, std::size_t start, std::size_t count);
// The six-bit characters of whole groups from `start` within `count` bits and the payload (at most
// AisText::kCapacity of them), "@" read as blank, trimmed; none when nothing is left.
std::optional<AisText> decode_ais_sixbit_text(const AisBits& bits, std::size_t start, std::size_t count);

struct RangeValue {
    bool valid = false;
    double value = 0;
};
RangeValue ais_sog_valid(const AisBits& bits, std::size_t start);      // 10 bits, knots, < 102.2
RangeValue ais_cog_valid(const AisBits& bits, std::size_t start);      // 12 bits, degrees, < 360
RangeValue ais_heading_valid(const AisBits& bits, std::size_t start);  // 9 bits, degrees, < 360

// An AIS-encoded rate of turn (-127..127; -128 is "not available") in degrees per minute: the raw
// value is 4.733 times the square root of the rate, with its sign.
double ais_rot_degrees_per_minute(std::int64_t raw);

// A position report (types 1, 2, 3, 18, 19). A value whose flag is false is carried but unusable.
struct NordicPosition {
    bool sog_valid = false;
    double sog = 0;  // knots
    bool cog_valid = false;
    double cog = 0;  // degrees
    bool heading_valid = false;
    double heading = 0;  // degrees
    bool nav_status_valid = false;
    std::uint64_t nav_status = 0;
    bool rot_valid = false;
    double rot = 0;  // degrees per minute
    std::int64_t mmsi = 0;
    double lat = 0;
    double lon = 0;
};

// Static and voyage data (types 5 and 24); absent fields were not sent or were blank.
struct NordicStatic {
    std::optional<std::uint64_t> type;
    std::optional<std::uint64_t> imo;
    std::optional<double> draught;  // metres
    std::optional<std::uint64_t> length;
    std::optional<std::uint64_t> beam;
    std::optional<AisText> name;
    std::optional<AisText> callsign;
    std::optional<AisText> destination;
    std::uint64_t mmsi = 0;
};

// A message type this decoder does not read.
struct Skipped {
    std::uint32_t type = 0;
};
// A payload that cannot be read (illegal character, too short, position off the globe).
struct Refused {};

using DecodedAis = std::variant<NordicPosition, NordicStatic, Skipped, Refused>;

DecodedAis decode_aivdm_payload(std::string_view payload, unsigned fill_bits = 0);

}  // namespace vx::ships::nmea
