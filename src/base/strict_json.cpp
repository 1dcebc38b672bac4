/*
 * Turns JSON text into a flat array of tokens and reads typed values out of it with precise error
 * sentences. The parser calls the builder for each piece of the text, and the builder appends
 * tokens in document order, noting for each container where its contents end. The take functions
 * then receive a node over these tokens and either fill their output and return nothing, or return
 * the sentence that says what was wrong. Strings stay views into the parsed text where possible,
 * so that text must outlive the document.
 */
#include "base/strict_json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <fmt/format.h>

#include "base/decode.hpp"

namespace vx::strict {
namespace {

namespace bj = boost::json;

// Handler for Boost.JSON's basic_parser, which calls it in text order. Returning true from a
// callback lets parsing go on; no callback here stops it.
class Builder {
public:
    // The parser requires these four constants; the largest size_t means no practical limit.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    explicit Builder(std::string_view body) : body_(body) { doc.tokens.reserve(body.size() / 16 + 4); }

    Document doc;

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_object_begin(bj::error_code&) {
        // The stack keeps token indexes, not pointers, because the token array may move as it
        // grows.
        stack_.push_back(place(Kind::object));
        return true;
    }
    bool on_object_end(std::size_t n, bj::error_code&) { return close(n); }
    bool on_array_begin(bj::error_code&) {
        stack_.push_back(place(Kind::array));
        return true;
    }
    bool on_array_end(std::size_t n, bj::error_code&) { return close(n); }
    bool on_key_part(std::string_view s, std::size_t, bj::error_code&) {
        key_.append(s);
        key_split_ = true;
        return true;
    }
    bool on_key(std::string_view s, std::size_t, bj::error_code&) {
        // The key waits here until place() gives it to the value that follows. In {"a":{"b":1}}
        // the inner object has taken "a" before "b" overwrites it.
        key_ready_ = settle(s, key_, key_split_);
        return true;
    }
    bool on_string_part(std::string_view s, std::size_t, bj::error_code&) {
        text_.append(s);
        text_split_ = true;
        return true;
    }
    bool on_string(std::string_view s, std::size_t, bj::error_code&) {
        const std::string_view v = settle(s, text_, text_split_);
        doc.tokens[place(Kind::string)].s = v;
        return true;
    }
    bool on_number_part(std::string_view s, bj::error_code&) {
        number_.append(s);
        return true;
    }
    bool on_int64(std::int64_t v, std::string_view, bj::error_code&) {
        Token& t = doc.tokens[place(Kind::int64)];
        t.num.i = v;
        t.integral_text = true;
        number_.clear();
        return true;
    }
    bool on_uint64(std::uint64_t v, std::string_view, bj::error_code&) {
        Token& t = doc.tokens[place(Kind::uint64)];
        t.num.u = v;
        t.integral_text = true;
        number_.clear();
        return true;
    }
    bool on_double(double v, std::string_view s, bj::error_code&) {
        // Tells a whole number too large for 64 bits from a real fraction or exponent:
        // 99999999999999999999 has none of the characters . e E and counts as integral, while 1e3
        // does not. take_integer words its error by this.
        bool integral = false;
        if (number_.empty()) {
            integral = s.find_first_of(".eE") == std::string_view::npos;
        } else {
            number_.append(s);
            integral = number_.find_first_of(".eE") == std::string::npos;
            number_.clear();
        }
        Token& t = doc.tokens[place(Kind::float64)];
        t.num.d = v;
        t.integral_text = integral;
        return true;
    }
    bool on_bool(bool v, bj::error_code&) {
        doc.tokens[place(Kind::boolean)].b = v;
        return true;
    }
    bool on_null(bj::error_code&) {
        place(Kind::null);
        return true;
    }
    bool on_comment_part(std::string_view, bj::error_code&) { return true; }
    bool on_comment(std::string_view, bj::error_code&) { return true; }

private:
    // The text as a view: into the body when it came whole from there, else into a kept copy.
    std::string_view settle(std::string_view last, std::string& buffer, bool& split) {
        // Text with escapes is decoded in the parser's own buffer, which is reused, so a view
        // outside the body has to be copied.
        const bool in_body = last.data() >= body_.data() && last.data() + last.size() <= body_.data() + body_.size();
        if (!split && in_body) return last;
        buffer.append(last);
        // Each copy sits behind its own pointer, so views of it stay valid when the list grows or
        // the document is moved.
        doc.owned.push_back(std::make_unique<std::string>(std::move(buffer)));
        buffer.clear();
        split = false;
        return *doc.owned.back();
    }

