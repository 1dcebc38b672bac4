/*
 * Copies the data folder of a predecessor application into the new one in two phases. The first
 * runs on the calling thread and brings over the top-level files and the web view profile; the
 * second runs on a thread started afterwards and copies the remaining folders. Each phase ends by
 * writing a marker into the new folder, and a marker found there skips that phase. Files are
 * written under a temporary name and renamed without replacing, so an entry that already exists is
 * kept and a half-written file never bears the final name. Copy errors are collected in the
 * statistics and the work goes on.
 */
#include "app/migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/data_dir.hpp"

namespace vx::app {
namespace {

constexpr std::string_view kTag = "migrate";

std::string os_error(int e) { return std::system_category().message(e); }

// True when the path names an entry of any kind, a dangling link included.
bool entry_exists(const fs::path& p) {
    // A status that cannot be read gives file_type::none and counts as no entry. The rename that
    // refuses to replace is then what still protects an existing file.
    std::error_code ec;
    const auto type = fs::symlink_status(p, ec).type();
    return type != fs::file_type::not_found && type != fs::file_type::none;
}

// The entry names of a folder in byte order, so that runs (and their error lists) are repeatable.
Result<std::vector<std::string>> list_names(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return err(ec.message());
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    // A failed increment can leave the iterator at the end, which stops the loop by its condition
    // before the test inside it. Checking again here keeps a partial list from passing as
    // complete.
    if (ec) return err(ec.message());
    std::sort(names.begin(), names.end());
    return names;
}

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Path equality by components, ignoring "." and repeated or trailing separators.
bool same_components(const fs::path& a, const fs::path& b) {
    // "/a/./b/" and "/a//b" both reduce to the root, "a" and "b". The comparison is purely
    // textual: ".." and links are not resolved.
    auto parts = [](const fs::path& p) {
        std::vector<fs::path> out;
        for (const auto& part : p) {
            if (part.empty() || part == ".") continue;
            out.push_back(part);
        }
        return out;
    };
    return parts(a) == parts(b);
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// Exactly one of three things happens per file: it is counted with its bytes, counted as present,
// or recorded as an error.
void count_copy(const CopyOutcome& outcome, const fs::path& source, MigrationStats& stats) {
    switch (outcome.kind) {
        case CopyOutcome::Kind::copied:
            ++stats.files;
            stats.bytes_copied += outcome.bytes;
            break;
        case CopyOutcome::Kind::already_present:
            ++stats.already_present;
            break;
        case CopyOutcome::Kind::failed:
            stats.errors.push_back(fmt::format("copy {}: {}", source.string(), outcome.error));
            break;
    }
}

// Adds the counters and errors only. The flags migrated and settings_carried_over of the receiving
// statistics stay as they are.
void add_stats(MigrationStats& into, const MigrationStats& from) {
    into.files += from.files;
    into.dirs += from.dirs;
    into.bytes_copied += from.bytes_copied;
    into.already_present += from.already_present;
    into.errors.insert(into.errors.end(), from.errors.begin(), from.errors.end());
}

// Uses the steady clock, so a change of the system time cannot distort the duration. Fractions of
// a millisecond are dropped.
std::int64_t elapsed_ms(const Clock& clock, std::chrono::steady_clock::time_point started) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady() - started).count();
}

// Top-level plain files of the old folder.
void copy_top_files(const Migration& m, MigrationStats& stats) {
    const auto& [old_root, new_root] = m.roots;
    auto names = list_names(old_root);
    if (!names) {
        stats.errors.push_back(fmt::format("read_dir {}: {}", old_root.string(), names.error()));
        return;
    }
    for (const auto& name : *names) {
        if (is_skipped_name(name)) continue;
        const fs::path source = old_root / name;
        std::error_code ec;
        const auto status = fs::symlink_status(source, ec);
        if (ec) continue;
        // Folders are phase 2's; links are never followed; pipes and devices are not data.
        if (status.type() != fs::file_type::regular) continue;
        const fs::path destination = new_root / name;
        // The new folder's own file wins, and no copy is made just to be discarded.
        if (entry_exists(destination)) {
            ++stats.already_present;
            continue;
        }
        count_copy(copy_file_via_temp(source, destination, m.ops), source, stats);
    }
}

// The web view profile is put in place whole or not at all: a partial profile would start the
// front end with some of its settings and no warning.
void copy_profile(const Migration& m, MigrationStats& stats) {
    const auto& [old_root, new_root] = m.roots;
    const fs::path source = old_root / kWebViewProfile;
    const fs::path destination = new_root / kWebViewProfile;
    std::error_code ec;
    // A missing profile or a link in its place is no failure: settings_carried_over keeps its
    // value.
    if (fs::symlink_status(source, ec).type() != fs::file_type::directory) return;
    if (entry_exists(destination)) return;

    fs::path temp = destination;
    // += extends the last name instead of adding a component, so the temporary folder is a sibling
    // of the final one and a rename is enough to put it in place.
    temp += kInProgressSuffix;
    // copy_tree keeps files it finds at the destination, so remains of an interrupted run would
    // otherwise be mixed into this copy.
    remove_quietly(temp);
    // Separate statistics, so that a discarded copy adds none of its counts to the phase. Three
    // failed files inside the profile end up as one error that gives the number 3 and the first
    // message.
    MigrationStats sub;
    copy_tree(source, temp, sub, m.ops);
    if (!sub.errors.empty()) {
        remove_quietly(temp);
        stats.settings_carried_over = false;
        stats.errors.push_back(fmt::format(
            "webview profile copy failed ({} error(s), first: {}) - settings not migrated",
            sub.errors.size(), sub.errors.front()));
        return;
    }
    if (auto moved = m.ops.rename(temp, destination); !moved) {
        remove_quietly(temp);
        stats.settings_carried_over = false;
        stats.errors.push_back(
            fmt::format("webview profile rename failed: {} (settings not migrated)", moved.error()));
        return;
    }
    ++sub.dirs;  // the profile folder itself
    add_stats(stats, sub);
}

// The thread is never joined, so the job must own whatever it uses. If no thread can be started,
// the whole process exits with status 101.
void start_detached(std::function<void()> job) {
    try {
        std::thread(std::move(job)).detach();
    } catch (const std::system_error& e) {
        log::raw(fmt::format("failed to spawn thread: {}", e.what()));
        std::exit(101);
    }
}

std::once_flag g_once;
std::optional<MigrationNotice> g_notice;  // written once, before any reader exists

}  // namespace

