/*
 * Converts between bytes and Base64 text. Decoding first classifies and counts the characters,
 * then checks length, padding and leftover bits from those counts, and only then builds the
 * output, so the output loop needs no error path. Both directions rest on one alphabet constant,
 * from which the reverse table is made at compile time. Empty input gives empty output either way.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace vx::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Symbol values end at 63, so 0xff cannot clash with one.
constexpr std::uint8_t kNotSymbol = 0xff;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kNotSymbol;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return t;
}
constexpr std::array<std::uint8_t, 256> kTable = make_table();

std::string invalid_symbol(unsigned char byte, std::size_t offset) {
    return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

}  // namespace

Result<std::string> decode(std::string_view text) {
    // Pass 1: every byte is a symbol or padding, and padding only ends the text.
    std::size_t symbols = 0;
    std::size_t pads = 0;
    std::size_t first_pad = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            if (pads == 0) first_pad = i;
            ++pads;
        } else if (kTable[c] == kNotSymbol) {
            return err(invalid_symbol(c, i));
        } else if (pads > 0) {
            // A symbol after padding is blamed on the padding: "Zg==Zg==" reports symbol 61 at
            // offset 2.
            return err(invalid_symbol('=', first_pad));
        } else {
            ++symbols;
        }
    }
    // One symbol carries only six bits, never a whole byte.
    if (symbols % 4 == 1) return err(fmt::format("Invalid input length: {}", text.size()));
    // 6 symbols need 2 pads, 7 need 1 and 8 need none; the outer % 4 turns a result of 4 into 0.
    if (pads != (4 - symbols % 4) % 4) return err("Invalid padding");

    // The bits of the last symbol that fall beyond the last byte must be zero, so that every
    // byte string has exactly one encoding.
    if (symbols % 4 != 0) {
        const std::size_t last = symbols - 1;
        const auto c = static_cast<unsigned char>(text[last]);
        // Two trailing symbols hold 12 bits for one byte, which leaves 4 over; three hold 18 for
        // two bytes, which leaves 2. "Zg==" passes because g is 32, while "Zh==" fails because h
        // is 33 and 33 & 15 is 1.
        const std::uint8_t unused_mask = symbols % 4 == 2 ? 0x0f : 0x03;
        if ((kTable[c] & unused_mask) != 0) {
            return err(fmt::format("Invalid last symbol {}, offset {}.", c, last));
        }
    }

    std::string out;
    out.reserve(symbols / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        // acc is not cleared between bytes: old bits move out at the top, and the mask below picks
        // the 8 that are wanted.
        acc = (acc << 6) | kTable[static_cast<unsigned char>(text[i])];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

std::string encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                                static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Missing bytes count as zero, which gives the zero leftover bits that decode insists on.
        // "f" becomes "Zg==" and "fo" becomes "Zm8=".
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

}  // namespace vx::base64
