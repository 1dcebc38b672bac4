#include "core/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"

namespace vx::core {
namespace fs = std::filesystem;

std::string system_error_text(int error_number) { return std::strerror(error_number); }

Result<std::string> read_settings_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(system_error_text(errno));
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return err(system_error_text(e));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

void ensure_data_root(const fs::path& data_root) {
    fs::path dir = data_root;
    if (!dir.has_filename()) dir = dir.parent_path();  // "a/b/" names the folder b
    if (dir.empty()) return;
    std::error_code ec;
    if (fs::exists(dir, ec)) return;
    if (dir.has_parent_path() && dir.parent_path() != dir) fs::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), 0700);
}

namespace {

// A name next to the file that nothing else uses yet.
fs::path set_aside_name(const fs::path& file, std::int64_t unix_s) {
    const std::string base = fmt::format("{}.unreadable-{}", file.filename().string(), unix_s);
    fs::path candidate = file.parent_path() / base;
    std::error_code ec;
    for (int n = 2; fs::symlink_status(candidate, ec).type() != fs::file_type::not_found; ++n) {
        candidate = file.parent_path() / fmt::format("{}-{}", base, n);
    }
    return candidate;
}

Result<void> set_aside_if_unusable(const fs::path& file, const SaveSettingsOptions& options) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return ok();
    auto bytes = read_settings_file(file);
    if (bytes && (!options.usable || options.usable(*bytes))) return ok();

    const Clock& clock = options.clock ? *options.clock : system_clock();
    const fs::path aside = set_aside_name(file, clock.unix_s());
    if (::rename(file.c_str(), aside.c_str()) != 0) {
        const int e = errno;
        log::info(options.log_tag, "could not set aside the unreadable {}: {}", file.string(),
                  system_error_text(e));
        return err(system_error_text(e));
    }
    log::info(options.log_tag, "set aside the unreadable {} as {}", file.string(), aside.string());
    return ok();
}

std::string temp_name(const fs::path& file) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format(".{}.tmp-{}-{:x}", file.filename().string(), ::getpid(), rng());
}

Result<void> replace_whole_file(const fs::path& file, std::string_view bytes,
                                std::optional<fs::perms> mode_opt) {
    const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const fs::path tmp = dir / temp_name(file);
    const mode_t mode = mode_opt ? static_cast<mode_t>(*mode_opt) : 0644;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return err(system_error_text(errno));
    if (mode_opt) ::fchmod(fd, mode);  // not narrowed by the umask

    auto fail = [&](int e) -> Result<void> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return err(system_error_text(e));
    };
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return err(system_error_text(e));
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return err(system_error_text(e));
    }
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return ok();
}

}  // namespace

Result<void> save_settings_file(const fs::path& file, std::string_view bytes,
                                const SaveSettingsOptions& options) {
    if (auto r = set_aside_if_unusable(file, options); !r) return r;
    return replace_whole_file(file, bytes, options.mode);
}

}  // namespace vx::core
