// Where per-user application data lives on this system.
#pragma once
#include <filesystem>
#include <optional>

namespace vx::platform {

// $XDG_DATA_HOME when set and absolute, else ~/.local/share; none when neither can be resolved.
std::optional<std::filesystem::path> local_data_dir();

// The folder of the resources installed with the application (<prefix>/share/vantorix beside the
// binary's <prefix>/bin); none when the binary's own path cannot be read.
std::optional<std::filesystem::path> resource_dir();

}  // namespace vx::platform
