// A handler for Boost.JSON's event parser that accepts every event and keeps nothing: walkers of
// JSON text derive from it and hide only the events they look at.
#pragma once
#include <boost/json/basic_parser.hpp>

#include <cstddef>
#include <cstdint>

namespace vx::json {

// Answers true to each parse event, which tells the parser to go on, so a text runs to its end or
// to its first syntax error. The methods are not virtual: a walker hides one by giving its own the
// same name, and the parser must be instantiated with the derived type, or it calls the ones here.
struct IgnoringHandler {
    // The largest size_t, so that the parser's own size limits never stop a text.
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    using ec_t = boost::json::error_code;
    using sv = boost::json::string_view;

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_array_begin(ec_t&) { return true; }
    bool on_array_end(std::size_t, ec_t&) { return true; }
    bool on_object_begin(ec_t&) { return true; }
    bool on_object_end(std::size_t, ec_t&) { return true; }
    // Long or escaped text may come in pieces, the last through on_string; a walker that needs the
    // whole must gather both.
    bool on_string_part(sv, std::size_t, ec_t&) { return true; }
    bool on_string(sv, std::size_t, ec_t&) { return true; }
    bool on_key_part(sv, std::size_t, ec_t&) { return true; }
    bool on_key(sv, std::size_t, ec_t&) { return true; }
    bool on_number_part(sv, ec_t&) { return true; }
    bool on_int64(std::int64_t, sv, ec_t&) { return true; }
    bool on_uint64(std::uint64_t, sv, ec_t&) { return true; }
    bool on_double(double, sv, ec_t&) { return true; }
    bool on_bool(bool, ec_t&) { return true; }
    bool on_null(ec_t&) { return true; }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }
};

}  // namespace vx::json
