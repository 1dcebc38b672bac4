// One-time carrying over of the predecessor installation's data folder into ours.
//
// Phase 1 runs on the main thread before the shell exists: the plain files at the top of the old
// folder and the web view's profile (which holds the front end's stored settings). Phase 2 runs on
// a plain thread of its own while the application starts and runs: every other top-level folder.
// Each phase runs while its marker file is missing from the new folder. Nothing in the old folder
// is ever changed, nothing already in the new folder is ever replaced, and links are never
// followed.
#pragma once
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace vx::app {

namespace fs = std::filesystem;

inline constexpr std::string_view kPredecessorAppId = "com.qorlan.brelkin";
inline constexpr std::string_view kAppId = "com.vantorix.app";
inline constexpr std::string_view kPhase1Marker = "migrated-from-brelkin.txt";
inline constexpr std::string_view kPhase2Marker = "migrated-from-brelkin-bulk.txt";
inline constexpr std::string_view kWebViewProfile = "EBWebView";
// Suffix of everything that is still being copied; such names are never copied themselves.
inline constexpr std::string_view kInProgressSuffix = ".migrating";

// The working record of one copy run.
struct MigrationStats {
    std::vector<std::string> errors;  // in the order they arose
    std::uint64_t files = 0;
    std::uint64_t dirs = 0;
    std::uint64_t bytes_copied = 0;
    std::uint64_t already_present = 0;  // files left alone because the destination existed
    bool migrated = false;              // the phase ran
    bool settings_carried_over = true;
};

// "{files} file(s), {dirs} dir(s), {KB} KB, {already present} already present, {n} error(s)"
std::string summary_text(const MigrationStats& s);

// Phase 1's outcome, kept for the process and handed to the front end.
struct MigrationNotice {
    bool migrated = false;
    bool settings_carried_over = true;
    std::vector<std::string> errors;
    std::string summary;
};

inline void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const MigrationNotice& n) {
    boost::json::object o;
    o["migrated"] = n.migrated;
    o["settingsCarriedOver"] = n.settings_carried_over;
    boost::json::array errors;
    for (const auto& e : n.errors) errors.emplace_back(e);
    o["errors"] = std::move(errors);
    o["summary"] = n.summary;
    jv = std::move(o);
}

struct MigrationRoots {
    fs::path old_root;  // the predecessor's folder, only ever read
    fs::path new_root;  // our data root
};

// New is the local data folder joined with our identifier. Old is $LOCALAPPDATA (when set to an
// absolute path) or else the local data folder, joined with the predecessor's identifier. None
// when the local data folder cannot be resolved.
std::optional<MigrationRoots> default_migration_roots();

// The file operations that can fail for reasons outside the tree's shape; tests replace them to
// force failures. Errors carry the operating system's text.
Result<std::uint64_t> system_copy_file(const fs::path& from, const fs::path& to);
Result<void> system_rename_no_replace(const fs::path& from, const fs::path& to);
Result<void> system_create_directories(const fs::path& dir);
Result<void> system_write_file(const fs::path& path, std::string_view text);

struct MigrationFileOps {
    // Copies a regular file's bytes into a new file `to` (which must not exist); returns the byte
    // count. A failure may leave a partial `to` behind.
    std::function<Result<std::uint64_t>(const fs::path& from, const fs::path& to)> copy_file =
        system_copy_file;
    // Moves `from` to `to`; never replaces an existing `to`.
    std::function<Result<void>(const fs::path& from, const fs::path& to)> rename =
        system_rename_no_replace;
    std::function<Result<void>(const fs::path& dir)> create_directories = system_create_directories;
    // Creates or truncates the file and writes the text.
    std::function<Result<void>(const fs::path& path, std::string_view text)> write_file =
        system_write_file;
};

struct Migration {
    MigrationRoots roots;
    MigrationFileOps ops;
    const Clock* clock = &system_clock();
};

// Names ending in ".migrating" and the two marker names, matched exactly.
bool is_skipped_name(std::string_view name);
// The web view's regenerated caches, matched ASCII case-insensitively.
bool is_skipped_cache_dir(std::string_view name);

// Old is an existing folder, Old and New are different paths and New holds no entry `marker`.
bool migration_needed(const fs::path& old_root, const fs::path& new_root, std::string_view marker);

struct CopyOutcome {
    enum class Kind { copied, already_present, failed };
    Kind kind = Kind::failed;
    std::uint64_t bytes = 0;  // when copied
    std::string error;        // when failed
};

// Copies through "<destination>.migrating" and a rename, so no file is ever visible under its final
// name half-written, and a destination that appears meanwhile is kept.
CopyOutcome copy_file_via_temp(const fs::path& source, const fs::path& destination,
                               const MigrationFileOps& ops);

// Copies a folder's tree (regular files and folders only, skipping caches and in-progress names)
// into `destination`, adding to `stats`.
void copy_tree(const fs::path& source, const fs::path& destination, MigrationStats& stats,
               const MigrationFileOps& ops);

// A failure is logged only: the phase then simply runs again at the next start.
void write_marker_file(const fs::path& new_root, std::string_view name, std::string_view text,
                       const MigrationFileOps& ops);

// Phase 1 when its marker is missing; returns its notice, or none when it did not run. Logs its
// outcome.
std::optional<MigrationNotice> migrate_phase1(const Migration& m);

// Phase 2 when its marker is missing; does not log.
MigrationStats migrate_phase2(const Migration& m);

// Phase 2's thread body: runs it and logs its outcome.
void migration_phase2_thread(const Migration& m);

// Starts a job on a thread of its own.
using ThreadStarter = std::function<void(std::function<void()> job)>;

// Phase 1, then phase 2 handed to `start_thread` when its marker is missing. Returns phase 1's
// notice.
std::optional<MigrationNotice> migrate_from_predecessor(const Migration& m, const ThreadStarter& start_thread);

// The process's migration, run once by start-up before the shared state and the shell exist:
// resolves the roots, runs phase 1, keeps its notice and leaves phase 2 running on a detached
// thread. Never fails; only a thread that cannot be started ends the process.
void migrate_from_predecessor();

// The notice kept by this process's phase 1; none when phase 1 did not run.
std::optional<MigrationNotice> migration_notice();

}  // namespace vx::app
