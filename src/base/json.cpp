/*
 * Writes Boost.JSON values as text and reads JSON back, either as values or as a bare stream of
 * parser events. Output goes through one recursive writer, which leaves numbers and strings to the
 * append functions; these rest on shortest_digits for the digits of a double. On the reading side,
 * parse builds a value, while walk_keys and top_level_int64 drive basic_parser with handlers that
 * build none. parse_unique_keys joins the two: it parses first, then walks the same text again to
 * look for repeated keys.
 */
#include "base/json.hpp"
#include "base/json_member.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <optional>
#include <unordered_set>
#include <vector>

#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace vx::json {
namespace {

void write(std::string& out, const bj::value& v, int indent, int depth);

void newline(std::string& out, int indent, int depth) {
    out += '\n';
    // At indent 2 and depth 3 this gives six spaces. Callers skip it when indent is 0, which is
    // how compact text stays on one line.
    out.append(static_cast<std::size_t>(indent * depth), ' ');
}

void write(std::string& out, const bj::value& v, int indent, int depth) {
    switch (v.kind()) {
        case bj::kind::null: out += "null"; break;
        case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
        case bj::kind::int64: {
            // The longest 64-bit integers take 20 characters, sign included, so to_chars always
            // has room and its error code needs no check.
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
            out.append(buf, r.ptr);
            break;
        }
        case bj::kind::uint64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
            out.append(buf, r.ptr);
            break;
        }
        case bj::kind::double_: append_number(out, v.get_double()); break;
        case bj::kind::string: append_string(out, v.get_string()); break;
        case bj::kind::array: {
            const auto& a = v.get_array();
            out += '[';
            bool first = true;
            for (const auto& e : a) {
                if (!first) out += ',';
                first = false;
                if (indent) newline(out, indent, depth + 1);
                write(out, e, indent, depth + 1);
            }
            // The closing bracket goes back to the parent's depth. An empty array skips the line
            // break and stays "[]" in pretty text as well.
            if (indent && !a.empty()) newline(out, indent, depth);
            out += ']';
            break;
        }
        case bj::kind::object: {
            const auto& o = v.get_object();
            out += '{';
            bool first = true;
            for (const auto& kv : o) {
                if (!first) out += ',';
                first = false;
                if (indent) newline(out, indent, depth + 1);
                append_string(out, kv.key());
                out += indent ? ": " : ":";
                write(out, kv.value(), indent, depth + 1);
            }
            if (indent && !o.empty()) newline(out, indent, depth);
            out += '}';
            break;
        }
    }
}

}  // namespace

void shortest_digits(double d, std::string& digits, int& exp10) {
    char sci[32];
    // Without a precision, to_chars gives the fewest digits that read back as the same double:
    // 51.5 becomes "5.15e+01", from which the digits "515" and the exponent 1 are taken.
    auto r = std::to_chars(sci, sci + sizeof sci, std::fabs(d), std::chars_format::scientific);
    std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
    auto e = s.find('e');
    digits.clear();
    for (char c : s.substr(0, e)) {
        if (c != '.') digits += c;
    }
    exp10 = 0;
    // from_chars accepts a minus but not a plus, so a plus is stepped over: "+01" is read from the
    // 0, "-07" from its sign.
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp10);
}

void append_plain_decimal(std::string& out, double d) {
    // signbit also catches negative zero, which comes out as "-0.0" and so keeps its sign.
    if (std::signbit(d)) out += '-';
    if (d == 0.0) {
        out += "0.0";
        return;
    }
    std::string digits;
    int exp10 = 0;
    shortest_digits(d, digits, exp10);
    const int n = static_cast<int>(digits.size());
    // The value is below 1, so zeros go between the point and the first digit: 0.00123 has digits
    // "123" and exponent -3, giving "0." then "00" then "123".
    if (exp10 < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp10 - 1), '0');
        out += digits;
    } else if (n <= exp10 + 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exp10 + 1 - n), '0');
        out += ".0";
    } else {
        // The point falls among the digits, after exp10 + 1 of them: "515" with exponent 1 splits
        // into "51" and "5".
        out.append(digits, 0, static_cast<std::size_t>(exp10 + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exp10 + 1));
    }
}

void append_number(std::string& out, double d) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    const double mag = std::fabs(d);
    // From 1e-5 up to but not including 1e16 the number is written out, so 1e15 gives
    // "1000000000000000.0". Outside that range the exponent form is used: 1e16 gives "1e16" and
    // 1.5e-7 gives "1.5e-7".
    if (mag == 0.0 || (mag >= 1e-5 && mag < 1e16)) {
        append_plain_decimal(out, d);
        return;
    }
    std::string digits;
    int exp10 = 0;
    shortest_digits(d, digits, exp10);
    if (std::signbit(d)) out += '-';
    out += digits[0];
    // A single digit takes no decimal point, hence "1e21" and not "1.e21".
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp10);
}

