#include "recording/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace vx::recording {
namespace fs = std::filesystem;

std::string sys_error(int e) { return std::system_category().message(e); }

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(sys_error(errno));
        }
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
        if (got == 0) return err("failed to fill whole buffer");
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return ok();
}

Result<int> open_regular_for_reading(const fs::path& path, std::uint64_t* size, bool* missing) {
    if (missing) *missing = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int e = errno;
        if (missing) *missing = e == ENOENT;
        return err(sys_error(e));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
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
    if (&clock == &system_clock()) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
        ns = n < 0 ? 0 : n;
    }
    fs::path p = target;
    p.replace_extension(fmt::format("{}.{}.{}.tmp", ext, ::getpid(), ns));
    return p;
}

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
    if (!fs::is_directory(path, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    return made;
}

Result<void> create_parent_dir(const fs::path& path) {
    if (!path.has_parent_path()) return ok();
    std::error_code ec;
    create_private_directories(path.parent_path(), ec);
    if (ec) return err(fmt::format("create dir: {}", ec.message()));
    return ok();
}

}  // namespace vx::recording
