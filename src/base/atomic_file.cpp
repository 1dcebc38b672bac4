#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

namespace vx {
namespace fs = std::filesystem;

namespace {
std::string sys_error(int e) { return std::strerror(e); }

std::string temp_name(const fs::path& target) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format(".{}.tmp-{}-{:x}", target.filename().string(), ::getpid(), rng());
}
}  // namespace

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes,
                               AtomicWriteOptions options) {
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const fs::path tmp = dir / temp_name(target);
    const mode_t mode = options.mode ? static_cast<mode_t>(*options.mode) : 0644;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return err(fmt::format("cannot create {}: {}", tmp.string(), sys_error(errno)));
    if (options.mode) ::fchmod(fd, mode);  // not narrowed by the umask

    std::string_view rest = bytes;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return err(fmt::format("cannot write {}: {}", tmp.string(), sys_error(e)));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return err(fmt::format("cannot flush {}: {}", tmp.string(), sys_error(e)));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return err(fmt::format("cannot replace {}: {}", target.string(), sys_error(e)));
    }
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return ok();
}

Result<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return err(fmt::format("cannot open {}: {}", path.string(), sys_error(errno)));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return err(fmt::format("cannot read {}", path.string()));
    return ss.str();
}

}  // namespace vx
