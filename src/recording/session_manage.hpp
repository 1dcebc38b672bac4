// Operations on whole recorded sessions: packaging a stopped session into its container, and the
// rename, delete and convert commands of the recordings panel. See docs/recording.md.
//
// Locks: the catalogue lock is taken before the recorder's lock and before the packaging set's
// mutex. A session joins the packaging set only under the catalogue lock and only while its row is
// still in the catalogue, and deletion holds that lock for its whole run, so a packaging job that
// was queued before a delete can never write a container for the deleted session.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "recording/kvex_packager.hpp"
#include "recording/sessions_catalogue.hpp"

namespace vx::recording {

inline constexpr std::string_view kNotInitialised = "Recording is not initialised yet";
inline constexpr std::string_view kStillRunning = "that recording is still running - stop it first";
inline constexpr std::string_view kStillSaving = "that recording is still being saved - give it a moment";

// Packages the session's buckets into sessions/<id>.kvex, verifies it and records the file in the
// catalogue row; the container's path, or an error text. A session whose row has left the
// catalogue (it was deleted) is not packaged: "no recording session <id>".
Result<std::string> package_session(const std::filesystem::path& folder, const Session& session);
// As above with the packager's options (tests reach into the run through before_verify).
Result<std::string> package_session(const std::filesystem::path& folder, const Session& session,
                                    const PackageOptions& options);

// package_session as the recorder runs it on the blocking pool after a stop: the outcome is logged.
void package_session_job(const std::filesystem::path& folder, Session session);

// The listed row (computed fields included) that playback is asked to open; none when no row has
// that id.
std::optional<Session> resolve_session_for_playback(std::string_view id);

// The command list_recording_sessions: the catalogue pruned, with the live session, the computed
// fields and the tracking containers, newest first; empty before the recorder has a folder.
std::vector<Session> list_recording_sessions();

enum class FileRemovalKind { removed, absent, refused, failed };
struct FileRemoval {
    FileRemovalKind kind = FileRemovalKind::absent;
    std::string error;  // the system's text, for failed
};
// Deletes one file named by a catalogue row, only when it lies inside the recordings folder.
FileRemoval delete_file_inside_recordings_dir(const std::filesystem::path& folder, const std::filesystem::path& path);

Result<void> rename_recording_session(std::string_view id, std::string_view name);
Result<void> delete_recording_session(std::string_view id);
// A per-object tracking container of the sessions folder.
Result<void> delete_tracked_recording(std::string_view id);

struct DeleteAllResult {
    std::uint64_t deleted = 0;
    std::uint64_t failed = 0;
    std::uint64_t still_saving = 0;
    bool skipped_running = false;
};
// {"deleted","failed","stillSaving","skippedRunning"} in this order.
void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const DeleteAllResult& r);
Result<DeleteAllResult> delete_all_recording_sessions();

// A stopped session as one container: the existing container's path when it has one, otherwise
// the path of the one packaged now.
Result<std::string> convert_recording_session(std::string_view id);

// Points inside the two operations that race, for tests to interleave them deterministically:
// `delete_checked` runs in delete_recording_session after its checks, the catalogue lock held;
// `package_joining` runs in package_session just before it asks for the catalogue lock.
struct SessionManageHooks {
    std::function<void()> delete_checked;
    std::function<void()> package_joining;
};
void set_session_manage_hooks_for_tests(const SessionManageHooks* hooks);

// The name with white space (Unicode's) cut from both ends.
std::string trim_unicode_space(std::string_view text);

}  // namespace vx::recording
