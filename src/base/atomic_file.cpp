/*
 * Replaces whole files by way of a temporary neighbour, and reads whole files into a string. Both
 * writers drive one TempFile: its constructor creates the file, write appends, commit flushes and
 * renames, and the destructor deletes the file unless the rename took place. The first error is
 * kept, turns later writes into no-ops and comes out of commit, so a writer has one result to
 * return.
 */
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include <fmt/format.h>

namespace vx {
namespace fs = std::filesystem;

namespace {
std::string sys_error(int e) { return std::strerror(e); }

// The process id and 64 random bits keep concurrent writers of one target apart. Each thread has
// its own generator, so no lock is needed.
std::string temp_name(const fs::path& target) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format(".{}.tmp-{}-{:x}", target.filename().string(), ::getpid(), rng());
}
}  // namespace

namespace {
// The temporary file of one atomic write, from its creation to its rename over the target.
class TempFile {
public:
    TempFile(const fs::path& target, AtomicWriteOptions options)
        : target_(target), dir_(target.has_parent_path() ? target.parent_path() : fs::path(".")),
          tmp_(dir_ / temp_name(target)) {
        // The rename brings in a new file, so the old target's permissions are not inherited:
        // without a mode the result has 0644 less the umask.
        const mode_t mode = options.mode ? static_cast<mode_t>(*options.mode) : 0644;
        // O_EXCL refuses an existing name instead of writing into it.
        fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd_ < 0) {
            error_ = fmt::format("cannot create {}: {}", tmp_.string(), sys_error(errno));
            return;
        }
        // Asking for 0666 under a umask of 022 creates 0644; this step brings it to 0666.
        if (options.mode) ::fchmod(fd_, mode);  // not narrowed by the umask
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        // After a failed open the name may belong to another file, so nothing is deleted. kClosed
        // still means a file of our own that has to go if it was not renamed.
        if (!renamed_ && fd_ != kNoFile) ::unlink(tmp_.c_str());
    }

    bool failed() const { return !error_.empty(); }

    void write(std::string_view rest) {
        if (failed()) return;
        while (!rest.empty()) {
            ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                error_ = fmt::format("cannot write {}: {}", tmp_.string(), sys_error(errno));
                return;
            }
            // write may take fewer bytes than it was offered; the loop sends the remainder.
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    Result<void> commit() {
        if (failed()) return err(error_);
        const int fd = fd_;
        fd_ = kClosed;  // closed below, whatever happens
        if (::fsync(fd) != 0 || ::close(fd) != 0) {
            return err(fmt::format("cannot flush {}: {}", tmp_.string(), sys_error(errno)));
        }
        if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
            return err(fmt::format("cannot replace {}: {}", target_.string(), sys_error(errno)));
        }
        renamed_ = true;
        // Flushing the folder makes the rename itself last through a power loss. The new file is
        // already in place, so a failure here is not reported.
        if (int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
        return ok();
    }

private:
    static constexpr int kNoFile = -1;  // never created
    static constexpr int kClosed = -2;
    fs::path target_;
    fs::path dir_;
    fs::path tmp_;
    int fd_ = kNoFile;
    bool renamed_ = false;
    std::string error_;
};

constexpr std::size_t kSpillChunk = 1 << 20;
}  // namespace

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes, AtomicWriteOptions options) {
    TempFile file(target, options);
    file.write(bytes);
    return file.commit();
}

Result<void> write_file_atomic_streamed(const fs::path& target, const TextProducer& produce,
                                        AtomicWriteOptions options) {
    TempFile file(target, options);
    // Spares the producer's work when there is no file to write to; commit hands back the creation
    // error.
    if (file.failed()) return file.commit();
    std::string out;
    // 1 MiB plus a sixteenth, 1,114,112 bytes: the text may run 65,536 bytes past the chunk
    // between spills without a reallocation.
    out.reserve(kSpillChunk + (kSpillChunk >> 4));
    const std::function<void()> spill = [&] {
        if (out.size() < kSpillChunk) return;
        file.write(out);
        out.clear();
    };
    produce(out, spill);
    file.write(out);
    return file.commit();
}

Result<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return err(fmt::format("cannot open {}: {}", path.string(), sys_error(errno)));
    // Read into one string of the file's size: a stream buffer's copy would hold the text twice.
    std::string text;
    std::error_code ec;
    if (const auto size = fs::file_size(path, ec); !ec) text.reserve(static_cast<std::size_t>(size));
    std::array<char, 1 << 16> block{};
    // A file of 100,000 bytes comes as 65,536 and then 34,464; the second read reports failure at
    // the end of the file, and gcount saves its bytes.
    while (in.read(block.data(), block.size()) || in.gcount() > 0) {
        text.append(block.data(), static_cast<std::size_t>(in.gcount()));
        if (in.eof()) break;
    }
    if (in.bad()) return err(fmt::format("cannot read {}", path.string()));
    return text;
}

}  // namespace vx
