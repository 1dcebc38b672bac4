// What the page asks of the weather grid.
#pragma once
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.hpp"

namespace vx::weather {

struct GridRequest {
    static constexpr std::string_view record_name = "GridRequest";

    std::vector<std::string> variables;
    std::optional<std::string> model;     // none: the grid builder's default
    std::optional<std::string> provider;  // none: the automatic provider order
    bool force_refresh = false;
};

// An object {"variables": [text], "model"?: text|null, "provider"?: text|null,
// "forceRefresh"?: boolean} (other members ignored), or an array of 1 to 4 elements in that
// order whose missing trailing elements take the defaults. An empty string is a value.
Result<GridRequest> decode_record(const boost::json::value& v, std::type_identity<GridRequest>);

}  // namespace vx::weather
