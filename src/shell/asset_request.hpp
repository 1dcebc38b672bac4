// Answers the web view's requests on the application scheme from the embedded asset table.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/asset_table.hpp"

namespace vx::shell {

struct AssetAnswer {
    std::string key;   // the asset that answered ("/index.html")
    std::string mime;  // "text/html", "text/javascript", ...
    std::string bytes;
};

// path: the request's path (without query), as the web view sent it, still percent-encoded.
// Fails only when not even the main page is in the table.
Result<AssetAnswer> answer_asset_request(std::string_view path);
// The same rules over another table (tests).
Result<AssetAnswer> answer_asset_request(std::string_view path, std::span<const AssetRecord> table);

// The MIME type of an asset by its name: "text/html", "text/javascript", "text/css",
// "application/json", "audio/mpeg", ...; "application/octet-stream" when unknown.
std::string_view mime_for_key(std::string_view key);

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vx::shell
