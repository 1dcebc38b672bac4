/*
 * Turns a sealed snapshot container into accepted ship rows, builds such a container for the
 * writing side, and reads the shared secret. Decoding runs in a fixed order: header checks, key
 * derivation, authenticated decryption, gunzip, then a streaming JSON parse by PayloadReader. The
 * reader is a state machine: ctx_, field_ and pos_ say where the parse stands, slot() turns them
 * into the target of the next value, and finish_row() judges a completed row. A wrong type ends
 * the whole decode with an error, while a row that is out of range, too old or surplus is just
 * counted.
 */
#include "ships/snapshot_container.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "base/gzip.hpp"
#include "base/json.hpp"
#include "base/percent.hpp"
#include "base/sealed_block.hpp"
#include "core/domain_signals.hpp"
#include "base/text.hpp"
#include "ships/ship_table.hpp"

namespace vx::ships {
namespace {

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard alphabet, padding optional, non-zero trailing bits accepted: the forms a person pastes.
std::optional<std::string> lenient_base64(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // A character carries six bits, so a single one left over after groups of four cannot fill a
    // byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    // acc is a shift register: its lowest `bits` bits are still waiting, and older ones fall off
    // the top of the unsigned value. For "QQ" both values are 16, acc becomes 1040 with 12 bits,
    // and 1040 >> 4 gives 65, the byte 'A'; the four bits left are dropped.
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = base64_value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

// One payload row as the JSON gives it; absent and null are the same.
struct RawRow {
    std::optional<std::int64_t> mmsi;
    std::optional<double> lat, lon, sog, cog, hdg, nav;
    std::optional<std::int64_t> last_seen;
    std::optional<std::string> name;
    std::optional<double> type;
    std::optional<std::string> dest;
};

constexpr std::string_view kRowExpectation = "[mmsi, lat, lon, sog, cog, hdg, nav, last_seen, name, type, dest]";

// Lower bound shared by the optional numbers in finish_row(): absent, negative, infinite and NaN
// values fail. The callers add the upper bound.
bool from_zero(const std::optional<double>& v) { return v && std::isfinite(*v) && *v >= 0.0; }

std::optional<std::string> trimmed_text(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    const std::string_view t = trim_space(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The payload read as it streams by, so that memory follows the rows kept, not the text's size,
// and every type rule is checked on the way.
class PayloadReader : public json::UnboundedHandler {
public:

    PayloadReader(std::int64_t now_ms, const SnapshotLimits& limits) : now_ms_(now_ms), limits_(limits) {
        const std::int64_t window = ships_last_seen_window_ms.load();
        // The configured window is clamped between 6 hours and 1096 days: a setting of one hour
        // (3'600'000 ms) still keeps 21'600'000 ms. It is read once per reader, so all rows of a
        // payload meet the same limit.
        retention_ms_ = std::min(std::max(window, kSnapshotRetentionFloorMs), kSnapshotRetentionCeilingMs);
    }

    DecodedSnapshot out;
    std::string failure;  // the reader's own text when it stopped the parse

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }

    bool on_object_begin(ec_t& ec) {
        // skip_ counts the open brackets inside an ignored value. For `{"x": {"a": [1]}}` it goes
        // 1, 2, 1, 0, and until it is back at 0 the handlers leave the rest of the reader's state
        // alone.
        if (skip_) return ++skip_, true;
        switch (slot()) {
            case Slot::document: ctx_ = Ctx::top; return true;
            case Slot::other: skip_ = 1; return true;
            case Slot::row: return fail(ec, fmt::format("invalid type: map, expected {}", kRowExpectation));
            case Slot::ignored: skip_ = 1; return true;
            default: return fail(ec, fmt::format("invalid type: map, expected {}", expected()));
        }
    }
    bool on_object_end(std::size_t, ec_t&) {
        if (skip_) return --skip_, true;
        ctx_ = Ctx::done;  // only the document itself is an object we read
        return true;
    }
    bool on_array_begin(ec_t& ec) {
        if (skip_) return ++skip_, true;
        switch (slot()) {
            case Slot::ships: ctx_ = Ctx::ships; return true;
            case Slot::row:
                ctx_ = Ctx::row;
                // A fresh row_ and pos_ 0 keep a short row from inheriting values of the one
                // before. There is no length check, so columns that do not arrive stay empty.
                row_ = RawRow{};
                pos_ = 0;
                return true;
            case Slot::other:
            case Slot::ignored: skip_ = 1; return true;
            case Slot::document: return fail(ec, "invalid type: sequence, expected struct RawSnapshot");
            default: return fail(ec, fmt::format("invalid type: sequence, expected {}", expected()));
        }
    }
    bool on_array_end(std::size_t, ec_t&) {
        if (skip_) return --skip_, true;
        if (ctx_ == Ctx::row) {
            finish_row();
            ctx_ = Ctx::ships;
        } else if (ctx_ == Ctx::ships) {
            ctx_ = Ctx::top;
        }
        return true;
    }

    bool on_key_part(sv s, std::size_t, ec_t&) {
        // The parser may deliver a key in pieces, the last of them through on_key; key_ gathers
        // them. Pieces from inside a skipped value must stay out, or they would be glued to the
        // next real key.
        if (!skip_) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(sv s, std::size_t, ec_t& ec) {
        if (skip_) return true;
        key_.append(s.data(), s.size());
        std::string key = std::move(key_);
        key_.clear();
        if (key == "generated") field_ = Field::generated;
        else if (key == "ships") field_ = Field::ships;
        else if (key == "base") field_ = Field::base;
        else if (key == "fleet") field_ = Field::fleet;
        else field_ = Field::other;
        // The four known members may appear once each, since a second `ships` array would add its
        // rows to the first; unknown members may repeat.
        if (field_ != Field::other && !seen_.insert(key).second)
            return fail(ec, fmt::format("duplicate field `{}`", key));
        return true;
    }

    bool on_string_part(sv s, std::size_t, ec_t&) {
        if (!skip_) text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(sv s, std::size_t, ec_t& ec) {
        if (skip_) return true;
        text_.append(s.data(), s.size());
        std::string value = std::move(text_);
        text_.clear();
        switch (slot()) {
            case Slot::other:
            case Slot::ignored: return true;
            case Slot::name: row_.name = std::move(value); return true;
            case Slot::dest: row_.dest = std::move(value); return true;
            default:
                return fail(ec, fmt::format("invalid type: string \"{}\", expected {}", log_cut(value), expected()));
        }
    }

    bool on_number_part(sv, ec_t&) { return true; }
    bool on_int64(std::int64_t v, sv, ec_t& ec) { return integer(v, static_cast<double>(v), ec); }
    // Boost.JSON comes here with integers above the signed 64-bit range. Of the integer targets,
    // fleet alone can hold them; a floating-point column takes them as a double.
    bool on_uint64(std::uint64_t v, sv, ec_t& ec) {
        if (skip_) return true;
        const Slot s = slot();
        if (s == Slot::fleet) return out.fleet = v, true;
        if (is_integer_slot(s))
            return fail(ec, fmt::format("invalid value: integer `{}`, expected i64", v));
        return number(s, static_cast<double>(v), ec);
    }
    bool on_double(double v, sv, ec_t& ec) {
        if (skip_) return true;
        const Slot s = slot();
        // A number written with a fraction or an exponent arrives as a double, so last_seen given
        // as 1700000000.0 is an error even though its value is whole.
        if (is_integer_slot(s) || s == Slot::fleet)
            return fail(ec, fmt::format("invalid type: floating point `{}`, expected {}", v, expected()));
        return number(s, v, ec);
    }
    bool on_bool(bool v, ec_t& ec) {
        if (skip_) return true;
        const Slot s = slot();
        if (s == Slot::other || s == Slot::ignored) return true;
        return fail(ec, fmt::format("invalid type: boolean `{}`, expected {}", v, expected()));
    }
    bool on_null(ec_t& ec) {
        if (skip_) return true;
        // slot() has to be called although nothing is stored: in a row it moves past the null, so
        // `[1, null, 5.0]` leaves lat empty and puts 5.0 into lon.
        switch (slot()) {
            case Slot::generated: return fail(ec, "invalid type: null, expected i64");
            case Slot::ships: return fail(ec, "invalid type: null, expected a sequence");
            case Slot::row: return fail(ec, fmt::format("invalid type: null, expected {}", kRowExpectation));
            case Slot::document: return fail(ec, "invalid type: null, expected struct RawSnapshot");
            default: return true;  // base, fleet and every row position read null as absent
        }
    }

private:
    enum class Ctx { start, top, ships, row, done };
    enum class Field { generated, ships, base, fleet, other };
    enum class Slot {
        document, generated, ships, base, fleet, other,  // the document and its members
        row,                                             // one element of ships
        // slot() computes these from the column number, so mmsi to dest must stay consecutive, in
        // the payload's column order, and match the 11 tested there.
        mmsi, lat, lon, sog, cog, hdg, nav, last_seen, name, type, dest, ignored  // row positions
    };

    // Where the value now arriving goes; inside a row each call takes the next position.
    Slot slot() {
        switch (ctx_) {
            case Ctx::start: return Slot::document;
            case Ctx::top:
                switch (field_) {
                    case Field::generated: return Slot::generated;
                    case Field::ships: return Slot::ships;
                    case Field::base: return Slot::base;
                    case Field::fleet: return Slot::fleet;
                    default: return Slot::other;
                }
            case Ctx::ships: return Slot::row;
            case Ctx::row: {
                // Column 8 becomes mmsi + 8, which is name. From column 11 on, values are ignored,
                // so a longer row still parses.
                const std::size_t p = pos_++;
                return p < 11 ? static_cast<Slot>(static_cast<int>(Slot::mmsi) + static_cast<int>(p)) : Slot::ignored;
            }
            default: return Slot::other;
        }
    }
    // slot() moves the row position, so the texts below name the slot last asked for.
    std::string_view expected() const {
        if (ctx_ == Ctx::row) {
            const std::size_t p = pos_ - 1;
            if (p == 0 || p == 7) return "i64";
            if (p == 8 || p == 10) return "a string";
            return "f64";
        }
        if (ctx_ == Ctx::ships) return kRowExpectation;
        switch (field_) {
            case Field::generated:
            case Field::base: return "i64";
            case Field::fleet: return "u64";
            case Field::ships: return "a sequence";
            default: return "a value";
        }
    }
    static bool is_integer_slot(Slot s) {
        return s == Slot::generated || s == Slot::base || s == Slot::mmsi || s == Slot::last_seen;
    }
    static std::string log_cut(std::string_view s) { return std::string(s.substr(0, 40)); }

    bool integer(std::int64_t v, double as_double, ec_t& ec) {
        if (skip_) return true;
        // One call to slot() serves the whole path: number() gets the answer as an argument,
        // because a second call inside a row would shift the remaining columns by one.
        const Slot s = slot();
        switch (s) {
            case Slot::generated: out.generated = v; return true;
            case Slot::base: out.base = v; return true;
            case Slot::fleet:
                if (v < 0) return fail(ec, fmt::format("invalid value: integer `{}`, expected u64", v));
                out.fleet = static_cast<std::uint64_t>(v);
                return true;
            case Slot::mmsi: row_.mmsi = v; return true;
            case Slot::last_seen: row_.last_seen = v; return true;
            default: return number(s, as_double, ec);
        }
    }
    bool number(Slot s, double v, ec_t& ec) {
        switch (s) {
            case Slot::lat: row_.lat = v; return true;
            case Slot::lon: row_.lon = v; return true;
            case Slot::sog: row_.sog = v; return true;
            case Slot::cog: row_.cog = v; return true;
            case Slot::hdg: row_.hdg = v; return true;
            case Slot::nav: row_.nav = v; return true;
            case Slot::type: row_.type = v; return true;
            case Slot::other:
            case Slot::ignored: return true;
            default: return fail(ec, fmt::format("invalid type: number, expected {}", expected()));
        }
    }
    bool fail(ec_t& ec, std::string text) {
        // Boost.JSON stops when a handler returns false and expects ec to be set by then. The code
        // chosen is just a marker; decode_snapshot_payload reports `failure` in its place.
        failure = std::move(text);
        ec = boost::json::error::syntax;
        return false;
    }

    void finish_row() {
        // Surplus rows are counted here too. With a limit of 300'000, row 300'001 is the first to
        // count as over_ceiling; by then its types have been checked like those of the others.
        ++out.rows;
        if (out.rows > limits_.rows) {
            ++out.over_ceiling;
            return;
        }
        const RawRow& r = row_;
        // Identity, position and time are required. The upper bound on last_seen keeps the
        // multiplication by 1000 below from overflowing.
        const bool usable = r.mmsi && *r.mmsi > 0 && r.lat && r.lon && valid_ship_position(*r.lat, *r.lon) &&
                            r.last_seen && *r.last_seen > 0 &&
                            *r.last_seen <= std::numeric_limits<std::int64_t>::max() / 1000;
        if (!usable) {
            ++out.unusable;
            return;
        }
        const std::int64_t seen_ms = *r.last_seen * 1000;
        // Both edges are inclusive: a row dated exactly 60 s ahead or exactly one retention back
        // is kept. Rows too far in the future are counted in past_retention as well.
        if (seen_ms > now_ms_ + kSnapshotFutureToleranceMs || seen_ms < now_ms_ - retention_ms_) {
            ++out.past_retention;
            return;
        }
        Ship s;
        s.mmsi = *r.mmsi;
        s.lat = *r.lat;
        s.lon = *r.lon;
        s.last_seen = seen_ms;
        s.source = "snapshot";
        // A bad value in an optional column costs the ship that field, not its place: cog 360 is
        // left unset, 359.9 is kept. type and nav are cut to whole numbers after the test, so type
        // 70.9 becomes 70, but nav 14.5 is over its limit and dropped.
        if (from_zero(r.sog) && *r.sog < kSnapshotSpeedLimitKn) s.sog = *r.sog;
        if (from_zero(r.cog) && *r.cog < 360.0) s.cog = *r.cog;
        if (from_zero(r.hdg) && *r.hdg < 360.0) s.hdg = *r.hdg;
        if (from_zero(r.type) && *r.type <= 255.0) s.type = static_cast<std::int64_t>(*r.type);
        if (from_zero(r.nav) && *r.nav <= 14.0) s.nav_status = static_cast<std::int64_t>(*r.nav);
        s.name = trimmed_text(r.name);
        s.destination = trimmed_text(r.dest);
        out.ships.push_back(std::move(s));
    }

    std::int64_t now_ms_;
    SnapshotLimits limits_;
    std::int64_t retention_ms_ = kSnapshotRetentionFloorMs;
    Ctx ctx_ = Ctx::start;
    Field field_ = Field::other;
    std::size_t skip_ = 0;  // depth inside a value that is read and ignored
    std::size_t pos_ = 0;
    RawRow row_;
    std::string key_;
    std::string text_;
    std::unordered_set<std::string> seen_;
};

}  // namespace

std::string snapshot_secret_setting() {
    if (const char* env = std::getenv(kSnapshotSecretEnv); env && *env) return env;
    return std::string(kBuiltinSnapshotSecret);
}

std::optional<std::string> parse_snapshot_secret(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    // Refusing the placeholder here is what keeps the built-in default from starting an import. No
    // usable key is lost by it: '_' belongs neither to hexadecimal nor to the standard Base64
    // alphabet.
    if (text.empty() || text.find("CHANGE_ME") != std::string_view::npos) return std::nullopt;
    // Text made of hexadecimal digits alone is read as hexadecimal and nothing else, although it
    // might also pass as Base64: 62 such digits are refused, not decoded the other way. 64 digits
    // give the minimum of 32 bytes.
    if (std::all_of(text.begin(), text.end(), [](char c) { return hex_digit_value(c) >= 0; })) {
        if (text.size() % 2 != 0 || text.size() < 64) return std::nullopt;
        std::string out(text.size() / 2, '\0');
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<char>(hex_digit_value(text[2 * i]) << 4 | hex_digit_value(text[2 * i + 1]));
        return out;
    }
    auto bytes = lenient_base64(text);
    // The minimum counts decoded bytes: 43 Base64 characters hold 258 bits and give exactly 32.
    if (!bytes || bytes->size() < 32) return std::nullopt;
    return bytes;
}

Result<DecodedSnapshot> decode_snapshot_payload(std::string_view json, std::int64_t now_ms,
                                                const SnapshotLimits& limits) {
    boost::json::basic_parser<PayloadReader> p(boost::json::parse_options{}, now_ms, limits);
    boost::json::error_code ec;
    // false tells the parser that no more text follows, so a document cut short is an error and
    // not a request for more input. n is the number of bytes consumed.
    const std::size_t n = p.write_some(false, json.data(), json.size(), ec);
    if (!p.handler().failure.empty()) return err(fmt::format("snapshot: bad JSON: {}", p.handler().failure));
    // A complete document followed by more text leaves ec clear and n short of the end, so
    // trailing data has to be turned into an error by hand.
    if (!ec && n < json.size()) ec = boost::json::error::extra_data;
    if (ec) return err(fmt::format("snapshot: bad JSON: {} at offset {}", ec.message(), n));
    return std::move(p.handler().out);
}

std::string seal_snapshot_container(std::string_view gzipped, std::string_view key_material, std::string_view salt16,
                                    std::string_view nonce12, std::uint8_t version) {
    if (salt16.size() != 16) return {};
    std::string header(kSnapshotMagic);
    header.push_back(static_cast<char>(version));
    auto key = sealed::derive_key_from(salt16, key_material, kSnapshotKdfLabel);
    auto nonce = sealed::nonce_from_bytes(nonce12);
    std::string buf(gzipped);
    // seal_single_block works on buf in place and leaves the tag at its end. The header is the
    // associated data, so a changed magic or version makes authentication fail on the reading
    // side.
    if (!key || !nonce || !sealed::seal_single_block(*key, header, *nonce, buf)) return {};
    // The tag goes in front of the ciphertext.
    std::string out = header;
    out.reserve(kSnapshotHeaderLen + gzipped.size());
    out.append(salt16);
    out.append(nonce12);
    out.append(buf, buf.size() - sealed::kTagLen, sealed::kTagLen);
    out.append(buf, 0, buf.size() - sealed::kTagLen);
    return out;
}

Result<DecodedSnapshot> decode_snapshot_container(std::string_view bytes, std::string_view key_material,
                                                  std::int64_t now_ms, const SnapshotLimits& limits) {
    if (bytes.size() < kSnapshotHeaderLen) return err(fmt::format("snapshot: truncated ({} bytes)", bytes.size()));
    if (bytes.substr(0, 4) != kSnapshotMagic) return err(std::string("snapshot: not an KVSS container"));
    // The version is looked at before any key work, so that a container of another version gets
    // its own message and not an authentication failure.
    const auto version = static_cast<std::uint8_t>(bytes[4]);
    if (version != kSnapshotVersion)
        return err(fmt::format("snapshot: container version {} is newer than this build understands", version));
    auto key = sealed::derive_key_from(bytes.substr(kSnapshotSaltAt, 16), key_material, kSnapshotKdfLabel);
    if (!key) return err(std::string("snapshot: key derivation failed"));
    const auto nonce = sealed::nonce_from_bytes(bytes.substr(kSnapshotNonceAt, 12));
    if (!nonce) return err(std::string("snapshot: bad key material"));
    // One copy: the ciphertext with its tag behind it, opened in place.
    std::string buf;
    // The reserve is exact: a container of 1049 bytes has 1000 of ciphertext, and with the 16-byte
    // tag that makes 1016, or 1049 - 33.
    buf.reserve(bytes.size() - kSnapshotTagAt);
    buf.append(bytes.substr(kSnapshotHeaderLen));
    buf.append(bytes.substr(kSnapshotTagAt, sealed::kTagLen));
    if (!sealed::open_single_block(*key, bytes.substr(0, kSnapshotAadLen), *nonce, buf)) {
        return err(std::string(
            "snapshot: authentication failed - the file was modified in transit, or SNAPSHOT_SECRET does not "
            "match the gateway's snapshot_secret"));
    }
    // One byte more than the ceiling is allowed here, so that the size test below can tell a
    // payload of exactly the ceiling from a longer one.
    auto inflated = gzip::decompress_member(buf, limits.inflated + 1);
    if (!inflated) return err(fmt::format("snapshot: gunzip failed: {}", inflated.error()));
    if (inflated->size() > limits.inflated) {
        return err(fmt::format("snapshot: inflated payload exceeds {} MB - refusing it", limits.inflated >> 20));
    }
    // Asks for the compressed copy's memory back before the parse, which builds the rows while the
    // inflated text is still held.
    buf.clear();
    buf.shrink_to_fit();
    return decode_snapshot_payload(*inflated, now_ms, limits);
}

}  // namespace vx::ships
