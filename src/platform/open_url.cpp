#include "platform/open_url.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace vx::platform {
namespace {

std::mutex g_launcher_mutex;
Launcher g_launcher;  // empty: spawn_detached

}  // namespace

Result<void> spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return err(std::strerror(ENOENT));
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The opener and the browser it starts get no descriptor of ours beyond the standard three:
    // not the headless listener, not a page's socket, not an open file.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return err(std::strerror(rc));

    // The opener may run for as long as the browser it starts; a waiter of its own collects its
    // exit status whenever that comes.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return ok();
}

Result<void> open_url(std::string_view url) {
    Launcher launcher;
    {
        std::lock_guard lock(g_launcher_mutex);
        launcher = g_launcher;
    }
    std::vector<std::string> argv{"xdg-open", std::string(url)};
    return launcher ? launcher(argv) : spawn_detached(argv);
}

Launcher set_launcher(Launcher launcher) {
    std::lock_guard lock(g_launcher_mutex);
    std::swap(g_launcher, launcher);
    return launcher;
}

}  // namespace vx::platform
