// The headless shell: the same backend for browser tests and machines without a display. It
// serves the embedded front end over HTTP on 127.0.0.1 and carries commands and events over one
// WebSocket per page (/ws). Windows are virtual: "main" and "splashscreen" exist with their state
// so that window commands work. It never touches GTK.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shell/app_config.hpp"
#include "shell/builtins.hpp"
#include "shell/shell.hpp"

namespace vx::shell {

// How much the door lets in before the page is harmed: idle or hostile connections that never show
// the secret must not use up the descriptors the page needs, nor a page that stops reading its
// socket the memory.
struct HeadlessLimits {
    std::size_t max_pending = 32;        // connections that have not yet shown the secret
    std::size_t max_connections = 256;   // all connections, pages' sockets included
    std::chrono::milliseconds pending_idle{10'000};  // for a request from a connection of the first kind
    std::size_t max_queued_bytes = std::size_t{64} << 20;  // replies and events waiting for one page
};

struct HeadlessOptions {
    std::uint16_t port = 0;  // 0: any free port
    // Built-ins "plugin:test|..." that let browser tests emit events and read the virtual
    // windows; never on unless asked for.
    bool test_hooks = false;
    std::unique_ptr<DialogProvider> dialogs;  // none: cancelled dialogs
    HeadlessLimits limits;
    // Called on the event-loop thread once the shell listens, with the page URL
    // ("http://127.0.0.1:<port>/<token>/"). Unset: the shell prints "[shell] headless at <url>".
    std::function<void(const std::string& url)> on_ready;
};

// VANTORIX_HEADLESS_PORT, VANTORIX_TEST_HOOKS=1 and the dialog stand-in's variables.
HeadlessOptions headless_options_from_environment();

// None when the socket cannot be bound or no token can be made (the reason is logged).
std::unique_ptr<Shell> make_headless_shell(const AppConfig& config);
std::unique_ptr<Shell> make_headless_shell(const AppConfig& config, HeadlessOptions options);

}  // namespace vx::shell
