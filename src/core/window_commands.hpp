// The commands that hand the page what it cannot do inside the web view: the splash hand-over,
// full screen, opening links, writing exports and desktop notifications.
#pragma once
#include <filesystem>
#include <string_view>

#include "core/commands.hpp"

namespace vx::core {

void register_window_commands(CommandRegistry& reg);

// The bodies, callable without the dispatcher.
void close_splashscreen(shell::AppHandle& app);
bool is_window_fullscreen(shell::AppHandle& app);
Result<bool> set_window_fullscreen(shell::AppHandle& app, bool on);
Result<void> open_external_url(std::string_view url);
Result<void> write_export_file(shell::AppHandle& app, const std::filesystem::path& path,
                               std::string_view content, bool binary);
void notify(shell::AppHandle& app, std::string_view title, std::string_view body);

inline constexpr std::string_view kSplashWindow = "splashscreen";
inline constexpr std::string_view kMainWindow = "main";

}  // namespace vx::core