// Kilobytes are rounded down: 1023 bytes show as 0 KB and 1536 as 1 KB.
std::string summary_text(const MigrationStats& s) {
    return fmt::format("{} file(s), {} dir(s), {} KB, {} already present, {} error(s)", s.files, s.dirs,
                       s.bytes_copied / 1024, s.already_present, s.errors.size());
}

std::optional<MigrationRoots> default_migration_roots() {
    auto local = platform::local_data_dir();
    if (!local) return std::nullopt;
    fs::path old_base = *local;
    // The variable moves only the old folder's base, and only when it holds an absolute path. An
    // empty or relative value is ignored, and the new folder stays under the platform's data
    // directory in any case.
    if (const char* v = std::getenv("LOCALAPPDATA"); v && v[0] == '/') old_base = v;
    return MigrationRoots{old_base / kPredecessorAppId, *local / kAppId};
}

// ---- file operations -------------------------------------------------------------------------

Result<std::uint64_t> system_copy_file(const fs::path& from, const fs::path& to) {
    // O_NONBLOCK keeps a pipe swapped in for the file from blocking the copy; the type is checked
    // on the opened descriptor.
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0) return err(os_error(errno));
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        // errno is saved first because close() may overwrite it.
        int e = errno;
        ::close(in);
        return err(os_error(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(in);
        return err("not a regular file");
    }
    // O_EXCL makes the call fail if the target exists, which is why copy_file_via_temp removes a
    // leftover first. Mode 0600 keeps the file private while it is being filled.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        int e = errno;
        ::close(in);
        return err(os_error(e));
    }
    auto fail = [&](int e) -> Result<std::uint64_t> {
        ::close(in);
        ::close(out);
        return err(os_error(e));
    };

    constexpr std::size_t kChunk = 256 * 1024;
    auto buffer = std::make_unique<char[]>(kChunk);
    std::uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(in, buffer.get(), kChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        std::size_t done = 0;
        // write() may take less than it was given. If 65536 of 262144 bytes are accepted, the next
        // round goes on at offset 65536.
        while (done < static_cast<std::size_t>(n)) {
            ssize_t w = ::write(out, buffer.get() + done, static_cast<std::size_t>(n) - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(errno);
            }
            done += static_cast<std::size_t>(w);
        }
        total += static_cast<std::uint64_t>(n);
    }
    // Keep the times and the owner's permission bits, as a copy on the predecessor's platform did;
    // nobody else gets in: the folder holds api-keys.json and the user's recordings.
    ::fchmod(out, st.st_mode & 0700);
    // The times are set after the last write, since a later one would move the modification time
    // again. The mask above turns mode 0644 into 0600 and 0755 into 0700.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
    ::close(in);
    // A write error may be reported only at close, so the copy counts as successful only after
    // this call.
    if (::close(out) != 0) return err(os_error(errno));
    return total;
}

