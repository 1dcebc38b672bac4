// The desktop shell: GTK 3 windows with WebKitGTK web views serving the embedded front end on
// app://localhost/.
#pragma once
#include <memory>

#include "shell/shell.hpp"

namespace vx::shell {

std::unique_ptr<Shell> make_gtk_shell();

}  // namespace vx::shell
