// Builds AIS radio messages and the AIVDM sentences that carry them, for the loopback stand-in, the
// decoder's tests and the decode benchmark's traffic generator. Header-only so that each of them can
// take it without another library.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace fakeworld::ais {

// Bits from the most significant end, as the radio message lays them out.
class BitWriter {
public:
    void put(std::uint64_t value, unsigned width) {
        for (unsigned i = width; i-- > 0;) bits_.push_back(static_cast<bool>((value >> i) & 1u));
    }
    void put_signed(std::int64_t value, unsigned width) {
        put(static_cast<std::uint64_t>(value) & ((width == 64 ? ~0ull : (1ull << width) - 1)), width);
    }
    // Six-bit text, padded with "@" to `chars` characters (longer text is cut).
    void put_text(std::string_view text, unsigned chars) {
        for (unsigned i = 0; i < chars; ++i) {
            unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : '@';
            if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
            const unsigned v = (c >= 64 && c < 96) ? c - 64u : (c >= 32 && c < 64 ? c : 0u);
            put(v, 6);
        }
    }
    std::size_t size() const { return bits_.size(); }
    void resize(std::size_t n) { bits_.resize(n, false); }

    // The armoured payload; the last character is padded with zero bits.
    std::string armoured() const {
        std::string out;
        for (std::size_t at = 0; at < bits_.size(); at += 6) {
            unsigned v = 0;
            for (std::size_t i = 0; i < 6; ++i) v = (v << 1) | (at + i < bits_.size() && bits_[at + i] ? 1u : 0u);
            out.push_back(static_cast<char>(v < 40 ? v + 48 : v + 56));
        }
        return out;
    }
    unsigned fill_bits() const { return static_cast<unsigned>((6 - bits_.size() % 6) % 6); }

private:
    std::vector<bool> bits_;
};

inline std::string checksum_hex(std::string_view data) {
    unsigned sum = 0;
    for (char c : data) sum ^= static_cast<unsigned char>(c);
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", sum & 0xFFu);
    return buf;
}

// "!AIVDM,total,number,id,channel,payload,fill*CS"
inline std::string sentence(std::string_view payload, unsigned fill, unsigned total = 1, unsigned number = 1,
                            std::string_view id = "", std::string_view channel = "A",
                            std::string_view talker = "AIVDM") {
    std::string data(talker);
    data += "," + std::to_string(total) + "," + std::to_string(number) + "," + std::string(id) + "," +
            std::string(channel) + "," + std::string(payload) + "," + std::to_string(fill);
    return "!" + data + "*" + checksum_hex(data);
}

// The sentences of one message, split into parts of at most 60 payload characters.
inline std::vector<std::string> sentences(const BitWriter& w, std::string_view id, std::string_view channel = "A") {
    const std::string p = w.armoured();
    const std::size_t parts = p.size() <= 60 ? 1 : (p.size() + 59) / 60;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < parts; ++i) {
        const bool last = i + 1 == parts;
        out.push_back(sentence(p.substr(i * 60, 60), last ? w.fill_bits() : 0, static_cast<unsigned>(parts),
                               static_cast<unsigned>(i + 1), parts > 1 ? id : "", channel));
    }
    return out;
}

struct PositionFields {
    unsigned type = 1;  // 1, 2, 3, 18 or 19
    std::uint32_t mmsi = 0;
    unsigned nav_status = 0;
    int rot_raw = 0;
    unsigned sog_raw = 0;  // tenths of a knot
    double lat = 0, lon = 0;
    std::int64_t lat_raw_override = INT64_MIN;  // for the not-available values
    unsigned cog_raw = 0;  // tenths of a degree
    unsigned heading = 511;
    unsigned second = 60;
};

