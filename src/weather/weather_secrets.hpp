// The user's keys of outside weather services (only the FIRMS map key, "firmsMapKey", today),
// kept by name in weather-secrets.json of the data root, a file private to the user (0600) like
// api-keys.json, and reached by the page through get_weather_secret and set_weather_secret.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vx::weather {

inline constexpr std::string_view kWeatherSecretsFile = "weather-secrets.json";

// A secret's name: 1 to 64 ASCII letters, digits or "_".
bool valid_secret_name(std::string_view name);

// The stored value, trimmed; empty when none is stored. A file that does not read fails.
Result<std::string> read_weather_secret(const std::filesystem::path& data_root, std::string_view name);
// Stores the trimmed value, or deletes the entry when it is empty; the file is replaced whole.
Result<void> write_weather_secret(const std::filesystem::path& data_root, std::string_view name,
                                  std::string_view value);

}  // namespace vx::weather
