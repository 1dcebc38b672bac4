// Strict decoding of outside services' JSON replies into plain records: one JSON value in strict
// RFC 8259 form (only white space after it), keys matched exactly, unknown keys skipped with their
// values, a key given twice refused, `null` leaving an optional field absent, a record also read
// from an array of its values in field order, and decoded values nested at most 127 levels.
// Failures carry the messages of base/decode.hpp ("invalid type: string \"x\", expected f64",
// "duplicate field `flights`", "missing field `response`", "invalid length 0, expected ...",
// "trailing characters", "recursion limit exceeded").
//
// A reply is decoded in two steps: the parser lays the body out as a flat run of tokens that keeps
// every member of an object in order, repeats included (Boost.JSON's value keeps only the last),
// with texts pointing into the body wherever they hold no escape, then the record's shape walks
// the tokens. No value tree is built and no text copied until a record takes it.
#pragma once
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace vx::strict {

inline constexpr int kMaxDepth = 127;

enum class Kind : std::uint8_t { null, boolean, int64, uint64, float64, string, array, object };

// One value of the run: a scalar, or a container followed by its contents up to `end`.
struct Token {
    Kind kind = Kind::null;
    bool integral_text = false;  // a number written without fraction or exponent
    bool b = false;
    std::uint32_t end = 0;    // index one past the value's last token
    std::uint32_t count = 0;  // a container's members or items
    std::string_view key;     // the member's key, inside an object
    union {
        std::int64_t i;
        std::uint64_t u;
        double d;
    } num{0};
    std::string_view s;
};

// A value of a parsed body; cheap to copy, valid while its Document lives.
class Node {
public:
    Node(const Token* base, std::uint32_t at) : base_(base), at_(at) {}
    using Kind = strict::Kind;

    Kind kind() const { return t().kind; }
    bool is_null() const { return t().kind == Kind::null; }
    bool is_container() const { return t().kind == Kind::array || t().kind == Kind::object; }
    bool integral_text() const { return t().integral_text; }
    bool b() const { return t().b; }
    std::int64_t i() const { return t().num.i; }
    std::uint64_t u() const { return t().num.u; }
    double d() const { return t().num.d; }
    std::string_view s() const { return t().s; }
    std::string_view key() const { return t().key; }
    std::size_t size() const { return t().count; }  // members or items

    // Children in order: first(), then next() until done().
    Node first() const { return {base_, at_ + 1}; }
    Node next() const { return {base_, t().end}; }
    bool before(const Node& parent) const { return at_ < parent.t().end; }

private:
    const Token& t() const { return base_[at_]; }
    const Token* base_;
    std::uint32_t at_;
};

// A parsed body: the tokens and the texts that had to be unescaped.
struct Document {
    std::vector<Token> tokens;
    std::vector<std::unique_ptr<std::string>> owned;
    Node root() const { return {tokens.data(), 0}; }
};

// One JSON value with only white space after it; errors read "trailing characters",
// "trailing comma", "EOF while parsing a value" or the parser's own words, with the line and
// column of the fault. The document's texts may point into `body`, which must outlive it.
Result<Document> parse(std::string_view body);

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Node& n);
std::string invalid_type(const Node& n, std::string_view expected);

using Err = std::optional<std::string>;

// Field readers: each returns the failure's message or nothing. `Opt` forms leave the value
// absent for `null`; the others refuse `null`.
Err take_text(const Node& n, std::optional<std::string>& out);
Err take_text(const Node& n, std::string& out);
Err take_number(const Node& n, std::optional<double>& out);
Err take_integer(const Node& n, std::optional<std::int64_t>& out);
Err take_integer(const Node& n, std::int64_t& out);
Err take_bool(const Node& n, std::optional<bool>& out);
// Any value other than null, held whole; `depth` is the level the value itself opens.
Err take_value(const Node& n, std::optional<boost::json::value>& out, int depth);

template <class R>
struct Field {
    std::string_view key;
    // Reads the member's value into the record; depth is the level a container value opens.
    std::function<Err(R&, const Node&, int)> take;
    bool required = false;
};

template <class R>
struct RecordShape {
    std::string_view name;        // "struct FaResponse"
    std::string_view array_name;  // "struct AxAircraft with 10 elements"; empty: same as name
    std::vector<Field<R>> fields;
    // An array form must hold at least this many elements (the required leading fields).
    std::size_t array_min = 0;
};

namespace detail {
Err depth_error(int depth);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);
}  // namespace detail

