#include "base/strict_json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <fmt/format.h>

#include "base/decode.hpp"

namespace vx::strict {
namespace {

namespace bj = boost::json;

class Builder {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    Node root;
    bool have_root = false;

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_object_begin(bj::error_code&) {
        Node& n = place(Node{});
        n.kind = Node::Kind::object;
        stack_.push_back(&n);
        return true;
    }
    bool on_object_end(std::size_t, bj::error_code&) {
        stack_.pop_back();
        return true;
    }
    bool on_array_begin(bj::error_code&) {
        Node& n = place(Node{});
        n.kind = Node::Kind::array;
        stack_.push_back(&n);
        return true;
    }
    bool on_array_end(std::size_t, bj::error_code&) {
        stack_.pop_back();
        return true;
    }
    bool on_key_part(std::string_view s, std::size_t, bj::error_code&) {
        key_.append(s);
        return true;
    }
    bool on_key(std::string_view s, std::size_t, bj::error_code&) {
        key_.append(s);
        return true;
    }
    bool on_string_part(std::string_view s, std::size_t, bj::error_code&) {
        text_.append(s);
        return true;
    }
    bool on_string(std::string_view s, std::size_t, bj::error_code&) {
        text_.append(s);
        Node n;
        n.kind = Node::Kind::string;
        n.s = std::move(text_);
        text_.clear();
        place(std::move(n));
        return true;
    }
    bool on_number_part(std::string_view s, bj::error_code&) {
        number_.append(s);
        return true;
    }
    bool on_int64(std::int64_t v, std::string_view s, bj::error_code&) {
        Node n;
        n.kind = Node::Kind::int64;
        n.i = v;
        n.integral_text = true;
        number_.clear();
        (void)s;
        place(std::move(n));
        return true;
    }
    bool on_uint64(std::uint64_t v, std::string_view s, bj::error_code&) {
        Node n;
        n.kind = Node::Kind::uint64;
        n.u = v;
        n.integral_text = true;
        number_.clear();
        (void)s;
        place(std::move(n));
        return true;
    }
    bool on_double(double v, std::string_view s, bj::error_code&) {
        number_.append(s);
        Node n;
        n.kind = Node::Kind::float64;
        n.d = v;
        n.integral_text = number_.find_first_of(".eE") == std::string::npos;
        number_.clear();
        place(std::move(n));
        return true;
    }
    bool on_bool(bool v, bj::error_code&) {
        Node n;
        n.kind = Node::Kind::boolean;
        n.b = v;
        place(std::move(n));
        return true;
    }
    bool on_null(bj::error_code&) {
        place(Node{});
        return true;
    }
    bool on_comment_part(std::string_view, bj::error_code&) { return true; }
    bool on_comment(std::string_view, bj::error_code&) { return true; }

private:
    Node& place(Node n) {
        if (stack_.empty()) {
            root = std::move(n);
            have_root = true;
            return root;
        }
        Node& top = *stack_.back();
        if (top.kind == Node::Kind::array) {
            top.items.push_back(std::move(n));
            return top.items.back();
        }
        top.members.emplace_back(std::move(key_), std::move(n));
        key_.clear();
        return top.members.back().second;
    }