void append_string(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    // The bytes must be unsigned: as negative chars, those of multi-byte UTF-8 characters would
    // pass the test for control characters below. As it is they are copied unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

std::string to_text(const bj::value& v) {
    std::string out;
    write(out, v, 0, 0);
    return out;
}

std::string to_text_pretty(const bj::value& v) {
    std::string out;
    write(out, v, 2, 0);
    return out;
}

Result<bj::value> parse(std::string_view text) {
    boost::system::error_code ec;
    bj::parser p;
    // write treats the text as a whole document, so truncated text and anything but white space
    // after the value are errors too; n is where reading stopped.
    std::size_t n = p.write(text.data(), text.size(), ec);
    if (ec) return err(fmt::format("{} at offset {}", ec.message(), n));
    return p.release();
}

namespace {

// The parser's callbacks, handed on to a KeyVisitor.
struct KeyWalker : UnboundedHandler {

    // Borrowed from the caller of walk_keys, and must be set before any text is fed, since the
    // callbacks use it unchecked.
    KeyVisitor* visitor = nullptr;
    std::string partial;
    bool stopped = false;

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_array_begin(ec_t&) { return visitor->array_begin(), true; }
    bool on_array_end(std::size_t, ec_t&) { return visitor->array_end(), true; }
    bool on_object_begin(ec_t&) { return visitor->object_begin(), true; }
    bool on_object_end(std::size_t, ec_t&) { return visitor->object_end(), true; }
    bool on_string_part(sv, std::size_t, ec_t&) { return true; }
    bool on_string(sv, std::size_t, ec_t&) { return true; }
    // The parser may deliver a key in several pieces, with the last one going to on_key; partial
    // joins them so that the visitor sees the whole key.
    bool on_key_part(sv s, std::size_t, ec_t&) {
        partial.append(s.data(), s.size());
        return true;
    }
    bool on_key(sv s, std::size_t, ec_t& ec) {
        partial.append(s.data(), s.size());
        // The visitor's view points into partial, which is cleared right after, so a key it wants
        // to keep must be copied.
        const bool go_on = visitor->key(partial);
        partial.clear();
        if (!go_on) {
            stopped = true;
            // A callback that returns false must also set an error. This one is only a
            // placeholder, because walk_keys looks at stopped first.
            ec = boost::json::error::syntax;
        }
        return go_on;
    }
    bool on_number_part(sv, ec_t&) { return true; }
    bool on_int64(std::int64_t, sv, ec_t&) { return true; }
    bool on_uint64(std::uint64_t, sv, ec_t&) { return true; }
    bool on_double(double, sv, ec_t&) { return true; }
    bool on_bool(bool, ec_t&) { return true; }
    bool on_null(ec_t&) { return true; }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }
};

// Remembers the keys of every open object and stops at the first one named twice.
class DuplicateKeyFinder final : public KeyVisitor {
public:
    // Each object gets a set of its own, so {"a":{"a":1}} is accepted while {"a":1,"a":2} stops at
    // the second a.
    void object_begin() override { open_.emplace_back(); }
    void object_end() override { open_.pop_back(); }
    // Arrays push a set too, though no key lands in it; this keeps pushes and pops paired for
    // either kind of container.
    void array_begin() override { open_.emplace_back(); }
    void array_end() override { open_.pop_back(); }
    bool key(std::string_view k) override {
        if (open_.back().emplace(k).second) return true;
        duplicate = std::string(k);
        return false;
    }
    std::optional<std::string> duplicate;

private:
    std::vector<std::unordered_set<std::string>> open_;
};

}  // namespace

namespace {

// The parser's callbacks for top_level_int64: the depth, the top-level key being read, and
// whether the value that follows it is the member asked for.
struct TopLevelInt64 {
    // The limits of the parser behind parse(), so that the same texts fail.
    static constexpr std::size_t max_object_size = bj::object::max_size();
    static constexpr std::size_t max_array_size = bj::array::max_size();
    static constexpr std::size_t max_key_size = bj::string::max_size();
    static constexpr std::size_t max_string_size = bj::string::max_size();
    using ec_t = boost::json::error_code;
    using sv = boost::json::string_view;

    std::string_view wanted;
    std::string partial;
    std::size_t depth = 0;
    bool object = false;  // the document is an object
    bool next_is_wanted = false;
    std::optional<std::int64_t> found;

