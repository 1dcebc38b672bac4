// How a call's arguments are read: the argument kinds, each decoding one JSON value, and take_arg,
// which finds a key in the call's payload and gives its value or the fixed error texts. The
// command registry and the shell's built-in commands both read their arguments through these.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/decode.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"

namespace vx::shell {

namespace bj = boost::json;

// ---- argument kinds -------------------------------------------------------------------------

struct Text {
    using type = std::string;
    static Result<type> decode(const bj::value& v) { return decode::string(v); }
};
struct Bool {
    using type = bool;
    static Result<type> decode(const bj::value& v) { return decode::boolean(v); }
};
struct Number {
    using type = double;
    static Result<type> decode(const bj::value& v) { return decode::f64(v); }
};
struct Int {
    using type = std::int64_t;
    static Result<type> decode(const bj::value& v) { return decode::i64(v); }
};
struct UInt {
    using type = std::uint64_t;
    static Result<type> decode(const bj::value& v) { return decode::u64(v); }
};
struct UInt32 {
    using type = std::uint32_t;
    static Result<type> decode(const bj::value& v) { return decode::u32(v); }
};
struct Size {
    using type = std::uint64_t;
    static Result<type> decode(const bj::value& v) { return decode::usize(v); }
};
struct TextList {
    using type = std::vector<std::string>;
    static Result<type> decode(const bj::value& v) { return decode::string_list(v); }
};
// Any JSON value, null included; only a missing key fails.
struct Any {
    using type = bj::value;
    static Result<type> decode(const bj::value& v) { return v; }
};
// A record decoded by its own rules: the record's header declares
//   Result<R> decode_record(const boost::json::value&, std::type_identity<R>);
template <class R>
struct Record {
    using record = R;
    using type = R;
    static Result<type> decode(const bj::value& v) { return decode_record(v, std::type_identity<R>{}); }
};
// Missing key or null: none. Anything else is decoded as K.
template <class K>
struct Opt {
    using inner = K;
    using type = std::optional<typename K::type>;
};

template <class K>
struct is_optional_kind : std::false_type {};
template <class K>
struct is_optional_kind<Opt<K>> : std::true_type {};

// ---- argument protocol ----------------------------------------------------------------------

std::string args_error(std::string_view key, std::string_view command, std::string_view cause);
std::string missing_key_cause(std::string_view command, std::string_view key);
std::string bytes_payload_cause(std::string_view command, std::string_view key);

// Looks up the key in an object payload; nullptr when the payload is not an object or lacks it.
const bj::value* find_arg(const bj::value& payload, std::string_view key);

template <class K>
Result<typename K::type> take_arg(const shell::Payload& payload, std::string_view command,
                                  std::string_view key) {
    if (std::holds_alternative<shell::Bytes>(payload)) {
        return err(args_error(key, command, bytes_payload_cause(command, key)));
    }
    const bj::value* v = find_arg(std::get<bj::value>(payload), key);
    if constexpr (is_optional_kind<K>::value) {
        if (!v || v->is_null()) return typename K::type{};
        auto r = K::inner::decode(*v);
        if (!r) return err(args_error(key, command, r.error()));
        return typename K::type{std::move(*r)};
    } else {
        if (!v) return err(args_error(key, command, missing_key_cause(command, key)));
        auto r = K::decode(*v);
        if (!r) return err(args_error(key, command, r.error()));
        return std::move(*r);
    }
}

}  // namespace vx::shell
