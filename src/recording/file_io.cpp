/*
 * Wraps POSIX file calls so that failures come back as results with the system's message. Reading
 * opens regular files only, and the read and write loops carry on after interrupted or partial
 * calls. temp_path_beside and temp_owner share one name format, name.ext.pid.ns.tmp, and have to
 * change together: the sweep for leftovers finds the owning process through it. Folders are
 * created one level at a time with access for the owner alone.
 */
#include "recording/file_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"

namespace vx::recording {
namespace fs = std::filesystem;

std::string sys_error(int e) { return std::system_category().message(e); }

// A write may take only part of the bytes, so the view shrinks by what was taken until it is
// empty.
Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(sys_error(errno));
        }
        // Without this a write that takes nothing would repeat forever.
        if (n == 0) return err("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

Result<void> read_exact(int fd, char* out, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(fd, out, n);
        if (got < 0) {
            if (errno == EINTR) continue;
            return err(sys_error(errno));
        }
        // End of file before n bytes is an error here, whereas read_whole accepts a shorter file.
        if (got == 0) return err("failed to fill whole buffer");
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return ok();
}

// The caller owns the returned descriptor and has to close it. missing becomes true for ENOENT
// alone, so a file that exists but cannot be opened is not taken for an absent one.
Result<int> open_regular_for_reading(const fs::path& path, std::uint64_t* size, bool* missing) {
    if (missing) *missing = false;
    // Without O_NONBLOCK, opening a named pipe would wait for a writer before its type could be
    // checked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int e = errno;
        if (missing) *missing = e == ENOENT;
        return err(sys_error(e));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        return err(sys_error(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return err(std::string(kNotRegularFile));
    }
    // Reads of a regular file never wait; blocking mode back for the plain read loops.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (size) *size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

Result<std::string> read_whole(const fs::path& path, bool* missing) {
    std::uint64_t size = 0;
    auto opened = open_regular_for_reading(path, &size, missing);
    if (!opened) return std::move(opened).take_error();
    const int fd = *opened;
    std::string out;
    out.resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    // What was appended after the open is left for the next read.
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return err(sys_error(e));
        }
        // The file has shrunk since the open; the resize below cuts the buffer to what was really
        // read.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

fs::path temp_path_beside(const fs::path& target, std::string_view ext, const Clock& clock) {
    const std::int64_t ms = clock.unix_ms();
    // Nanoseconds from the real clock when it is the system one; a fake clock gives whole ms.
    std::int64_t ns = ms < 0 ? 0 : ms * 1'000'000;
    // Compares addresses: only the system clock object itself gets the finer time.
    if (&clock == &system_clock()) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
        ns = n < 0 ? 0 : n;
    }
    fs::path p = target;
    // Replaces the last extension, so rec.kvex with ext "kvex", process 42 and time 7 becomes
    // rec.kvex.42.7.tmp in the same folder.
    p.replace_extension(fmt::format("{}.{}.{}.tmp", ext, ::getpid(), ns));
    return p;
}

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && s.size() <= 20 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The pid of a temporary's name, when it is one temp_path_beside makes.
std::optional<long> temp_owner(std::string_view name) {
    // Peels the name from the right: rec.kvex.42.7.tmp loses .tmp, then the time 7, then the pid
    // 42, which leaves rec.kvex for the extension check.
    if (!name.ends_with(".tmp")) return std::nullopt;
    name.remove_suffix(4);
    const std::size_t ns_dot = name.rfind('.');
    if (ns_dot == std::string_view::npos || !all_digits(name.substr(ns_dot + 1))) return std::nullopt;
    name = name.substr(0, ns_dot);
    const std::size_t pid_dot = name.rfind('.');
    if (pid_dot == std::string_view::npos) return std::nullopt;
    const std::string_view pid = name.substr(pid_dot + 1);
    if (!all_digits(pid) || pid.size() > 10) return std::nullopt;
    // A name and one of the recording extensions before the pid: a folder the user chose may hold
    // other programs' temporaries.
    const std::string_view before = name.substr(0, pid_dot);
    if (!before.ends_with(".kvex") && !before.ends_with(".kvexw")) return std::nullopt;
    if (before.size() == std::string_view(".kvexw").size() && before == ".kvexw") return std::nullopt;
    if (before == ".kvex") return std::nullopt;
    return std::stol(std::string(pid));
}

// Signal 0 delivers nothing and only tests for the process. EPERM means it exists but belongs to
// another user. Zero and negative numbers address process groups, hence the first test.
bool process_running(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace

std::size_t remove_dead_temp_files(const fs::path& dir) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto pid = temp_owner(it->path().filename().native());
        // This process's own temporaries may still be in use, as may those of any process that is
        // running.
        if (!pid || *pid == ::getpid() || process_running(*pid)) continue;
        std::error_code type_ec;
        // is_regular_file follows links, so a link to a regular file has to be ruled out
        // separately.
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        if (::unlink(it->path().c_str()) == 0) {
            ++removed;
            log::info("record", "removed {} left by process {}, which no longer runs", it->path().string(), *pid);
        }
    }
    return removed;
}

// Returns whether at least one folder was made, even when a later level fails; the failure itself
// is in ec. With /a present, /a/b/c makes b and c, while /a keeps its mode.
bool create_private_directories(const fs::path& path, std::error_code& ec) {
    ec.clear();
    bool made = false;
    fs::path at;
    for (const fs::path& part : path) {
        at /= part;
        if (part.empty()) continue;
        if (::mkdir(at.c_str(), 0700) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            ec = std::error_code(errno, std::generic_category());
            return made;
        }
    }
    // EEXIST also comes up for a plain file of that name, so the finished path is checked to be a
    // folder.
    if (!fs::is_directory(path, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    return made;
}

Result<void> create_parent_dir(const fs::path& path) {
    // A bare file name has no parent to create.
    if (!path.has_parent_path()) return ok();
    std::error_code ec;
    create_private_directories(path.parent_path(), ec);
    if (ec) return err(fmt::format("create dir: {}", ec.message()));
    return ok();
}

}  // namespace vx::recording