// A record from an object (or an array of its values in field order) at nesting level `depth`.
template <class R>
Err decode_record(const Node& n, const RecordShape<R>& shape, R& out, int depth) {
    const std::size_t nf = shape.fields.size();
    if (n.kind() == Kind::object) {
        if (auto e = detail::depth_error(depth)) return e;
        std::array<bool, 32> small{};
        std::unique_ptr<bool[]> large;
        if (nf > small.size()) large = std::make_unique<bool[]>(nf);
        bool* const seen = large ? large.get() : small.data();
        std::size_t hint = 0;  // members mostly come in field order: try the one after the last first
        for (Node value = n.first(); value.before(n); value = value.next()) {
            const std::string_view key = value.key();
            std::size_t at = nf;
            if (hint < nf && shape.fields[hint].key == key) {
                at = hint;
            } else {
                for (std::size_t f = 0; f < nf; ++f) {
                    if (shape.fields[f].key == key) {
                        at = f;
                        break;
                    }
                }
            }
            if (at == nf) continue;  // unknown: skipped, whatever it holds
            hint = at + 1;
            if (seen[at]) return detail::duplicate_field(key);
            seen[at] = true;
            if (auto e = shape.fields[at].take(out, value, depth + 1)) return e;
        }
        for (std::size_t f = 0; f < nf; ++f) {
            if (!seen[f] && shape.fields[f].required) return detail::missing_field(shape.fields[f].key);
        }
        return std::nullopt;
    }
    if (n.kind() == Kind::array) {
        if (auto e = detail::depth_error(depth)) return e;
        const std::string_view expected = shape.array_name.empty() ? shape.name : shape.array_name;
        if (n.size() < shape.array_min) return detail::invalid_length(n.size(), expected);
        if (n.size() > nf) return std::string("trailing characters");
        std::size_t f = 0;
        for (Node item = n.first(); item.before(n); item = item.next(), ++f) {
            if (auto e = shape.fields[f].take(out, item, depth + 1)) return e;
        }
        return std::nullopt;
    }
    return invalid_type(n, shape.name);
}

// A list whose every element is a record; `null` or any other value fails.
template <class R>
Err decode_list(const Node& n, const RecordShape<R>& shape, std::vector<R>& out, int depth) {
    if (n.kind() != Kind::array) return invalid_type(n, "a sequence");
    if (auto e = detail::depth_error(depth)) return e;
    out.clear();
    out.reserve(n.size());
    for (Node item = n.first(); item.before(n); item = item.next()) {
        // Decoded in place: on a failure the caller drops the whole reply.
        if (auto e = decode_record(item, shape, out.emplace_back(), depth + 1)) return e;
    }
    return std::nullopt;
}

// Field builders by member pointer, for the shapes of the services' records.
template <class R>
Field<R> text(std::string_view key, std::optional<std::string> R::*m) {
    return {key, [m](R& r, const Node& n, int) { return take_text(n, r.*m); }};
}
template <class R>
Field<R> number(std::string_view key, std::optional<double> R::*m) {
    return {key, [m](R& r, const Node& n, int) { return take_number(n, r.*m); }};
}
template <class R>
Field<R> any(std::string_view key, std::optional<boost::json::value> R::*m) {
    return {key, [m](R& r, const Node& n, int depth) { return take_value(n, r.*m, depth); }};
}
// A nested record that `null` leaves absent.
template <class R, class S>
Field<R> nested(std::string_view key, std::optional<S> R::*m, const RecordShape<S>& shape) {
    return {key, [m, &shape](R& r, const Node& n, int depth) -> Err {
                if (n.is_null()) {
                    (r.*m).reset();
                    return std::nullopt;
                }
                S s{};
                if (auto e = decode_record(n, shape, s, depth)) return e;
                r.*m = std::move(s);
                return std::nullopt;
            }};
}
// A nested record that must be there and hold a record.
template <class R, class S>
Field<R> required(std::string_view key, S R::*m, const RecordShape<S>& shape) {
    return {key, [m, &shape](R& r, const Node& n, int depth) { return decode_record(n, shape, r.*m, depth); }, true};
}
template <class R, class S>
Field<R> list(std::string_view key, std::vector<S> R::*m, const RecordShape<S>& shape) {
    return {key, [m, &shape](R& r, const Node& n, int depth) { return decode_list(n, shape, r.*m, depth); }};
}

// A whole body as a record.
template <class R>
Result<R> decode_body(std::string_view body, const RecordShape<R>& shape) {
    auto doc = parse(body);
    if (!doc) return err(doc.error());
    R out{};
    if (auto e = decode_record(doc->root(), shape, out, 1)) return err(*e);
    return out;
}

}  // namespace vx::strict
