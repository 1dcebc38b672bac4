/*
 * Replaces settings files by building the new contents beside the old file and renaming them over
 * it. A save goes through write_temp, needs_set_aside, set_aside if required, and move_into_place;
 * a step that fails removes the temporary file and passes on the errno text. Opening, reading and
 * writing of settings files go through a process-wide call table that can be swapped.
 * secure_data_root finds leftovers by the names that temp_name gives, so the two must change
 * together.
 */
#include "core/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"

namespace vx::core {
namespace fs = std::filesystem;

std::string system_error_text(int error_number) { return std::strerror(error_number); }

namespace {

int real_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t real_read(int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }
ssize_t real_write(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }

// Null until a table is installed; calls() then falls back to the real system calls.
std::atomic<SettingsFileCalls*> g_calls{nullptr};

const SettingsFileCalls& calls() {
    static SettingsFileCalls real = real_settings_file_calls();
    SettingsFileCalls* c = g_calls.load();
    return c ? *c : real;
}

}  // namespace

SettingsFileCalls real_settings_file_calls() { return {real_open, real_read, real_write}; }

// The new table goes into the slot not in use before the pointer switches, so a caller still
// holding the previous table reads it intact. Slots alternate 0, 1, 0, so that lasts for one
// further call only. Calls must not overlap, since only the pointer is atomic.
SettingsFileCalls set_settings_file_calls(SettingsFileCalls c) {
    static SettingsFileCalls slots[2];
    static int next = 0;
    const SettingsFileCalls before = calls();
    slots[next] = c;
    g_calls.store(&slots[next]);
    next ^= 1;
    return before;
}

Result<std::string> read_settings_file(const fs::path& file) {
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from hanging on a FIFO that has no writer.
    const int fd = calls().open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) return err(system_error_text(errno));
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = calls().read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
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
    // Missing parents get the default mode; only the last folder is made with 0700. A folder that
    // already exists keeps its mode here.
    if (dir.has_parent_path() && dir.parent_path() != dir) fs::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), 0700);
}

namespace {

// A name next to the file that nothing else uses yet.
fs::path set_aside_name(const fs::path& file, std::int64_t unix_s) {
    const std::string base = fmt::format("{}.unreadable-{}", file.filename().string(), unix_s);
    fs::path candidate = file.parent_path() / base;
    std::error_code ec;
    // For user-prefs.json at second 1700000000 the names tried are
    // user-prefs.json.unreadable-1700000000, then the same with -2, -3 and so on. A free name
    // matters because rename would replace an earlier copy. symlink_status makes a dangling link
    // count as taken.
    for (int n = 2; fs::symlink_status(candidate, ec).type() != fs::file_type::not_found; ++n) {
        candidate = file.parent_path() / fmt::format("{}-{}", base, n);
    }
    return candidate;
}

// What is in place of the file now, and whether it must be set aside before the new one goes in.
// An error when the file is there but could not be read whole: nothing may change then.
Result<bool> needs_set_aside(const fs::path& file, const SaveSettingsOptions& options) {
    std::error_code ec;
    const auto st = fs::symlink_status(file, ec);
    if (st.type() == fs::file_type::not_found) return false;
    if (st.type() != fs::file_type::regular) return false;  // the rename reports what stands there
    auto bytes = read_settings_file(file);
    if (!bytes) return err(bytes.error());
    // Without a usable check nothing is set aside, yet the file has still been read, so a read
    // failure stops the save either way.
    return options.usable && !options.usable(*bytes);
}

Result<void> set_aside(const fs::path& file, const SaveSettingsOptions& options) {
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

constexpr std::string_view kTempMarker = ".tmp-";

std::string temp_name(const fs::path& file) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // Gives for example ".api-keys.json.tmp-4242-9f3a". The process id lets a later start tell
    // whether the writer still runs; the random part keeps saves within one process apart.
    return fmt::format(".{}{}{}-{:x}", file.filename().string(), kTempMarker, ::getpid(), rng());
}

// Writes the bytes to a new temporary file next to `file`, flushed; its path.
Result<fs::path> write_temp(const fs::path& file, std::string_view bytes, std::optional<fs::perms> mode_opt) {
    // The same folder as the target, because rename cannot cross file systems. A bare file name
    // has no parent, hence ".".
    const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    fs::path tmp = dir / temp_name(file);
    const mode_t mode = mode_opt ? static_cast<mode_t>(*mode_opt) : 0644;
    // O_EXCL makes the open fail if the name already exists, so no other file is written into.
    const int fd = calls().open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return err(system_error_text(errno));
    if (mode_opt) ::fchmod(fd, mode);  // not narrowed by the umask

    // Takes the error number as an argument, so it is read before close and unlink can change
    // errno.
    auto fail = [&](int e) -> Result<fs::path> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return err(system_error_text(e));
    };
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t n = calls().write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        // write may accept fewer bytes than offered: of 10 bytes with 4 accepted, the next round
        // offers the remaining 6.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Flushed before the rename, or a crash could leave the final name pointing at contents that
    // never reached the disk.
    if (::fsync(fd) != 0) return fail(errno);
    // Does not go through fail(), which would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return err(system_error_text(e));
    }
    return tmp;
}

