// A pull scanner for the same documents as flat_json_reader.hpp (an object holding one array of
// flat records), for the common case only: it walks the bytes once and hands the sink exactly the
// calls the strict reader would, without the event parser in between. Anything outside its plain
// grammar — an escape in a key or in a text the sink is given, a surrogate escape, a number with an
// exponent (or, when its value is kept, more than 15 digits), nesting deeper than kMaxSkipDepth, a
// top-level field of the sink, a duplicate key, a wrong type, malformed UTF-8, any syntax error,
// a record the sink refuses — makes it give up, and the caller
// decodes the document again with the strict reader, which decides and words every error. So a
// document this scanner accepts yields what the strict reader yields, value for value.
// Its byte-level half, Cursor, serves other pull scanners of plain JSON as well.
// Include only from the .cpp files that decode such documents.
#pragma once
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/flat_json_reader.hpp"

namespace vx::flat {

inline constexpr int kMaxSkipDepth = 64;

// The byte-level half of the scanner, for any pull scanner of plain JSON (the flat records below,
// OpenSky's state arrays): white space, punctuation, strings, numbers and skipped values, each read
// exactly as Boost.JSON's event parser reads it, or refused where that would take more than the
// plain grammar. A refusal leaves the position anywhere: the caller gives up on the document.
class Cursor {
public:
    // Skipped containers may nest up to max_depth levels, counting those around the first.
    explicit Cursor(std::string_view text, int max_depth = kMaxSkipDepth)
        : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

    bool at_end() const { return p_ == end_; }
    // The next byte; only when not at the end.
    char peek() const { return *p_; }

    // A string: its text is the bytes between the quotes, so one with an escape is outside the
    // grammar when its text is kept; a skipped one may hold escapes other than surrogates.
    // UTF-8 is checked as strictly as the event parser checks it.
    bool string(std::string_view& out, bool kept_text = true) {
        if (p_ == end_ || *p_ != '"') return false;
        const char* start = ++p_;
        while (p_ != end_) {
            p_ = plain_run(p_);
            if (p_ == end_) break;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out = std::string_view(start, static_cast<std::size_t>(p_ - start));
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (kept_text || !escape()) return false;
            } else if (c >= 0x80) {
                if (!utf8()) return false;
            } else {
                ++p_;
            }
        }
        return false;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)? with at most 15 digits in all: within that the event parser
    // keeps every digit and divides by an exact power of ten, so this gives its very value.
    bool number(Scalar& v) {
        static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        // Walked with a local pointer, which the compiler keeps in a register (the member it
        // would store back after every digit).
        const char* p = p_;
        const char* const end = end_;
        const bool neg = *p == '-';
        if (neg) ++p;
        if (p == end) return false;
        std::uint64_t m = 0;
        int digits = 0;
        if (*p == '0') {
            ++p;
        } else if (*p >= '1' && *p <= '9') {
            while (p != end && *p >= '0' && *p <= '9') {
                m = m * 10 + static_cast<std::uint64_t>(*p++ - '0');
                ++digits;
            }
        } else {
            return false;
        }
        int fraction = 0;
        if (p != end && *p == '.') {
            ++p;
            while (p != end && *p >= '0' && *p <= '9') {
                m = m * 10 + static_cast<std::uint64_t>(*p++ - '0');
                ++fraction;
            }
            if (fraction == 0) return false;
        }
        if (digits + fraction > 15) return false;
        if (p != end && (*p == 'e' || *p == 'E' || (*p >= '0' && *p <= '9'))) return false;
        p_ = p;
        if (fraction == 0) {
            v.type = Scalar::Type::integer;
            v.i = neg ? -static_cast<std::int64_t>(m) : static_cast<std::int64_t>(m);
            v.d = static_cast<double>(v.i);
        } else {
            v.type = Scalar::Type::number;
            double x = static_cast<double>(m);
            if (neg) x = -x;
            v.d = x / kPow10[fraction];
        }
        return true;
    }

