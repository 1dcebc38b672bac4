// Opening a web link with the user's default program, and starting helper programs without
// waiting for them.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vx::platform {

// Starts argv[0] (looked up on PATH) with the given arguments, each passed as one argument and
// never through a shell, and returns without waiting; the child is reaped in the background so
// that it leaves no zombie. The error is the system's text when the program cannot be started.
Result<void> spawn_detached(const std::vector<std::string>& argv);

// Hands the URL unchanged to "xdg-open" as its one argument. The caller decides which URLs may
// be opened.
Result<void> open_url(std::string_view url);

// Tests replace the launcher so that no browser starts; returns the previous one. The default is
// spawn_detached.
using Launcher = std::function<Result<void>(const std::vector<std::string>& argv)>;
Launcher set_launcher(Launcher launcher);

}  // namespace vx::platform
