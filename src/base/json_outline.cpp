/*
 * Finds where the parts of a JSON text lie by moving one index over it. The two outline functions
 * step from value to value with the skip helpers; these report failure as npos, which ends the
 * outline with nullopt. Offsets count from the start of the whole text, not from `at`, and keys
 * are views into it, so the text must outlive the result. is_json goes another way: it runs
 * Boost's parser over the text with a handler that keeps nothing.
 */
#include "base/json_outline.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <string>

namespace vx::json {
namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Stops at b.size() when only white space is left, so callers test the index before they read.
std::size_t skip_space(std::string_view b, std::size_t i) {
    while (i < b.size() && is_space(b[i])) ++i;
    return i;
}

// b[i] is '"': the index after the closing quote, or npos.
std::size_t skip_string(std::string_view b, std::size_t i) {
    for (++i; i < b.size(); ++i) {
        if (b[i] == '\\') {
            // Steps over the escaped byte, so \" does not end the string. A backslash as last byte
            // moves i past the end, and the result is npos.
            ++i;
        } else if (b[i] == '"') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// The index after the value at i, or npos. Brackets are counted, not matched: what this lets
// through, `is_json` of the result refuses.
std::size_t skip_value(std::string_view b, std::size_t i) {
    if (i >= b.size()) return std::string_view::npos;
    const char c = b[i];
    if (c == '"') return skip_string(b, i);
    if (c == '{' || c == '[') {
        std::size_t depth = 0;
        for (; i < b.size(); ++i) {
            const char d = b[i];
            if (d == '"') {
                // Strings are jumped whole, so brackets inside them do not count. The step back
                // makes up for the loop's ++i: in {"a}":1} the string at 1 ends at 5, i goes to 4
                // and then 5, and the brace at 7 gives 8.
                i = skip_string(b, i);
                if (i == std::string_view::npos) return i;
                --i;
            } else if (d == '{' || d == '[') {
                ++depth;
            } else if ((d == '}' || d == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return std::string_view::npos;
    }
    // A number, true, false or null runs up to white space, a comma or a closing bracket; its
    // spelling is not checked. An empty run is a failure, which is what refuses {"a":} and the
    // trailing comma of [1,].
    const std::size_t start = i;
    while (i < b.size() && !is_space(b[i]) && b[i] != ',' && b[i] != '}' && b[i] != ']') ++i;
    return i == start ? std::string_view::npos : i;
}

// Validates without building anything.
struct NullHandler {
    // With the size limits out of play, nesting depth is the one limit left, set by is_json.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    using ec = boost::system::error_code;
    using sv = boost::json::string_view;
    bool on_document_begin(ec&) { return true; }
    bool on_document_end(ec&) { return true; }
    bool on_object_begin(ec&) { return true; }
    bool on_object_end(std::size_t, ec&) { return true; }
    bool on_array_begin(ec&) { return true; }
    bool on_array_end(std::size_t, ec&) { return true; }
    bool on_key_part(sv, std::size_t, ec&) { return true; }
    bool on_key(sv, std::size_t, ec&) { return true; }
    bool on_string_part(sv, std::size_t, ec&) { return true; }
    bool on_string(sv, std::size_t, ec&) { return true; }
    bool on_number_part(sv, ec&) { return true; }
    bool on_int64(std::int64_t, sv, ec&) { return true; }
    bool on_uint64(std::uint64_t, sv, ec&) { return true; }
    bool on_double(double, sv, ec&) { return true; }
    bool on_bool(bool, ec&) { return true; }
    bool on_null(ec&) { return true; }
    bool on_comment_part(sv, ec&) { return true; }
    bool on_comment(sv, ec&) { return true; }
};

}  // namespace

std::optional<std::vector<OutlineMember>> outline_object(std::string_view b, std::size_t at) {
    std::size_t i = skip_space(b, at);
    if (i >= b.size() || b[i] != '{') return std::nullopt;
    std::vector<OutlineMember> out;
    i = skip_space(b, i + 1);
    // The empty object leaves here because the loop insists on a key.
    if (i < b.size() && b[i] == '}') return out;
    for (;;) {
        if (i >= b.size() || b[i] != '"') return std::nullopt;
        const std::size_t key_end = skip_string(b, i);
        if (key_end == std::string_view::npos) return std::nullopt;
        // key_end is one past the closing quote, so both quotes come off: "ab" at i = 1 has
        // key_end 5 and gives substr(2, 2).
        const std::string_view key = b.substr(i + 1, key_end - i - 2);
        i = skip_space(b, key_end);
        if (i >= b.size() || b[i] != ':') return std::nullopt;
        const std::size_t start = skip_space(b, i + 1);
        const std::size_t end = skip_value(b, start);
        if (end == std::string_view::npos) return std::nullopt;
        if (find_member(out, key)) return std::nullopt;
        out.push_back({key, {start, end}});
        i = skip_space(b, end);
        if (i < b.size() && b[i] == ',') {
            // The loop then demands a quote, so a comma before the closing brace is refused.
            i = skip_space(b, i + 1);
        } else if (i < b.size() && b[i] == '}') {
            return out;
        } else {
            return std::nullopt;
        }
    }
}

std::optional<std::vector<Span>> outline_array(std::string_view b, std::size_t at) {
    std::size_t i = skip_space(b, at);
    if (i >= b.size() || b[i] != '[') return std::nullopt;
    std::vector<Span> out;
    i = skip_space(b, i + 1);
    if (i < b.size() && b[i] == ']') return out;
    for (;;) {
        const std::size_t end = skip_value(b, i);
        if (end == std::string_view::npos) return std::nullopt;
        out.push_back({i, end});
        i = skip_space(b, end);
        if (i < b.size() && b[i] == ',') {
            i = skip_space(b, i + 1);
        } else if (i < b.size() && b[i] == ']') {
            // What follows the closing bracket is not looked at, which lets an array be outlined
            // in the middle of a text.
            return out;
        } else {
            return std::nullopt;
        }
    }
}

const OutlineMember* find_member(const std::vector<OutlineMember>& members, std::string_view key) {
    auto it = std::find_if(members.begin(), members.end(), [&](const OutlineMember& m) { return m.key == key; });
    // Points into the caller's vector and is good only until that vector changes or goes away.
    return it == members.end() ? nullptr : &*it;
}

bool is_json(std::string_view text, std::size_t max_depth) {
    // The other options keep their defaults: comments and trailing commas are refused.
    boost::json::parse_options opt;
    opt.max_depth = max_depth;
    boost::json::basic_parser<NullHandler> p(opt);
    boost::system::error_code ec;
    // false says that no more text follows, so a bare number such as 12 is complete and a cut-off
    // value is an error. Of "1 2" the parser takes only the first value, and the test below fails
    // on the 2.
    const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    return !ec && p.done() && skip_space(text, n) == text.size();
}

}  // namespace vx::json