    // A number whose value nobody keeps: any count of digits, but no exponent (which the event
    // parser may refuse as too large).
    bool skip_number() {
        const char* p = p_;
        const char* const end = end_;
        if (*p == '-') ++p;
        if (p == end) return false;
        if (*p == '0') {
            ++p;
        } else if (*p >= '1' && *p <= '9') {
            while (p != end && *p >= '0' && *p <= '9') ++p;
        } else {
            return false;
        }
        if (p != end && *p == '.') {
            ++p;
            const char* digits = p;
            while (p != end && *p >= '0' && *p <= '9') ++p;
            if (p == digits) return false;
        }
        p_ = p;
        return p == end || !(*p == 'e' || *p == 'E' || (*p >= '0' && *p <= '9'));
    }

    bool literal(std::string_view word) {
        const std::size_t n = word.size();
        if (static_cast<std::size_t>(end_ - p_) < n) return false;
        for (std::size_t i = 0; i < n; ++i) {
            if (p_[i] != word[i]) return false;
        }
        p_ += n;
        return true;
    }

    // Any value the scanner's grammar allows, checked and passed over; depth counts the
    // containers around it as the event parser counts them.
    bool skip_value(int depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '"': {
                std::string_view s;
                return string(s, /*kept_text=*/false);
            }
            case 'n': return literal("null");
            case 't': return literal("true");
            case 'f': return literal("false");
            case '{':
            case '[': {
                if (depth >= max_depth_) return false;
                const bool object = *p_++ == '{';
                const char close = object ? '}' : ']';
                ws();
                if (eat(close)) return true;
                for (;;) {
                    if (object) {
                        std::string_view key;
                        if (!string(key, /*kept_text=*/false)) return false;
                        ws();
                        if (!eat(':')) return false;
                        ws();
                    }
                    if (!skip_value(depth + 1)) return false;
                    ws();
                    if (eat(',')) {
                        ws();
                        continue;
                    }
                    return eat(close);
                }
            }
            default: return skip_number();
        }
    }

    void ws() {
        const char* p = p_;
        while (p != end_ && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
        p_ = p;
    }
    bool eat(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

protected:
    const char* p_;
    const char* end_;

private:
    // Bytes that stand for themselves inside a string: printable ASCII but '"' and '\\'.
    static constexpr auto kPlain = [] {
        std::array<bool, 256> t{};
        for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
        return t;
    }();

    // Where the bytes from p that stand for themselves end (at end_ at the latest), sixteen at a
    // time where there are sixteen to read: the texts of real documents are short and of every
    // length, and a byte-wise loop would guess its way out of nearly each one wrongly.
    [[gnu::always_inline]] const char* plain_run(const char* p) const {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i blank = _mm_set1_epi8(0x20);
        while (end_ - p >= 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            // Signed, bytes from 0x80 up compare below the blank as the control bytes do.
            const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                              _mm_cmplt_epi8(x, blank));
            const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
            if (mask) return p + std::countr_zero(mask);
            p += 16;
        }
#endif
        while (p != end_ && kPlain[static_cast<unsigned char>(*p)]) ++p;
        return p;
    }

    bool escape() {
        if (end_ - p_ < 2) return false;
        switch (p_[1]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': p_ += 2; return true;
            case 'u': {
                if (end_ - p_ < 6) return false;
                unsigned cp = 0;
                for (int i = 2; i < 6; ++i) {
                    const char h = p_[i];
                    unsigned d = 0;
                    if (h >= '0' && h <= '9') d = static_cast<unsigned>(h - '0');
                    else if (h >= 'a' && h <= 'f') d = static_cast<unsigned>(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F') d = static_cast<unsigned>(h - 'A' + 10);
                    else return false;
                    cp = cp * 16 + d;
                }
                if (cp >= 0xd800 && cp <= 0xdfff) return false;  // pairs are left to the strict reader
                p_ += 6;
                return true;
            }
            default: return false;
        }
    }

    // One well-formed UTF-8 sequence of two to four bytes at p_.
    bool utf8() {
        const auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
        const auto cont = [](unsigned char c) { return (c & 0xc0) == 0x80; };
        const unsigned char c = b(0);
        const std::ptrdiff_t left = end_ - p_;
        int n = 0;
        unsigned char lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) n = 2;
        else if (c >= 0xe0 && c <= 0xef) {
            n = 3;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 4;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            return false;
        }
        if (left < n || b(1) < lo || b(1) > hi) return false;
        for (int i = 2; i < n; ++i) {
            if (!cont(b(i))) return false;
        }
        p_ += n;
        return true;
    }

    int max_depth_;
};

