#include "app/command_table.hpp"
#include "app/startup.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "core/app_state.hpp"
#include "app/migration.hpp"
#include "app/setup.hpp"
#include "core/commands.hpp"
#include "app/startup_steps.hpp"
#include "core/runtime.hpp"
#include "base/log.hpp"
#include "shell/app_config.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/headless/headless_shell.hpp"

namespace vx::app {
using namespace core;
namespace {

// What start-up builds. It lives for the whole process: background tasks may still reach the
// state and the shell while the process ends, so none of it is ever destroyed.
struct Process {
    std::shared_ptr<AppState> state;
    std::optional<shell::AppConfig> config;
    std::unique_ptr<Dispatcher> dispatcher;
    std::unique_ptr<shell::Shell> shell;
};

std::shared_ptr<AppState> create_shared_state() { return std::make_shared<AppState>(); }

// Benchmarks only: with VANTORIX_BENCH=1 and VANTORIX_BENCH_ALONE=<page> the shell shows that one
// page, visible, and the app's own start-up work (the setup hook) is left out, so that a page alone
// in the same shell can be timed beside the app. The splash page keeps its own window.
std::optional<std::string> bench_alone_page() {
    const char* bench = std::getenv("VANTORIX_BENCH");
    const char* page = std::getenv("VANTORIX_BENCH_ALONE");
    if (!bench || std::string_view(bench) != "1" || !page || !*page) return std::nullopt;
    return std::string(page);
}

void show_alone(shell::AppConfig& config, const std::string& page) {
    for (const auto& w : config.windows) {
        if (w.page == page) {
            shell::WindowSpec only = w;
            only.visible = true;
            config.windows = {only};
            return;
        }
    }
    shell::WindowSpec only = config.windows.front();
    only.page = page;
    only.visible = true;
    config.windows = {only};
}

std::unique_ptr<Dispatcher> build_dispatcher() { return std::make_unique<Dispatcher>(build_command_table()); }

// VANTORIX_SHELL=headless chooses the loopback shell; anything else the desktop shell.
std::unique_ptr<shell::Shell> build_shell(const shell::AppConfig& config) {
    const char* which = std::getenv("VANTORIX_SHELL");
    if (which && std::string_view(which) == "headless") return shell::make_headless_shell(config);
#if VANTORIX_DESKTOP_SHELL
    return shell::make_gtk_shell(config);
#else
    log::line("webview", "this build has no desktop shell; set VANTORIX_SHELL=headless");
    return nullptr;
#endif
}

shell::ShellHooks shell_hooks(Process& p, std::vector<std::string> args, bool alone) {
    shell::ShellHooks hooks;
    if (!alone) hooks.setup = [&p, args = std::move(args)](shell::AppHandle& app) { setup_app(p.state, app, args); };
    hooks.commands = [&p](shell::CallRecord call) {
        return p.dispatcher->dispatch(std::move(call), CommandContext{*p.state, *p.shell, runtime()});
    };
    hooks.on_exit_requested = [] { on_exit_requested(); };
    return hooks;
}

}  // namespace

int run(int argc, char** argv) {
    // Before any other thread exists: the web view reads its arguments from the environment.
    prepare_web_view_heap();
    settle_backend_heap();
    // Copies the predecessor's data once; its bulk phase may go on in a thread of its own.
    migrate_from_predecessor();
    // The process-wide TLS setup; a second initialisation is harmless and ignored.
    OPENSSL_init_ssl(0, nullptr);

    static Process* const process = new Process;
    Process& p = *process;
    p.state = create_shared_state();

    auto config = build_configuration_on_thread(shell::build_app_configuration);
    if (!config) return fail_start(config.error());
    p.config = std::move(*config);
    const auto alone = bench_alone_page();
    if (alone) show_alone(*p.config, *alone);
    p.dispatcher = build_dispatcher();

    p.shell = build_shell(*p.config);
    if (!p.shell) return fail_start("error while running the application: the shell could not be built");
    runtime();  // the shared runtime starts before the first command can arrive
    const int code = p.shell->run(shell_hooks(p, std::vector<std::string>(argv, argv + argc), alone.has_value()));
    // The exit hook has run. The runtime's workers, the feeds' loops and the migration's copy
    // thread may still be inside a request or a copy: the process ends here, with them, instead of
    // returning and destroying static objects under their feet. Every store is written by rename,
    // so nothing half-written is left behind.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace vx::app
