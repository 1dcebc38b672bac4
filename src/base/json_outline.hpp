// The outline of a JSON text, read without building it: where an object's members and an array's
// items begin and end. One pass that follows only strings and the nesting of brackets, for large
// texts that are handed on in pieces (a recorded frame cut to what the page keeps). The outline
// checks no more than that; `is_json` says whether a text (for example the pieces put back
// together) is one strict JSON value, again without building it.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace vx::json {

// [begin, end) of a value in the text it was read from.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
};

struct OutlineMember {
    std::string_view key;  // between the quotes, escapes as written
    Span value;
};

// The members of the object that starts at `at` (after white space), in text order; nothing when
// the text there is not an object of that outline, or a key is given twice (as written).
std::optional<std::vector<OutlineMember>> outline_object(std::string_view text, std::size_t at = 0);
// The items of the array that starts at `at` (after white space).
std::optional<std::vector<Span>> outline_array(std::string_view text, std::size_t at = 0);

// The member of that key, as written; nothing when absent.
const OutlineMember* find_member(const std::vector<OutlineMember>& members, std::string_view key);

// The text is exactly one JSON value (white space around it allowed), no deeper than max_depth.
bool is_json(std::string_view text, std::size_t max_depth = 32);

}  // namespace vx::json
