// The desktop shell: GTK 3 windows with WebKitGTK web views serving the embedded front end on
// app://localhost/. No GTK or WebKit type leaves src/shell/gtk/.
#pragma once
#include <memory>

#include "shell/app_config.hpp"
#include "shell/shell.hpp"

namespace vx::shell {

// Opens the display and prepares the web context. None when the display cannot be opened; the
// reason is logged under [webview].
std::unique_ptr<Shell> make_gtk_shell(const AppConfig& config);

}  // namespace vx::shell