    // Each open container lives in its parent's list, which does not grow while the child is open.
    std::vector<Node*> stack_;
    std::string key_, text_, number_;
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
    if (!n.is_container()) return 0;
    int deepest = 0;
    for (const auto& i : n.items) deepest = std::max(deepest, nesting(i));
    for (const auto& [k, v] : n.members) deepest = std::max(deepest, nesting(v));
    return deepest + 1;
}

bj::value to_value(const Node& n) {
    switch (n.kind) {
        case Node::Kind::null: return nullptr;
        case Node::Kind::boolean: return n.b;
        case Node::Kind::int64: return n.i;
        case Node::Kind::uint64: return n.u;
        case Node::Kind::float64: return n.d;
        case Node::Kind::string: return bj::value(n.s);
        case Node::Kind::array: {
            bj::array a;
            a.reserve(n.items.size());
            for (const auto& i : n.items) a.push_back(to_value(i));
            return a;
        }
        case Node::Kind::object: {
            bj::object o;
            for (const auto& [k, v] : n.members) o[k] = to_value(v);
            return o;
        }
    }
    return nullptr;
}

}  // namespace

Result<Node> parse(std::string_view body) {
    bj::parse_options opts;
    opts.max_depth = 4096;  // the records' own limit applies to what they decode, not to skipped values
    bj::basic_parser<Builder> p(opts);
    bj::error_code ec;
    const std::size_t used = p.write_some(false, body.data(), body.size(), ec);
    if (ec) {
        // Find where it stopped: after a comma, a closing bracket is the trailing-comma fault.
        std::size_t at = std::min(used, body.size());
        if (at < body.size() && (body[at] == ']' || body[at] == '}')) {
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
    for (std::size_t i = used; i < body.size(); ++i) {
        if (!is_blank(body[i])) return err("trailing characters" + at_position(body, i));
    }
    if (!p.handler().have_root) return err(std::string("EOF while parsing a value"));
    return std::move(p.handler().root);
}

std::string describe(const Node& n) {
    switch (n.kind) {
        case Node::Kind::null: return "null";
        case Node::Kind::boolean: return n.b ? "boolean `true`" : "boolean `false`";
        case Node::Kind::int64: return fmt::format("integer `{}`", n.i);
        case Node::Kind::uint64: return fmt::format("integer `{}`", n.u);
        case Node::Kind::float64: return fmt::format("floating point `{}`", decode::describe_float(n.d));
        case Node::Kind::string: return decode::describe(bj::value(n.s));
        case Node::Kind::array: return "sequence";
        case Node::Kind::object: return "map";
    }
    return "value";
}

std::string invalid_type(const Node& n, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(n), expected);
}

namespace detail {

Err depth_error(int depth) {
    if (depth > kMaxDepth) return std::string("recursion limit exceeded");
    return std::nullopt;
}
std::string invalid_length(std::size_t n, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

}  // namespace detail

Err take_text(const Node& n, std::optional<std::string>& out) {
    if (n.is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (n.kind != Node::Kind::string) return invalid_type(n, decode::kString);
    out = n.s;
    return std::nullopt;
}

Err take_text(const Node& n, std::string& out) {
    if (n.kind != Node::Kind::string) return invalid_type(n, decode::kString);
    out = n.s;
    return std::nullopt;
}

Err take_number(const Node& n, std::optional<double>& out) {
    switch (n.kind) {
        case Node::Kind::null: out.reset(); return std::nullopt;
        case Node::Kind::int64: out = static_cast<double>(n.i); return std::nullopt;
        case Node::Kind::uint64: out = static_cast<double>(n.u); return std::nullopt;
        case Node::Kind::float64: out = n.d; return std::nullopt;
        default: return invalid_type(n, decode::kF64);
    }
}

Err take_integer(const Node& n, std::int64_t& out) {
    switch (n.kind) {
        case Node::Kind::int64: out = n.i; return std::nullopt;
        case Node::Kind::uint64:
            return fmt::format("invalid value: {}, expected {}", describe(n), decode::kI64);
        case Node::Kind::float64:
            if (n.integral_text && n.d > 0)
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
    if (n.kind != Node::Kind::boolean) return invalid_type(n, decode::kBoolean);
    out = n.b;
    return std::nullopt;
}

Err take_value(const Node& n, std::optional<bj::value>& out, int depth) {
    if (n.is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (n.is_container() && depth + nesting(n) - 1 > kMaxDepth) return std::string("recursion limit exceeded");
    out = to_value(n);
    return std::nullopt;
}

}  // namespace vx::strict
