#include "core/window_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/base64.hpp"
#include "platform/open_url.hpp"

namespace vx::core {
namespace {

std::string os_error(int e) { return std::strerror(e); }

// Create or truncate in place; missing folders are the user's to make. Only a regular file is
// written: a link swapped in at the chosen path is not followed, and a pipe or device there is
// refused without waiting for a reader (the open does not block).
Result<void> write_in_place(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) {
        if (errno == ELOOP) return err("export path is a symbolic link");
        return err(os_error(errno));
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return err("export path is not a regular file");
    }
    if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, 0) != 0) {
        const int e = errno;
        ::close(fd);
        return err(os_error(e));
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return err(os_error(e));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // A failing close can be the first report of a failed write (full disk, network folder).
    if (::close(fd) != 0) return err(os_error(errno));
    return ok();
}

}  // namespace

void close_splashscreen(shell::AppHandle& app) {
    if (app.has_window(kSplashWindow)) app.close_window(kSplashWindow);
    if (app.has_window(kMainWindow)) {
        // Each request is tried even when the one before failed.
        (void)app.maximize_window(kMainWindow);
        (void)app.show_window(kMainWindow);
        (void)app.focus_window(kMainWindow);
    }
}

bool is_window_fullscreen(shell::AppHandle& app) {
    if (!app.has_window(kMainWindow)) return false;
    return app.is_fullscreen(kMainWindow).value_or(false);
}

Result<bool> set_window_fullscreen(shell::AppHandle& app, bool on) {
    if (!app.has_window(kMainWindow)) return err("no main window");
    if (auto r = app.set_fullscreen(kMainWindow, on); !r) return std::move(r).take_error();
    return app.is_fullscreen(kMainWindow).value_or(on);
}

Result<void> open_external_url(std::string_view url) {
    if (!url.starts_with("https://") && !url.starts_with("http://")) {
        return err("only http(s) URLs allowed");
    }
    return platform::open_url(url);
}

Result<void> write_export_file(shell::AppHandle& app, const std::filesystem::path& path,
                               std::string_view content, bool binary) {
    // The page could otherwise write any file the user may write; only the file the user just
    // picked in the native save dialog is an export target.
    if (!app.save_dialog_returned(path)) return err("export path was not chosen in the save dialog");
    if (!binary) return write_in_place(path, content);
    auto bytes = base64::decode(content);
    if (!bytes) return std::move(bytes).take_error();
    return write_in_place(path, *bytes);
}

void notify(shell::AppHandle& app, std::string_view title, std::string_view body) {
    app.notify(title, body);
}

void register_window_commands(CommandRegistry& reg) {
    reg.sync<Text>("open_external_url", 1, {"url"},
                   [](CommandContext&, std::string url) { return open_external_url(url); });
    // On the blocking pool: a slow disk or network folder must not hold the shell's event loop.
    reg.blocking<Text, Text, Bool>(
        "write_export_file", 1, {"path", "content", "binary"},
        [](CommandContext& c, std::string path, std::string content, bool binary) {
            return write_export_file(c.app, path, content, binary);
        });
    reg.sync<>("close_splashscreen", 1, {}, [](CommandContext& c) -> Result<void> {
        close_splashscreen(c.app);
        return ok();
    });
    reg.sync<>("is_window_fullscreen", 1, {},
               [](CommandContext& c) -> Result<bool> { return is_window_fullscreen(c.app); });
    reg.sync<Bool>("set_window_fullscreen", 1, {"on"},
                   [](CommandContext& c, bool on) { return set_window_fullscreen(c.app, on); });
    reg.sync<Text, Text>("notify", 1, {"title", "body"},
                         [](CommandContext& c, std::string title, std::string body) -> Result<void> {
                             notify(c.app, title, body);
                             return ok();
                         });
}

}  // namespace vx::core
