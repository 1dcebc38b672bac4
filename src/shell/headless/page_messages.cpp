/*
 * Writes the reply to a call and finds a call's id in raw JSON text. The scanner returns the id as
 * JSON text, so it can go straight into a reply even when the call itself could not be decoded. It
 * makes one forward pass, tracking only the nesting depth and whether a key may come next.
 */
#include "shell/headless/page_messages.hpp"

#include "base/json.hpp"

namespace vx::shell {

// The id and a successful result go in unescaped, so both must already be valid JSON; only the
// error sentence is quoted here. Id 7 with an empty result gives
// {"type":"reply","id":7,"ok":true,"value":null}.
std::string reply_text(const std::string& id_json, const Reply& r) {
    std::string out = R"({"type":"reply","id":)" + id_json;
    if (r.ok) {
        out += R"(,"ok":true,"value":)";
        out += r.text.empty() ? "null" : r.text;
    } else {
        out += R"(,"ok":false,"error":)";
        json::append_string(out, r.text);
    }
    out += '}';
    return out;
}

std::optional<std::string> top_level_id(std::string_view s) {
    auto skip_ws = [&](std::size_t i) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
        return i;
    };
    auto string_end = [&](std::size_t i) {  // i at the opening quote; the index of the closing one
        for (++i; i < s.size(); ++i) {
            // Skips the escaped character, so that \" does not end the string.
            if (s[i] == '\\') {
                ++i;
            } else if (s[i] == '"') {
                return i;
            }
        }
        return std::string_view::npos;
    };
    if (const std::size_t first = skip_ws(0); first >= s.size() || s[first] != '{') return std::nullopt;
    std::size_t depth = 0;
    // True only where a key of the outermost object may start. In {"a":{"id":1},"id":7} the inner
    // id sits at depth 2 and is passed over, so the result is 7.
    bool expect_key = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            const std::size_t end = string_end(i);
            if (end == std::string_view::npos) return std::nullopt;
            const bool is_key = depth == 1 && expect_key;
            const std::string_view text = s.substr(i, end - i + 1);
            // Jumping past the whole string keeps braces and commas inside it from being counted.
            i = end;
            if (!is_key) continue;
            expect_key = false;
            std::size_t j = skip_ws(end + 1);
            if (j >= s.size() || s[j] != ':') return std::nullopt;
            if (text != "\"id\"") continue;
            j = skip_ws(j + 1);
            std::size_t value_end = j;
            if (j < s.size() && s[j] == '"') {
                value_end = string_end(j);
                if (value_end == std::string_view::npos) return std::nullopt;
                ++value_end;
            } else {
                while (value_end < s.size() && std::string_view("-+.0123456789eE").find(s[value_end]) != std::string_view::npos) {
                    ++value_end;
                }
            }
            // Only this slice is parsed, so damage after the id does no harm.
            auto value = json::parse(s.substr(j, value_end - j));
            if (!value || !(value->is_number() || value->is_string())) return std::nullopt;
            return json::to_text(*value);
        }
        if (c == '{' || c == '[') {
            ++depth;
            expect_key = depth == 1 && c == '{';
        } else if (c == '}' || c == ']') {
            if (depth == 0) return std::nullopt;
            --depth;
        } else if (c == ',' && depth == 1) {
            expect_key = true;
        }
    }
    return std::nullopt;
}

}  // namespace vx::shell