template <class Sink>
class Scanner : Cursor {
public:
    Scanner(std::string_view text, Sink& sink, Limits limits) : Cursor(text), sink_(sink), limits_(limits) {
        slots_.fill(-1);
        const std::span<const Field> fields = sink_.record_fields();
        for (std::size_t i = 0; i < fields.size() && i < kMaxFields; ++i) {
            keys_[i] = {fields[i].key.size(), head(fields[i].key)};
            std::size_t at = slot_of(keys_[i].head, keys_[i].size);
            while (slots_[at] >= 0) at = (at + 1) % kSlots;
            slots_[at] = static_cast<std::int8_t>(i);
        }
    }

    // Whether the whole document was read; false leaves the sink half-fed, to be thrown away.
    bool run() {
        ws();
        if (!eat('{')) return false;
        bool seen_array = false;
        ws();
        if (eat('}')) return finish();
        for (;;) {
            std::string_view key;
            if (!member_key(key)) return false;
            if (key == Sink::array_key) {
                if (seen_array) return false;
                seen_array = true;
                if (!records()) return false;
            } else {
                if (find(sink_.top_fields(), key.substr(0, 256)) >= 0) return false;
                if (!skip_value(1)) return false;
            }
            ws();
            if (eat(',')) {
                ws();
                continue;
            }
            if (eat('}')) return finish();
            return false;
        }
    }

private:
    // A member's key and its colon, with the white space around them.
    bool member_key(std::string_view& key) {
        if (!string(key)) return false;
        ws();
        if (!eat(':')) return false;
        ws();
        return true;
    }

    bool finish() {
        ws();
        return p_ == end_;
    }

    bool records() {
        if (!eat('[')) return false;
        ws();
        if (eat(']')) return true;
        for (;;) {
            if (!record()) return false;
            ws();
            if (eat(',')) {
                ws();
                continue;
            }
            return eat(']');
        }
    }

    bool record() {
        if (!eat('{')) return false;
        sink_.begin_record();
        const std::span<const Field> fields = sink_.record_fields();
        std::uint64_t seen = 0;
        ws();
        if (!eat('}')) {
            for (;;) {
                std::string_view key;
                if (!member_key(key)) return false;
                const int f = find_record_field(fields, key);
                if (f < 0) {
                    if (!skip_value(3)) return false;
                } else {
                    if (seen & (1ull << f)) return false;
                    seen |= 1ull << f;
                    if (!field(f, fields[f])) return false;
                }
                ws();
                if (eat(',')) {
                    ws();
                    continue;
                }
                if (eat('}')) break;
                return false;
            }
        }
        return sink_.end_record().empty();
    }

    // One member of a record, checked against its kind as the strict reader checks it.
    bool field(int f, const Field& spec) {
        if (p_ == end_) return false;
        const char c = *p_;
        if (spec.kind == Kind::string_list) {
            if (c == 'n') return spec.nullable && literal("null");
            if (!eat('[')) return false;
            ws();
            if (eat(']')) return true;
            for (;;) {
                std::string_view item;
                if (!string(item)) return false;
                sink_.list_item(f, kept(item));
                ws();
                if (eat(',')) {
                    ws();
                    continue;
                }
                return eat(']');
            }
        }
        Scalar v;
        if (c == '"') {
            std::string_view s;
            if (!string(s)) return false;
            v.type = Scalar::Type::string;
            v.s = kept(s);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            if (!number(v)) return false;
        } else if (c == 'n') {
            if (!literal("null")) return false;
            if (spec.kind == Kind::any) sink_.field(f, v);
            return spec.kind == Kind::any || spec.nullable;
        } else if (c == 't' || c == 'f') {
            v.type = Scalar::Type::boolean;
            v.b = c == 't';
            if (!literal(v.b ? "true" : "false")) return false;
        } else if (c == '{' || c == '[') {
            if (spec.kind != Kind::any) return false;
            sink_.field(f, Scalar{Scalar::Type::container});
            return skip_value(3);
        } else {
            return false;
        }
        if (!accepts(spec.kind, v.type)) return false;
        sink_.field(f, v);
        return true;
    }

