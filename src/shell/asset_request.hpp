// Answers the web view's requests on the application scheme from the embedded asset table.
#pragma once
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vx::shell {

struct AssetAnswer {
    std::string key;   // the asset that answered ("/index.html")
    std::string mime;  // "text/html", "text/javascript", ...
    std::string bytes;
};

// path: the request's path (without query), as the web view sent it, still percent-encoded.
// Fails only when not even the main page is in the table.
Result<AssetAnswer> answer_asset_request(std::string_view path);

}  // namespace vx::shell
