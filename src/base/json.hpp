// JSON text in and out. Boost.JSON holds the values; the text is written by our own serialiser so
// that numbers come out in their shortest round-trip form (51.5, not 5.15E1) and strings are
// escaped the usual way. Objects keep their member order: records insert members in declared
// order, dynamic maps are built from a std::map so that they come out in byte order of keys.
#pragma once
#include <boost/json/value.hpp>

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vx::json {

namespace bj = boost::json;

// Compact text, as sent to the page and written to most files.
std::string to_text(const bj::value& v);
// Indented with two spaces, "key": value, one member or element per line.
std::string to_text_pretty(const bj::value& v);

// Appends the shortest round-trip text of a finite double ("51.5", "1.0", "1e21"); non-finite
// values become null.
void append_number(std::string& out, double d);
void append_string(std::string& out, std::string_view s);

// Appends a finite double as a plain decimal (no exponent) that always shows a decimal point:
// "1.5", "2.0", "0.0000001", "100000000000000000000.0".
void append_plain_decimal(std::string& out, double d);

// The shortest round-trip digits of |d| (finite, non-zero) and the power of ten of the first one:
// 51.5 gives "515" and 1.
void shortest_digits(double d, std::string& digits, int& exp10);

// What a Boost.JSON basic_parser asks of its handler beside the callbacks: size limits, none of
// them binding here (the readers keep ceilings of their own), and the names of its types.
// The streaming readers derive from it.
struct UnboundedHandler {
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    using ec_t = boost::json::error_code;
    using sv = boost::json::string_view;
};

// How a text fed in pieces ended (see feed_pieces).
struct PiecesEnd {
    enum class Kind { done, parse_error, trailing } kind = Kind::done;
    std::size_t offset = 0;  // of the parse error or the first byte after the document
};

// Feeds a Boost.JSON basic_parser a text that comes in pieces, so that a large file is never held
// whole: `next(span)` fills the span with the next bytes and returns how many, 0 at the end. After
// the document only white space may follow. On a parse error `ec` holds the parser's.
template <class Parser, class Next>
PiecesEnd feed_pieces(Parser& parser, Next&& next, std::size_t piece, boost::system::error_code& ec) {
    std::vector<char> block(piece > 0 ? piece : 1);
    std::size_t before = 0;  // bytes of the pieces already read
    for (;;) {
        const std::size_t got = next(std::span<char>(block.data(), block.size()));
        if (got == 0) break;
        std::size_t used = 0;
        if (!parser.done()) {
            used = parser.write_some(true, block.data(), got, ec);
            if (ec) return {PiecesEnd::Kind::parse_error, before + used};
        }
        if (parser.done()) {
            for (std::size_t i = used; i < got; ++i) {
                const char c = block[i];
                if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return {PiecesEnd::Kind::trailing, before + i};
            }
        }
        before += got;
    }
    if (!parser.done()) {
        parser.write_some(false, nullptr, 0, ec);
        if (ec) return {PiecesEnd::Kind::parse_error, before};
    }
    return {};
}

// Parses one JSON text; the error names what is wrong and where.
Result<bj::value> parse(std::string_view text);

// Walks a JSON text's structure and object keys without building a value. A key() that returns
// false stops the walk, which then fails with "stopped".
class KeyVisitor {
public:
    virtual ~KeyVisitor() = default;
    virtual void object_begin() {}
    virtual void object_end() {}
    virtual void array_begin() {}
    virtual void array_end() {}
    virtual bool key(std::string_view key) = 0;
};
// Fails with "<parser's message> at offset <n>" when the text is not one JSON value.
Result<void> walk_keys(std::string_view text, KeyVisitor& visitor);

// As parse, but a key given twice in any object, at any depth, fails with "duplicate field `k`"
// (a parsed value would silently keep one of them). For file formats read from outside.
Result<bj::value> parse_unique_keys(std::string_view text);

// Builds an object whose members are in byte order of their keys.
bj::object sorted_object(const std::map<std::string, bj::value>& members);

}  // namespace vx::json