// The kernel checks for an existing target and renames in one step. EINVAL and ENOSYS lead to the
// fallback; other errors, such as EEXIST for a target already there, go back to the caller.
Result<void> system_rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
    int e = errno;
    if (e != EINVAL && e != ENOSYS) return err(os_error(e));
    // File systems without the no-replace flag: check, then rename.
    if (entry_exists(to)) return err(os_error(EEXIST));
    if (::rename(from.c_str(), to.c_str()) != 0) return err(os_error(errno));
    return ok();
}

Result<void> system_create_directories(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // create_directories returns false for a folder that already exists, so only the error code
    // decides and an existing folder counts as success.
    if (ec) return err(ec.message());
    return ok();
}

// Unlike the file copy, this replaces the content of an existing file. O_NOFOLLOW refuses a link
// as the last path component, and an empty text still creates the file.
Result<void> system_write_file(const fs::path& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return err(os_error(errno));
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return err(os_error(e));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return err(os_error(errno));
    return ok();
}

// ---- the copy ----------------------------------------------------------------------------------

bool is_skipped_name(std::string_view name) {
    // Keeps unfinished copies out, and also markers in the old folder, which would make the new
    // folder look migrated.
    return name.ends_with(kInProgressSuffix) || name == kPhase1Marker || name == kPhase2Marker;
}

bool is_skipped_cache_dir(std::string_view name) {
    // Entries must be lower case because the name is lowered before the search: "GPUCache" matches
    // "gpucache". Callers ask only about folders, so a plain file named "cache" is still copied.
    static constexpr std::array<std::string_view, 11> kCaches = {
        "cache",          "gpucache",        "crashpad",          "code cache",
        "dawncache",      "shadercache",     "grshadercache",     "dawnwebgpucache",
        "service worker", "dawngraphitecache", "component_crx_cache"};
    const std::string lower = lower_ascii(name);
    return std::find(kCaches.begin(), kCaches.end(), lower) != kCaches.end();
}

// Needs an old folder, a different new one and no marker. The marker's mere presence counts; its
// text is not read.
bool migration_needed(const fs::path& old_root, const fs::path& new_root, std::string_view marker) {
    std::error_code ec;
    if (!fs::is_directory(old_root, ec)) return false;
    if (same_components(old_root, new_root)) return false;
    return !entry_exists(new_root / marker);
}

