#include "app/startup.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/runtime.hpp"
#include "base/log.hpp"
#include "shell/app_config.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/headless/headless_shell.hpp"

namespace vx::app {
namespace {

constexpr int kStartupFailed = 101;
constexpr std::size_t kConfigStack = 8u << 20;

// What start-up builds. It lives for the whole process: background tasks may still reach the
// state and the shell while the process ends, so none of it is ever destroyed.
struct Process {
    std::shared_ptr<AppState> state;
    std::optional<shell::AppConfig> config;
    std::unique_ptr<Dispatcher> dispatcher;
    std::unique_ptr<shell::Shell> shell;
};

std::shared_ptr<AppState> create_shared_state() { return std::make_shared<AppState>(); }

// The configuration is assembled on a thread of its own with an 8 MiB stack.
Result<shell::AppConfig> build_configuration() {
    struct Job {
        std::optional<shell::AppConfig> config;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConfigStack);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            static_cast<Job*>(p)->config = shell::build_app_configuration();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return err(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    pthread_join(thread, nullptr);
    if (!job.config) return err("the configuration could not be built");
    return std::move(*job.config);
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

shell::ShellHooks shell_hooks(Process& p) {
    shell::ShellHooks hooks;
    hooks.setup = [](shell::AppHandle&) {};
    hooks.commands = [&p](shell::CallRecord call) {
        return p.dispatcher->dispatch(std::move(call), CommandContext{*p.state, *p.shell, runtime()});
    };
    return hooks;
}

}  // namespace

int run(int, char**) {
    static Process* const process = new Process;
    Process& p = *process;
    p.state = create_shared_state();

    auto config = build_configuration();
    if (!config) {
        log::info("webview", "{}", config.error());
        return kStartupFailed;
    }
    p.config = std::move(*config);
    p.dispatcher = build_dispatcher();

    p.shell = build_shell(*p.config);
    if (!p.shell) {
        log::line("webview", "the shell could not be built");
        return kStartupFailed;
    }
    runtime();  // the shared runtime starts before the first command can arrive
    return p.shell->run(shell_hooks(p));
}

}  // namespace vx::app