Result<void> move_into_place(const fs::path& tmp, const fs::path& file) {
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return err(system_error_text(e));
    }
    const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    // Flushing the folder makes the rename itself durable. This is best effort: the new file is
    // already in place, so a failure here is not reported as a failed save.
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return ok();
}

// Signal 0 only tests for existence, and EPERM means the process exists but belongs to another
// user. Zero and negative ids are excluded because kill takes them as process groups.
bool process_alive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace

Result<void> save_settings_file(const fs::path& file, std::string_view bytes,
                                const SaveSettingsOptions& options) {
    auto tmp = write_temp(file, bytes, options.mode);
    if (!tmp) return err(tmp.error());
    auto aside = needs_set_aside(file, options);
    // A failed check and a failed set-aside both end up in ready, so one branch below removes the
    // temporary file for either.
    Result<void> ready = aside ? ok() : Result<void>(err(aside.error()));
    if (aside && *aside) ready = set_aside(file, options);
    if (!ready) {
        ::unlink(tmp->c_str());
        return ready;
    }
    return move_into_place(*tmp, file);
}

void secure_data_root(const fs::path& data_root) {
    if (data_root.empty()) return;
    ensure_data_root(data_root);
    struct stat st{};
    // lstat does not follow links, so a data root that is itself a symbolic link ends here, with
    // no modes changed and no leftovers removed.
    if (::lstat(data_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        log::info("setup", "data root {} is not a folder", data_root.string());
        return;
    }
    // 077 selects the group and other bits: 0755 leaves 055 and is tightened, 0700 leaves 0 and is
    // not touched.
    if (st.st_uid == ::getuid() && (st.st_mode & 077) != 0) {
        ::chmod(data_root.c_str(), 0700);
        log::info("setup", "data root {} was open to others; now private (0700)", data_root.string());
    }
    const fs::path keys = data_root / "api-keys.json";
    if (::lstat(keys.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 077) != 0) {
        ::chmod(keys.c_str(), 0600);
        log::info("creds", "api-keys.json was readable by others; now 0600");
    }
    // ".<name>.tmp-<pid>-<hex>": ours when the pid is no longer running (or is this process).
    std::error_code ec;
    for (fs::directory_iterator it(data_root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(".api-keys.json.tmp-") && !name.starts_with(".user-prefs.json.tmp-")) continue;
        const auto at = name.find(kTempMarker) + kTempMarker.size();
        // strtol stops at the dash after the id, so ".api-keys.json.tmp-4242-9f3a" gives 4242. A
        // name without digits gives 0, which counts as not running.
        const long pid = std::strtol(name.c_str() + at, nullptr, 10);
        // A file with this process's own id counts as stale too, since ids are reused. This
        // therefore has to run before the process starts saving settings.
        if (pid != ::getpid() && process_alive(pid)) continue;
        // Kept apart from ec, so that a file that cannot be removed does not end the loop.
        std::error_code rm;
        if (it->is_regular_file(rm) && fs::remove(it->path(), rm)) {
            log::info("setup", "removed the stale temporary file {}", name);
        }
    }
}

}  // namespace vx::core
