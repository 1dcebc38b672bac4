// Settings files reject a top-level key given twice, which a generic JSON value cannot show
// (its objects keep the later value). This scans the text for the top-level object's keys.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vx::core {

// The keys of the top-level object in their order, repeats included; empty when the text holds
// another kind of value. Fails when the text is not one JSON value.
Result<std::vector<std::string>> top_level_keys(std::string_view text);

}  // namespace vx::core