inline BitWriter position_message(const PositionFields& f) {
    BitWriter w;
    w.put(f.type, 6);
    w.put(0, 2);
    w.put(f.mmsi, 30);
    const auto lon = static_cast<std::int64_t>(f.lon * 600000.0 + (f.lon < 0 ? -0.5 : 0.5));
    const std::int64_t lat = f.lat_raw_override != INT64_MIN
                                 ? f.lat_raw_override
                                 : static_cast<std::int64_t>(f.lat * 600000.0 + (f.lat < 0 ? -0.5 : 0.5));
    if (f.type <= 3) {
        w.put(f.nav_status, 4);
        w.put_signed(f.rot_raw, 8);
        w.put(f.sog_raw, 10);
        w.put(1, 1);  // position accuracy
        w.put_signed(lon, 28);
        w.put_signed(lat, 27);
        w.put(f.cog_raw, 12);
        w.put(f.heading, 9);
        w.put(f.second, 6);
        w.put(0, 2 + 3 + 1 + 19);  // manoeuvre, spare, RAIM, radio status
    } else {
        w.put(0, 8);  // reserved
        w.put(f.sog_raw, 10);
        w.put(1, 1);
        w.put_signed(lon, 28);
        w.put_signed(lat, 27);
        w.put(f.cog_raw, 12);
        w.put(f.heading, 9);
        w.put(f.second, 6);
        if (f.type == 18) {
            w.put(0, 2 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 20);
        } else {
            w.put(0, 4);
            w.put_text("CLASS B EXT", 20);
            w.put(37, 8);
            w.put(10, 9);
            w.put(5, 9);
            w.put(2, 6);
            w.put(3, 6);
            w.put(1, 4);
            w.put(0, 1 + 1 + 1 + 4);
        }
    }
    return w;
}

struct StaticFields {
    std::uint32_t mmsi = 0;
    std::uint32_t imo = 0;
    std::string callsign, name, destination;
    unsigned ship_type = 0;
    unsigned bow = 0, stern = 0, port = 0, starboard = 0;
    unsigned draught_raw = 0;  // tenths of a metre
};

// Type 5, 424 bits (two sentences).
inline BitWriter static_voyage_message(const StaticFields& f) {
    BitWriter w;
    w.put(5, 6);
    w.put(0, 2);
    w.put(f.mmsi, 30);
    w.put(0, 2);  // AIS version
    w.put(f.imo, 30);
    w.put_text(f.callsign, 7);
    w.put_text(f.name, 20);
    w.put(f.ship_type, 8);
    w.put(f.bow, 9);
    w.put(f.stern, 9);
    w.put(f.port, 6);
    w.put(f.starboard, 6);
    w.put(1, 4);                          // position fix type
    w.put(6, 4), w.put(15, 5), w.put(14, 5), w.put(30, 6);  // ETA month, day, hour, minute
    w.put(f.draught_raw, 8);
    w.put_text(f.destination, 20);
    w.put(0, 1 + 1);
    return w;
}

// Type 24 part A (name) or part B (type, call sign, dimensions), 168 bits.
inline BitWriter static_report_message(const StaticFields& f, bool part_b) {
    BitWriter w;
    w.put(24, 6);
    w.put(0, 2);
    w.put(f.mmsi, 30);
    w.put(part_b ? 1 : 0, 2);
    if (!part_b) {
        w.put_text(f.name, 20);
        w.put(0, 8);
        return w;
    }
    w.put(f.ship_type, 8);
    w.put_text("VND", 3);
    w.put(0, 4 + 20);  // unit model and serial number
    w.put_text(f.callsign, 7);
    w.put(f.bow, 9);
    w.put(f.stern, 9);
    w.put(f.port, 6);
    w.put(f.starboard, 6);
    w.put(0, 4 + 2);
    return w;
}

// A message of a type the ship table does not use (4 base station, 21 aid to navigation, 27 long
// range, ...): the header and `bits` in all.
inline BitWriter other_message(unsigned type, std::uint32_t mmsi, std::size_t bits) {
    BitWriter w;
    w.put(type, 6);
    w.put(0, 2);
    w.put(mmsi, 30);
    w.resize(bits);
    return w;
}

}  // namespace fakeworld::ais
