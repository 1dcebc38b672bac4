// A recording file named on the command line.
#pragma once
#include <optional>
#include <span>
#include <string>

namespace vx::playback {

// Goes through the arguments after the program path (args[0]) in order and returns the first
// that does not begin with "-", has the extension "kvex" in any ASCII case and names an existing
// regular file, exactly as it was passed.
std::optional<std::string> find_open_with_kvex_arg(std::span<const std::string> args);

}  // namespace vx::playback
