#include "app/commands.hpp"

namespace vx::app {

CommandRegistry build_command_table() {
    CommandRegistry reg;
    reg.sync<>("get_status", 1, {}, [](CommandContext&) -> Result<void> { return err("get_status is not available in this build"); });
    // The splash hand-over and the full-screen query, so that the page can start.
    reg.sync<>("close_splashscreen", 1, {}, [](CommandContext& c) -> Result<void> {
        if (c.app.has_window("splashscreen")) c.app.close_window("splashscreen");
        if (c.app.has_window("main")) {
            (void)c.app.maximize_window("main");
            (void)c.app.show_window("main");
            (void)c.app.focus_window("main");
        }
        return ok();
    });
    reg.sync<>("is_window_fullscreen", 1, {}, [](CommandContext& c) -> Result<bool> {
        if (!c.app.has_window("main")) return false;
        return c.app.is_fullscreen("main").value_or(false);
    });
    return reg;
}

}  // namespace vx::app
