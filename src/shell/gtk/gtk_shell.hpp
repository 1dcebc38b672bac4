// The desktop shell: GTK 3 windows with WebKitGTK web views serving the embedded front end on
// app://localhost/.
#pragma once
#include <memory>

#include "shell/app_config.hpp"
#include "shell/shell.hpp"

namespace vx::shell {

std::unique_ptr<Shell> make_gtk_shell(const AppConfig& config);

}  // namespace vx::shell
