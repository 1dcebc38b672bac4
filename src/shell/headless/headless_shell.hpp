// The headless shell: the same backend for browser tests and machines without a display. It
// serves the embedded front end over HTTP on 127.0.0.1 and carries commands and events over one
// WebSocket per page (/ws). Windows are virtual: "main" and "splashscreen" exist with their state
// so that window commands work. It never touches GTK.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shell/app_config.hpp"
#include "shell/builtins.hpp"
#include "shell/shell.hpp"

namespace vx::shell {

struct HeadlessOptions {
    std::uint16_t port = 0;  // 0: any free port
    // Built-ins "plugin:test|..." that let browser tests emit events and read the virtual
    // windows; never on unless asked for.
    bool test_hooks = false;
    std::unique_ptr<DialogProvider> dialogs;  // none: cancelled dialogs
    // Called on the event-loop thread once the shell listens, with the page URL (token included).
    // Unset: the shell prints "[shell] headless at <url>".
    std::function<void(const std::string& url)> on_ready;
};

// VANTORIX_HEADLESS_PORT, VANTORIX_TEST_HOOKS=1 and the dialog stand-in's variables.
HeadlessOptions headless_options_from_environment();

// None when the socket cannot be bound or no token can be made (the reason is logged).
std::unique_ptr<Shell> make_headless_shell(const AppConfig& config);
std::unique_ptr<Shell> make_headless_shell(const AppConfig& config, HeadlessOptions options);

}  // namespace vx::shell
