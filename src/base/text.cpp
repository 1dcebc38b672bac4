/*
 * Text helpers that walk a view by UTF-8 code points rather than bytes, except for the byte order
 * mark check, which compares raw bytes. Trimming and cutting step forward with one decoder, and
 * trimming also steps backward by finding where the last code point starts. Views returned here
 * point into the caller's text, so that text must outlive them.
 */
#include "base/text.hpp"

#include <array>
#include <cstdint>

#include "base/json.hpp"

namespace vx {
namespace {

// The code point of the UTF-8 sequence at s[i] and its length (a stray byte counts as itself).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b < 0x80) return {b, 1};
    if ((b & 0xE0) == 0xC0 && i + 1 < s.size()) return {((b & 0x1F) << 6) | cont(1), 2};
    if ((b & 0xF0) == 0xE0 && i + 2 < s.size()) return {((b & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
    if ((b & 0xF8) == 0xF0 && i + 3 < s.size())
        return {((b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
    // A lead byte whose sequence would run past the end lands here too, so callers advance by at
    // least one byte and never read beyond the text.
    return {b, 1};
}

bool is_white_space(char32_t c) {
    static constexpr std::array<char32_t, 9> kOthers = {0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A)) return true;
    for (char32_t o : kOthers) {
        if (c == o) return true;
    }
    return false;
}

// The start of the code point that ends just before `end`.
std::size_t previous_start(std::string_view s, std::size_t end) {
    // Needs end > 0, as end - 1 would wrap. Stepping back to the lead byte matters: in C3 A0
    // (U+00E0) the last byte alone would pass for the space U+00A0.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
    return i;
}

}  // namespace

std::string_view trim_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [c, len] = decode_at(s, begin);
        if (!is_white_space(c)) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        const std::size_t start = previous_start(s, end);
        if (!is_white_space(decode_at(s, start).first)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string_view strip_byte_order_marks(std::string_view s) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (s.substr(0, kBom.size()) == kBom) s.remove_prefix(kBom.size());
    return s;
}

std::string truncate_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    // With "aéb" and n = 2 the index goes 0, 1, 3, so three bytes are kept and é stays whole.
    for (std::size_t count = 0; i < s.size() && count < n; ++count) i += decode_at(s, i).second;
    return std::string(s.substr(0, i));
}

std::string log_quoted(std::string_view s) {
    std::string out;
    json::append_string(out, s);
    return out;
}

}  // namespace vx
