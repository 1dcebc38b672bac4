/*
 * Resolves the per-user data folder from the environment, with the password database as fallback,
 * and the resource folder from the running binary's path.
 */
#include "platform/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace vx::platform {

std::optional<std::filesystem::path> local_data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        // Serves when HOME is unset or relative; the entry's folder must be absolute too.
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
            home = pw->pw_dir;
        } else {
            return std::nullopt;
        }
    }
    return std::filesystem::path(home) / ".local" / "share";
}

std::optional<std::filesystem::path> resource_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    // Two parents up: /opt/x/bin/app gives /opt/x/share/vantorix.
    return exe.parent_path().parent_path() / "share" / "vantorix";
}

}  // namespace vx::platform