CopyOutcome copy_file_via_temp(const fs::path& source, const fs::path& destination,
                               const MigrationFileOps& ops) {
    // The temporary file lies beside its destination, so the final step is a rename within one
    // folder.
    fs::path temp = destination;
    temp += kInProgressSuffix;
    std::error_code ec;
    fs::remove(temp, ec);  // a leftover of an interrupted run

    auto copied = ops.copy_file(source, temp);
    if (!copied) return {CopyOutcome::Kind::failed, 0, copied.error()};
    // Something else (the running application) created the file meanwhile: its version wins.
    if (entry_exists(destination)) {
        fs::remove(temp, ec);
        return {CopyOutcome::Kind::already_present};
    }
    if (auto moved = ops.rename(temp, destination); !moved) {
        fs::remove(temp, ec);
        // The destination may have appeared between the check above and the rename. That counts as
        // already present, not as a failure.
        if (entry_exists(destination)) return {CopyOutcome::Kind::already_present};
        return {CopyOutcome::Kind::failed, 0, moved.error()};
    }
    return {CopyOutcome::Kind::copied, *copied};
}

void copy_tree(const fs::path& source, const fs::path& destination, MigrationStats& stats,
               const MigrationFileOps& ops) {
    // The source is listed before the destination is created, so an unreadable folder leaves no
    // empty copy behind.
    auto names = list_names(source);
    if (!names) {
        stats.errors.push_back(fmt::format("read_dir {}: {}", source.string(), names.error()));
        return;
    }
    if (auto made = ops.create_directories(destination); !made) {
        stats.errors.push_back(fmt::format("create {}: {}", destination.string(), made.error()));
        return;
    }
    for (const auto& name : *names) {
        if (is_skipped_name(name)) continue;
        const fs::path from = source / name;
        std::error_code ec;
        const auto status = fs::symlink_status(from, ec);
        if (ec) {
            stats.errors.push_back(fmt::format("stat {}: {}", from.string(), ec.message()));
            continue;
        }
        switch (status.type()) {
            case fs::file_type::directory:
                if (is_skipped_cache_dir(name)) break;
                // The caller counts a folder before descending, so one that then fails is counted
                // too, while the root passed to the first call is not.
                ++stats.dirs;
                copy_tree(from, destination / name, stats, ops);
                break;
            case fs::file_type::regular: {
                const fs::path to = destination / name;
                if (entry_exists(to)) {
                    ++stats.already_present;
                } else {
                    count_copy(copy_file_via_temp(from, to, ops), from, stats);
                }
                break;
            }
            default:  // links are not followed; sockets, pipes and devices are not data
                break;
        }
    }
}

// A failure is only logged: the statistics were already turned into the marker's text. Without the
// marker the phase runs again at the next start, when files copied earlier count as already
// present.
void write_marker_file(const fs::path& new_root, std::string_view name, std::string_view text,
                       const MigrationFileOps& ops) {
    const fs::path path = new_root / name;
    if (auto written = ops.write_file(path, text); !written) {
        log::info(kTag, "could not write {}: {}", path.string(), written.error());
    }
}

// ---- the phases --------------------------------------------------------------------------------

std::optional<MigrationNotice> migrate_phase1(const Migration& m) {
    const auto& [old_root, new_root] = m.roots;
    if (!migration_needed(old_root, new_root, kPhase1Marker)) return std::nullopt;
    const auto started = m.clock->steady();
    MigrationStats stats;
    stats.migrated = true;

    if (auto made = m.ops.create_directories(new_root); !made) {
        // No marker either: the phase runs again at the next start.
        stats.errors.push_back(fmt::format("create {}: {}", new_root.string(), made.error()));
    } else {
        // The marker comes last, so a process that dies during the copy repeats the phase. It is
        // written even if single files failed, and those are not tried again.
        copy_top_files(m, stats);
        copy_profile(m, stats);
        write_marker_file(
            new_root, kPhase1Marker,
            fmt::format("Vantorix data migrated from {}\nphase 1 (config + WebView2 profile) at unix {}\n{}\n\n"
                        "The old folder was NOT deleted; it is still at:\n  {}\n",
                        kPredecessorAppId, m.clock->unix_s(), summary_text(stats), old_root.string()),
            m.ops);
    }

    MigrationNotice notice{true, stats.settings_carried_over, stats.errors, summary_text(stats)};
    log::info(kTag, "{} -> {}: phase 1 {} in {} ms", old_root.string(), new_root.string(), notice.summary,
              elapsed_ms(*m.clock, started));
    for (const auto& e : stats.errors) log::info(kTag, "phase 1 error: {}", e);
    return notice;
}

