// The scripts the desktop shell puts into its own pages at document start, top frame only.
#pragma once
#include <string>
#include <string_view>

namespace vx::shell::gtk {

// The origin every page of the application is served from.
inline constexpr std::string_view kAppOrigin = "app://localhost";

// Sets window.__VANTORIX_SECRET__ for the bridge, only on a page of the application's origin.
std::string secret_script(std::string_view secret);

// Forwards the page's console output and uncaught errors to the shell's "vantorixConsole"
// handler, each message carrying the secret.
std::string console_script(std::string_view secret);

// Test hooks only: exercises the call path once the page has loaded and logs what it saw, each
// line beginning with "[probe]".
std::string probe_script(std::string_view secret);

// The script that delivers one event to the page's bridge. name must be a valid event name;
// payload_json is JSON text.
std::string dispatch_script(std::string_view name, std::string_view payload_json);

}  // namespace vx::shell::gtk
