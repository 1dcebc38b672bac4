/*
 * Scans a JSON text with Boost.JSON's event parser and notes the keys of the outermost object
 * without building a value. KeyCollector follows the nesting depth through the begin and end
 * events. top_level_keys runs it over the whole text and returns its list.
 */
#include "core/json_keys.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cstdint>

#include <fmt/format.h>

#include "base/json_events.hpp"

namespace vx::core {
namespace {

struct KeyCollector : json::IgnoringHandler {
    int depth = 0;
    bool root_is_object = false;
    std::string partial;
    std::vector<std::string> keys;

    bool on_array_begin(ec_t&) { return ++depth, true; }
    bool on_array_end(std::size_t, ec_t&) { return --depth, true; }
    bool on_object_begin(ec_t&) {
        if (depth == 0) root_is_object = true;
        return ++depth, true;
    }
    bool on_object_end(std::size_t, ec_t&) { return --depth, true; }
    bool on_key_part(sv s, std::size_t, ec_t&) {
        if (depth == 1) partial.append(s.data(), s.size());
        return true;
    }
    // A key may arrive in pieces, the last one here. {"a":{"b":1},"a":2} yields a, a; b comes at
    // depth 2.
    bool on_key(sv s, std::size_t, ec_t&) {
        if (depth == 1 && root_is_object) {
            partial.append(s.data(), s.size());
            keys.push_back(std::move(partial));
        }
        partial.clear();
        return true;
    }
};

}  // namespace

Result<std::vector<std::string>> top_level_keys(std::string_view text) {
    boost::json::basic_parser<KeyCollector> p(boost::json::parse_options{});
    boost::json::error_code ec;
    const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    // write_some stops after one complete value without an error, so leftover text, as in "{} x",
    // is turned into one here.
    if (!ec && n < text.size()) ec = boost::json::error::extra_data;
    if (ec) return err(fmt::format("{} at offset {}", ec.message(), n));
    return std::move(p.handler().keys);
}

}  // namespace vx::core