MigrationStats migrate_phase2(const Migration& m) {
    const auto& [old_root, new_root] = m.roots;
    MigrationStats stats;
    // Returns with migrated still false, which tells the thread function that there is nothing to
    // log.
    if (!migration_needed(old_root, new_root, kPhase2Marker)) return stats;
    stats.migrated = true;

    if (auto names = list_names(old_root); !names) {
        stats.errors.push_back(fmt::format("read_dir {}: {}", old_root.string(), names.error()));
    } else {
        for (const auto& name : *names) {
            // The profile belongs to phase 1 alone. Even if its copy failed there, this phase does
            // not pick it up.
            if (name == kWebViewProfile || is_skipped_name(name)) continue;
            const fs::path source = old_root / name;
            std::error_code ec;
            const auto status = fs::symlink_status(source, ec);
            if (ec) continue;
            if (status.type() != fs::file_type::directory || is_skipped_cache_dir(name)) continue;
            ++stats.dirs;
            copy_tree(source, new_root / name, stats, m.ops);
        }
    }
    // Written after every folder was tried, failed ones included: a second run would only retry
    // the same failures.
    write_marker_file(new_root, kPhase2Marker,
                      fmt::format("phase 2 (recordings + remaining folders) at unix {}\n{}\n",
                                  m.clock->unix_s(), summary_text(stats)),
                      m.ops);
    return stats;
}

void migration_phase2_thread(const Migration& m) {
    // An exception that leaves a thread's function ends the process, so a standard exception is
    // logged here instead.
    try {
        const auto started = m.clock->steady();
        const MigrationStats stats = migrate_phase2(m);
        if (!stats.migrated) return;
        log::info(kTag, "phase 2 {} in {} ms", summary_text(stats), elapsed_ms(*m.clock, started));
        for (const auto& e : stats.errors) log::info(kTag, "phase 2 error: {}", e);
    } catch (const std::exception& e) {
        log::info(kTag, "phase 2 stopped: {}", e.what());
    }
}

std::optional<MigrationNotice> migrate_from_predecessor(const Migration& m, const ThreadStarter& start_thread) {
    const auto& [old_root, new_root] = m.roots;
    if (!migration_needed(old_root, new_root, kPhase1Marker) &&
        !migration_needed(old_root, new_root, kPhase2Marker)) {
        return std::nullopt;
    }
    std::optional<MigrationNotice> notice;
    // An exception in phase 1 costs only the notice; phase 2 is still considered below.
    try {
        notice = migrate_phase1(m);
    } catch (const std::exception& e) {
        log::info(kTag, "phase 1 stopped: {}", e.what());
    }
    // Each phase has its own marker, so phase 2 can be due although phase 1 finished at an earlier
    // start. The job captures m by value because the thread can outlive this call.
    if (migration_needed(old_root, new_root, kPhase2Marker)) {
        start_thread([m] { migration_phase2_thread(m); });
    }
    return notice;
}

void migrate_from_predecessor() {
    std::call_once(g_once, [] {
        auto roots = default_migration_roots();
        if (!roots) {
            log::info(kTag, "no local-data root on this platform - skipped");
            return;
        }
        Migration m;
        m.roots = std::move(*roots);
        // The notice describes phase 1 alone. What phase 2 does later shows up only in the log and
        // in its marker.
        g_notice = migrate_from_predecessor(m, start_detached);
    });
}

// Empty when phase 1 was not needed, was stopped by an exception, or no data root was found.
std::optional<MigrationNotice> migration_notice() { return g_notice; }

}  // namespace vx::app
