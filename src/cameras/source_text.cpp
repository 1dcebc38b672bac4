/*
 * Text helpers that work on raw bytes without using the locale. trim_space peels white-space
 * characters off both ends by decoding one UTF-8 character at a time. utf8_lossy is built on
 * valid_utf8, so both agree on what counts as a valid sequence. parse_decimal checks the grammar
 * itself before letting from_chars compute the value.
 */
#include "cameras/source_text.hpp"

#include <charconv>

namespace vx::cameras {

namespace {

// The length of a white-space character at the start of s, or 0.
std::size_t space_at(std::string_view s) {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    // Decodes an n-byte character, or gives 0, which is not a space, when the text is too short.
    // NBSP is C2 A0: 2 << 6 | 0x20 = 0xA0.
    auto cp = [&](std::size_t n) -> unsigned {
        if (s.size() < n) return 0;
        unsigned v = c & (n == 2 ? 0x1f : 0x0f);
        for (std::size_t i = 1; i < n; ++i) v = v << 6 | (static_cast<unsigned char>(s[i]) & 0x3f);
        return v;
    };
    unsigned v = 0;
    std::size_t n = 0;
    if ((c & 0xe0) == 0xc0) n = 2;
    else if ((c & 0xf0) == 0xe0) n = 3;
    else return 0;
    v = cp(n);
    const bool space = v == 0x85 || v == 0xa0 || v == 0x1680 || (v >= 0x2000 && v <= 0x200a) || v == 0x2028 ||
                       v == 0x2029 || v == 0x202f || v == 0x205f || v == 0x3000;
    return space ? n : 0;
}

// The length of a white-space character ending s, or 0.
std::size_t space_before_end(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        // The character must fill the whole tail. For text ending in C2 A0, one byte fails because
        // A0 alone is no character, and two bytes match.
        if (space_at(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

}  // namespace

std::string_view trim_space(std::string_view s) {
    while (std::size_t n = space_at(s)) s.remove_prefix(n);
    while (std::size_t n = space_before_end(s)) s.remove_suffix(n);
    return s;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length; 0 marks a continuation byte or an impossible lead.
        std::size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        // Keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4.
        unsigned v = n == 1 ? c : c & (0xff >> (n + 1));
        for (std::size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            v = v << 6 | (d & 0x3f);
        }
        // Smallest code point allowed for each length, which rejects overlong forms: C0 80 decodes
        // to 0, below 0x80. Surrogates and values past 0x10ffff fail too.
        const unsigned min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (v < min[n] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    if (valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 16);
    std::size_t i = 0;
    while (i < s.size()) {
        // The longest valid sequence starting here (1 to 4 bytes), else one replacement for the
        // lead byte and the continuation bytes after it.
        std::size_t n = 0;
        // Growing from one byte finds the single character at `i`, since a cut-off sequence is not
        // valid.
        for (std::size_t k = 1; k <= 4 && i + k <= s.size(); ++k) {
            if (valid_utf8(s.substr(i, k))) {
                n = k;
                break;
            }
        }
        if (n) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        out += "\xEF\xBF\xBD";
        // Always steps past at least one byte, so the loop ends. E2 82 followed by 'x' gives one
        // U+FFFD and then 'x'.
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
    }
    return out;
}

std::optional<double> parse_decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::size_t i = 0;
    if (s[i] == '+' || s[i] == '-') ++i;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    // Counts digits on both sides of the point, so ".5" passes while "." and "-" do not.
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
        if (exp == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // from_chars does not accept a leading '+'. "+.5e1" is read as ".5e1" and gives 5.
    if (s.front() == '+') s.remove_prefix(1);
    double d = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // The grammar is already checked, but a value out of range, such as "1e999", still fails here.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return d;
}

}  // namespace vx::cameras
