// The sessions catalogue: one `Session` row per recording session of a recordings folder, kept as a
// compact JSON array in the encrypted working file work/idx-sessions.kvexw. It is never cached:
// every change loads the file, changes it and writes it back whole under the catalogue lock, and an
// unreadable file is moved aside to idx-sessions.kvexw.bad so that recording can go on with a fresh
// one. Also here: the layout helpers of the recordings folder and the set of ids being packaged.
// See docs/recording.md.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vx::recording {

// One recording session. The members are in the order of the keys of its JSON form.
struct Session {
    std::string id;
    std::int64_t started_ts = 0;
    std::optional<std::int64_t> ended_ts;  // absent while the session runs
    std::string name;
    bool auto_ = false;                    // started by emergency auto-record
    boost::json::value scene;              // null when there is none
    std::vector<std::string> files;        // bucket files, in the order they were created
    std::optional<std::string> file;       // the packaged container
    std::uint64_t events = 0;
    // Computed by the listing; written, but ignored when read.
    std::uint64_t size_bytes = 0;
    bool container_missing = false;
    bool packaging = false;
    std::optional<std::string> tracked_kind;
};

inline constexpr std::string_view kAlreadyPackaging = "that recording is already saving - give it a moment";

// The one JSON form of a Session: the catalogue file and every command reply that carries one.
// Thirteen keys in declared order; `file` and `trackedKind` are left out when absent.
void append_session_json(std::string& out, const Session& s);
std::string session_to_json(const Session& s);
std::string sessions_to_json(const std::vector<Session>& rows);

// Strict reading: `id`, `name` and `startedTs` are required, the other stored keys take their
// defaults, a key given twice or a value of the wrong kind is an error, unknown keys (the computed
// ones included) are ignored.
Result<Session> session_from_json(const boost::json::value& v);
Result<std::vector<Session>> sessions_from_json(std::string_view text);

// <folder>/work/idx-sessions.kvexw
std::filesystem::path sessions_catalogue_path(const std::filesystem::path& folder);
// <folder>/sessions/<id>.kvex
std::filesystem::path session_container_path(const std::filesystem::path& folder, std::string_view id);
// 1 to 128 bytes of ASCII letters, digits, "-" and "_": an id that may name a file or folder.
std::optional<std::string> is_usable_session_id(std::string_view text);
// The path made canonical when it exists and lies inside the folder (component by component).
std::optional<std::filesystem::path> ensure_inside_recordings_dir(const std::filesystem::path& folder,
                                                                  const std::filesystem::path& path);

// Never fails: a missing, empty or blank catalogue is empty; an unreadable one is moved aside.
std::vector<Session> load_sessions_catalogue(const std::filesystem::path& folder);
// The same, but a catalogue that could not be read (and was moved aside) is the error, so that a
// caller deciding what may be deleted can tell it from an empty one.
Result<std::vector<Session>> load_sessions_catalogue_checked(const std::filesystem::path& folder);
// Replaces the whole file; the old file stays intact when this fails.
Result<void> save_sessions_catalogue(const std::filesystem::path& folder, const std::vector<Session>& rows);
// Moves an unreadable catalogue to idx-sessions.kvexw.bad, replacing an earlier one, and logs why.
void quarantine_sessions_catalogue(const std::filesystem::path& folder, std::string_view why);
// Replaces the row with the same id, or appends it, under the catalogue lock; a failure is logged.
void save_session_row(const std::filesystem::path& folder, const Session& session);

// Held for every load-change-save of a catalogue. Taken before the recorder's lock and before the
// packaging set's mutex, never after them.
std::mutex& sessions_catalogue_lock();

// An id's place in the set of sessions being packaged; dropping the guard takes it out again.
class PackagingGuard {
public:
    explicit PackagingGuard(std::string id) : id_(std::move(id)) {}
    PackagingGuard(PackagingGuard&& o) noexcept : id_(std::move(o.id_)) { o.id_.reset(); }
    PackagingGuard& operator=(PackagingGuard&&) = delete;
    PackagingGuard(const PackagingGuard&) = delete;
    PackagingGuard& operator=(const PackagingGuard&) = delete;
    ~PackagingGuard();
    const std::string& id() const { return *id_; }

private:
    std::optional<std::string> id_;
};

// Enters the id in the set, or fails with kAlreadyPackaging when it is there already.
Result<PackagingGuard> mark_session_packaging(std::string_view id);
bool is_session_packaging(std::string_view id);

// Whether the path's metadata can be read (links followed): absence and every other failure alike.
bool metadata_readable(const std::string& path);
// A name ending in ".kvex" in any ASCII case: a container of the sessions folder.
bool has_container_extension(const std::filesystem::path& path);

// A row none of whose files exists any more (a row that never had a file is not dead).
bool session_files_all_missing(const Session& s);
// The container's size when the row names one, else the sum of the bucket files that exist.
std::uint64_t session_size_bytes(const Session& s);

// What the listing needs of the rest of recording: the folder (none while the recorder is not
// started), the live session read under the recorder's lock, and the catalogue prune.
struct SessionListingSources {
    std::optional<std::filesystem::path> folder;
    std::optional<Session> live;
    std::function<void(const std::filesystem::path&)> prune;
};

// The rows of the catalogue with the live session, the computed fields and the per-object tracking
// containers of the sessions folder, newest first.
std::vector<Session> list_sessions(const SessionListingSources& sources);

}  // namespace vx::recording