    // A new token ends right after itself, which is final for scalars; close() moves the end of a
    // container past its contents. For [1,[2]] the tokens are 0 to 3, and both arrays end at 4.
    std::uint32_t place(Kind kind) {
        const auto at = static_cast<std::uint32_t>(doc.tokens.size());
        Token& t = doc.tokens.emplace_back();
        t.kind = kind;
        t.end = at + 1;
        // The parent must be an object: array items would otherwise pick up the last key seen.
        if (!stack_.empty() && doc.tokens[stack_.back()].kind == Kind::object) t.key = key_ready_;
        return at;
    }

    bool close(std::size_t n) {
        Token& t = doc.tokens[stack_.back()];
        t.end = static_cast<std::uint32_t>(doc.tokens.size());
        // Counts direct children, not tokens: the outer array of [1,[2]] has count 2 although
        // three tokens follow it.
        t.count = static_cast<std::uint32_t>(n);
        stack_.pop_back();
        return true;
    }

    std::string_view body_;
    std::vector<std::uint32_t> stack_;  // the open containers
    std::string_view key_ready_;
    std::string key_, text_, number_;
    bool key_split_ = false, text_split_ = false;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string at_position(std::string_view body, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < body.size(); ++i) {
        if (body[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return fmt::format(" at line {} column {}", line, column);
}

// The nesting a held value opens below its own level.
int nesting(const Node& n) {
    // A scalar gives 0, [] gives 1 and [[1]] gives 2.
    if (!n.is_container()) return 0;
    int deepest = 0;
    for (Node c = n.first(); c.before(n); c = c.next()) deepest = std::max(deepest, nesting(c));
    return deepest + 1;
}

// Copies the whole subtree, strings included, so the result no longer depends on the parsed text.
bj::value to_value(const Node& n) {
    switch (n.kind()) {
        case Kind::null: return nullptr;
        case Kind::boolean: return n.b();
        case Kind::int64: return n.i();
        case Kind::uint64: return n.u();
        case Kind::float64: return n.d();
        case Kind::string: return bj::value(bj::string_view(n.s().data(), n.s().size()));
        case Kind::array: {
            bj::array a;
            a.reserve(n.size());
            for (Node c = n.first(); c.before(n); c = c.next()) a.push_back(to_value(c));
            return a;
        }
        case Kind::object: {
            bj::object o;
            for (Node c = n.first(); c.before(n); c = c.next()) {
                // Assigning through the key makes the last duplicate win: {"a":1,"a":2} becomes
                // {"a":2}.
                o[bj::string_view(c.key().data(), c.key().size())] = to_value(c);
            }
            return o;
        }
    }
    return nullptr;
}

}  // namespace

Result<Document> parse(std::string_view body) {
    bj::parse_options opts;
    opts.max_depth = 4096;  // the records' own limit applies to what they decode, not to skipped values
    bj::basic_parser<Builder> p(opts, body);
    bj::error_code ec;
    // Passing false says that no more text follows, so a value cut off at the end is an error. The
    // result is the number of bytes consumed.
    const std::size_t used = p.write_some(false, body.data(), body.size(), ec);
    if (ec) {
        // Find where it stopped: after a comma, a closing bracket is the trailing-comma fault.
        std::size_t at = std::min(used, body.size());
        if (at < body.size() && (body[at] == ']' || body[at] == '}')) {
            // In "[1, ]" a stop at the bracket, index 4, steps back over the blank to 3 and finds
            // the comma at index 2. The reported position is still that of the bracket.
            std::size_t back = at;
            while (back > 0 && is_blank(body[back - 1])) --back;
            if (back > 0 && body[back - 1] == ',') return err("trailing comma" + at_position(body, at));
        }
        if (ec == bj::error::incomplete || at >= body.size())
            return err("EOF while parsing a value" + at_position(body, at));
        if (ec == bj::error::extra_data) return err("trailing characters" + at_position(body, at));
        if (ec == bj::error::too_deep) return err("recursion limit exceeded" + at_position(body, at));
        return err(ec.message() + at_position(body, at));
    }
    // The parser may stop right after the value; blanks may follow it, and anything else is
    // reported where it stands.
    for (std::size_t i = used; i < body.size(); ++i) {
        if (!is_blank(body[i])) return err("trailing characters" + at_position(body, i));
    }
    if (p.handler().doc.tokens.empty()) return err(std::string("EOF while parsing a value"));
    return std::move(p.handler().doc);
}

// Names the value as found for error sentences. Scalars show their content, as in boolean `true`,
// while containers give just their kind.
std::string describe(const Node& n) {
    switch (n.kind()) {
        case Kind::null: return "null";
        case Kind::boolean: return n.b() ? "boolean `true`" : "boolean `false`";
        case Kind::int64: return fmt::format("integer `{}`", n.i());
        case Kind::uint64: return fmt::format("integer `{}`", n.u());
        case Kind::float64: return fmt::format("floating point `{}`", decode::describe_float(n.d()));
        case Kind::string: return decode::describe(bj::value(bj::string_view(n.s().data(), n.s().size())));
        case Kind::array: return "sequence";
        case Kind::object: return "map";
    }
    return "value";
}

std::string invalid_type(const Node& n, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(n), expected);
}

namespace detail {

Err depth_error(int depth) {
    // A depth equal to the limit still passes.
    if (depth > kMaxDepth) return std::string("recursion limit exceeded");
    return std::nullopt;
}
std::string invalid_length(std::size_t n, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

}  // namespace detail

// Null empties the output and counts as success. A value of another kind is an error and leaves
// the output as it was.
Err take_text(const Node& n, std::optional<std::string>& out) {
    if (n.is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (n.kind() != Kind::string) return invalid_type(n, decode::kString);
    out = std::string(n.s());
    return std::nullopt;
}

// With no optional to empty, null is refused here like any other wrong type.
Err take_text(const Node& n, std::string& out) {
    if (n.kind() != Kind::string) return invalid_type(n, decode::kString);
    out = std::string(n.s());
    return std::nullopt;
}

Err take_number(const Node& n, std::optional<double>& out) {
    switch (n.kind()) {
        case Kind::null: out.reset(); return std::nullopt;
        // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
        case Kind::int64: out = static_cast<double>(n.i()); return std::nullopt;
        case Kind::uint64: out = static_cast<double>(n.u()); return std::nullopt;
        case Kind::float64: out = n.d(); return std::nullopt;
        default: return invalid_type(n, decode::kF64);
    }
}

Err take_integer(const Node& n, std::int64_t& out) {
    switch (n.kind()) {
        case Kind::int64: out = n.i(); return std::nullopt;
        // The parser uses the unsigned kind for numbers above the signed 64-bit maximum, so the
        // type is right but the value is out of range.
        case Kind::uint64:
            return fmt::format("invalid value: {}, expected {}", describe(n), decode::kI64);
        case Kind::float64:
            // A positive whole number beyond 64 bits is a bad value too, while 5.0, 1e3 and hugely
            // negative numbers are reported as a wrong type.
            if (n.integral_text() && n.d() > 0)
                return fmt::format("invalid value: {}, expected {}", describe(n), decode::kI64);
            return invalid_type(n, decode::kI64);
        default: return invalid_type(n, decode::kI64);
    }
}

Err take_integer(const Node& n, std::optional<std::int64_t>& out) {
    if (n.is_null()) {
        out.reset();
        return std::nullopt;
    }
    // Reading into a local first leaves the output unchanged on failure.
    std::int64_t v = 0;
    if (auto e = take_integer(n, v)) return e;
    out = v;
    return std::nullopt;
}

Err take_bool(const Node& n, std::optional<bool>& out) {
    if (n.is_null()) {
        out.reset();
        return std::nullopt;
    }
    // Numbers and strings are not converted: 1 and "true" are both errors.
    if (n.kind() != Kind::boolean) return invalid_type(n, decode::kBoolean);
    out = n.b();
    return std::nullopt;
}

Err take_value(const Node& n, std::optional<bj::value>& out, int depth) {
    if (n.is_null()) {
        out.reset();
        return std::nullopt;
    }
    // The node's own level is counted in both depth and nesting, hence the minus one: [[1]] at
    // depth 3 reaches 3 + 2 - 1 = 4. The check comes before the copy, so a value that is too deep
    // is never built.
    if (n.is_container() && depth + nesting(n) - 1 > kMaxDepth) return std::string("recursion limit exceeded");
    out = to_value(n);
    return std::nullopt;
}

}  // namespace vx::strict
