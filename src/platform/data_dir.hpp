// Where per-user application data lives on this system.
#pragma once
#include <filesystem>
#include <optional>

namespace vx::platform {

// $XDG_DATA_HOME when set and absolute, else ~/.local/share; none when neither can be resolved.
std::optional<std::filesystem::path> local_data_dir();

}  // namespace vx::platform
