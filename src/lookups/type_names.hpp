// Article titles for an aircraft's model, for a representative photo when the airframe has none
// of its own: a table of helicopter and light-aircraft designators, and rules on the registry's
// manufacturer and type texts. And the filter that tells a photograph from logos, drawings and
// maps by its file name and size.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vx::lookups {

// The title for a designator of three to five characters (trimmed, upper-cased), or nothing.
std::optional<std::string_view> helicopter_ga_marketing_name(std::string_view type_code);
// No title or one, from the manufacturer and type texts (either may be empty).
std::vector<std::string_view> aircraft_type_marketing_name(std::string_view manufacturer, std::string_view type);
// A .jpg, .jpeg or .png photograph at least 400 pixels wide with a landscape ratio of 1.1 to 2.4.
bool is_usable_photo_file(std::string_view name, std::uint64_t width, std::uint64_t height);

}  // namespace vx::lookups
