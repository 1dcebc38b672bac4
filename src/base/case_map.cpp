/*
 * Changes the case of UTF-8 text. Pure ASCII takes a bytewise path without conversion; other text
 * goes through ICU's UTF-16 strings and back, so its byte length may change and ill-formed bytes
 * come out as U+FFFD.
 */
#include "base/case_map.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vx {
namespace {

icu::UnicodeString from_utf8(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string to_utf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

std::string unicode_upper(std::string_view s) {
    if (is_ascii(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    icu::UnicodeString u = from_utf8(s);
    // The root locale maps "i" to "I"; a Turkish one would give a dotted capital.
    u.toUpper(icu::Locale::getRoot());
    return to_utf8(u);
}

std::string unicode_lower(std::string_view s) {
    if (is_ascii(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = from_utf8(s);
    u.toLower(icu::Locale::getRoot());
    return to_utf8(u);
}

}  // namespace vx
