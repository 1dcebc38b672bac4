#include "shell/gtk/gtk_shell.hpp"

#include "base/log.hpp"

namespace vx::shell {

std::unique_ptr<Shell> make_gtk_shell(const AppConfig&) {
    log::line("shell", "desktop shell not built yet");
    return nullptr;
}

}  // namespace vx::shell