    // Every value at the top of the object ends here first; the member is the last one named.
    void value_at_top(std::optional<std::int64_t> v) {
        // Depth 1 means directly inside the outer object. Each later member of the same name
        // overwrites found, so {"n":1,"n":"x"} ends with nothing found.
        if (depth == 1 && next_is_wanted) found = v;
        next_is_wanted = false;
    }
    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_array_begin(ec_t&) {
        // The array itself is the member's value, so it is reported before depth rises. That also
        // clears next_is_wanted, so numbers inside the array cannot match.
        value_at_top(std::nullopt);
        ++depth;
        return true;
    }
    bool on_array_end(std::size_t, ec_t&) { return --depth, true; }
    bool on_object_begin(ec_t&) {
        // Only the outermost value is met at depth 0, so this stays false for a document that is
        // an array or a scalar.
        if (depth == 0) object = true;
        value_at_top(std::nullopt);
        ++depth;
        return true;
    }
    bool on_object_end(std::size_t, ec_t&) { return --depth, true; }
    bool on_string_part(sv, std::size_t, ec_t&) { return true; }
    bool on_string(sv, std::size_t, ec_t&) { return value_at_top(std::nullopt), true; }
    bool on_key_part(sv s, std::size_t, ec_t&) {
        if (depth == 1) partial.append(s.data(), s.size());
        return true;
    }
    bool on_key(sv s, std::size_t, ec_t&) {
        // Keys of nested objects are ignored here and in on_key_part, so partial holds only pieces
        // of a top-level key.
        if (depth != 1) return true;
        // A key that came in one piece is compared where it lies, without a copy.
        if (partial.empty()) {
            next_is_wanted = std::string_view(s.data(), s.size()) == wanted;
        } else {
            partial.append(s.data(), s.size());
            next_is_wanted = partial == wanted;
            partial.clear();
        }
        return true;
    }
    bool on_number_part(sv, ec_t&) { return true; }
    bool on_int64(std::int64_t v, sv, ec_t&) { return value_at_top(v), true; }
    // Arrives for integers too large for int64, which count as not found, just like 5.0, which
    // arrives as a double.
    bool on_uint64(std::uint64_t, sv, ec_t&) { return value_at_top(std::nullopt), true; }
    bool on_double(double, sv, ec_t&) { return value_at_top(std::nullopt), true; }
    bool on_bool(bool, ec_t&) { return value_at_top(std::nullopt), true; }
    bool on_null(ec_t&) { return value_at_top(std::nullopt), true; }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }
};

}  // namespace

std::optional<std::int64_t> top_level_int64(std::string_view text, std::string_view key) {
    boost::json::basic_parser<TopLevelInt64> p(boost::json::parse_options{});
    p.handler().wanted = key;
    boost::json::error_code ec;
    const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    // A number already found is dropped if the text turns out broken, has something after the
    // document, or is no object. The caller cannot tell these cases from a missing key.
    if (ec || n < text.size() || !p.handler().object) return std::nullopt;
    return p.handler().found;
}

Result<void> walk_keys(std::string_view text, KeyVisitor& visitor) {
    boost::json::basic_parser<KeyWalker> p(boost::json::parse_options{});
    p.handler().visitor = &visitor;
    boost::json::error_code ec;
    const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    // Must come before the error checks, or a stop asked for by the visitor would be reported as a
    // syntax error.
    if (p.handler().stopped) return err("stopped");
    // basic_parser ends at the close of the document without complaint, so leftover text has to be
    // turned into an error here.
    if (!ec && n < text.size()) ec = boost::json::error::extra_data;
    if (ec) return err(fmt::format("{} at offset {}", ec.message(), n));
    return ok();
}

Result<bj::value> parse_unique_keys(std::string_view text) {
    auto value = parse(text);
    // Broken text ends here with the parser's own message, so the second pass sees only text that
    // has parsed. Its result can be ignored because finder.duplicate alone tells whether a key was
    // repeated.
    if (!value) return value;
    DuplicateKeyFinder finder;
    (void)walk_keys(text, finder);
    if (finder.duplicate) return err(fmt::format("duplicate field `{}`", *finder.duplicate));
    return value;
}

bj::object sorted_object(const std::map<std::string, bj::value>& members) {
    bj::object o;
    o.reserve(members.size());
    // The map iterates in byte order and the object keeps insertion order, which is what makes the
    // result sorted.
    for (const auto& [k, v] : members) o.emplace(k, v);
    return o;
}

}  // namespace vx::json
