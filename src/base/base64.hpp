// Strict Base64 (standard alphabet, "=" padding required, canonical trailing bits). Exports and
// other page-supplied binary content come through it, so every malformed input is refused with
// a message that names what is wrong and where, and nothing half-decoded is handed back.
#pragma once
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vx::base64 {

// The decoded bytes, or one of: "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {i}.", "Invalid padding". Bytes are given as decimal values.
Result<std::string> decode(std::string_view text);

std::string encode(std::string_view bytes);

}  // namespace vx::base64