    static bool accepts(Kind k, Scalar::Type t) {
        switch (k) {
            case Kind::string: return t == Scalar::Type::string;
            case Kind::number: return t == Scalar::Type::integer || t == Scalar::Type::number;
            case Kind::integer: return t == Scalar::Type::integer;
            case Kind::boolean: return t == Scalar::Type::boolean;
            case Kind::string_list: return false;
            case Kind::any: return true;
        }
        return false;
    }

    // The strict reader hands the sink at most max_kept_string bytes of a text.
    std::string_view kept(std::string_view s) const { return s.substr(0, limits_.max_kept_string); }

    static constexpr std::size_t kMaxFields = 64;
    struct Key {
        std::size_t size = 0;
        std::uint64_t head = 0;
    };

    // The first eight bytes of a key, zero-padded, as one number to compare.
    static std::uint64_t head(std::string_view k) {
        std::uint64_t h = 0;
        for (std::size_t i = 0; i < k.size() && i < 8; ++i) h |= std::uint64_t{static_cast<unsigned char>(k[i])} << (8 * i);
        return h;
    }
    // The same for a key inside the text, read with one load where eight bytes are there to read.
    std::uint64_t head_in_text(std::string_view k) const {
        if constexpr (std::endian::native == std::endian::little) {
            if (end_ - k.data() >= 8) {
                std::uint64_t h;
                std::memcpy(&h, k.data(), 8);
                return k.size() >= 8 ? h : h & ((std::uint64_t{1} << (8 * k.size())) - 1);
            }
        }
        return head(k);
    }

    static constexpr std::size_t kSlots = 128;
    static std::size_t slot_of(std::uint64_t head, std::size_t size) {
        return static_cast<std::size_t>(((head ^ size) * 0x9e3779b97f4a7c15ull) >> 57);
    }

    // A record's keys are most of what the scanner reads, and most of them are not the sink's:
    // a small open-addressing table on length and first eight bytes finds a field (or none)
    // in a probe or two, before any byte-wise comparison.
    int find_record_field(std::span<const Field> fields, std::string_view key) const {
        const std::uint64_t h = head_in_text(key);
        for (std::size_t at = slot_of(h, key.size()); slots_[at] >= 0; at = (at + 1) % kSlots) {
            const std::size_t i = static_cast<std::size_t>(slots_[at]);
            if (keys_[i].size != key.size() || keys_[i].head != h) continue;
            if (key.size() <= 8 || std::memcmp(fields[i].key.data() + 8, key.data() + 8, key.size() - 8) == 0)
                return static_cast<int>(i);
        }
        return -1;
    }

    static int find(std::span<const Field> fields, std::string_view key) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const std::string_view k = fields[i].key;
            if (k.size() == key.size() && std::memcmp(k.data(), key.data(), k.size()) == 0)
                return static_cast<int>(i);
        }
        return -1;
    }

    Sink& sink_;
    Limits limits_;
    Key keys_[kMaxFields];
    std::array<std::int8_t, kSlots> slots_{};
};

// Reads the whole text with the scanner; false when the strict reader must read it instead.
template <class Sink>
bool scan(std::string_view text, Sink& sink, Limits limits = {}) {
    return Scanner<Sink>(text, sink, limits).run();
}

}  // namespace vx::flat
