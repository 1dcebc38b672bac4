// The texts of the headless page's socket that the shell reads and writes without Beast: a reply
// to a call, and the id of a call found without decoding it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace vx::shell {

// {"type":"reply","id":<id_json>,"ok":true,"value":...} or {..."ok":false,"error":"..."}.
std::string reply_text(const std::string& id_json, const Reply& r);

// The text of the top-level "id" member of a call, found without building the document, so that a
// call too deep or too broken to decode can still be answered. None when there is no such member.
std::optional<std::string> top_level_id(std::string_view s);

}  // namespace vx::shell
