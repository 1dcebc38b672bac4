// Per-object tracking: single objects (an aircraft, a ship, a satellite, a transit vehicle) recorded
// into working files of their own under <recordings>/work/tracked, for a chosen time or until
// stopped. The registry keeps the running sessions and their catalogue idx-tracked.kvexw (so they
// survive a restart); the feeds' frames become one line {data, t} per tracked object, sealed as one
// chunk per session every 5 s by the recorder's tick, which also ends the sessions whose time is
// up; an ended session is packaged into a container of the sessions folder. See docs/recording.md.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/gzip.hpp"
#include "base/result.hpp"
#include "recording/working_file.hpp"

namespace vx::recording {

inline constexpr std::size_t kMaxTrackedIdBytes = 64;
inline constexpr std::size_t kMaxTrackedLabelChars = 200;
inline constexpr std::string_view kTrackingCatalogueName = "idx-tracked.kvexw";
inline constexpr std::string_view kRegistryNotInitialised = "registry not initialised";
inline constexpr std::string_view kNoSuchSession = "no such session";

struct TrackingSession {
    std::string id;
    std::string object_type;
    std::string object_id;
    std::string object_label;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> expires_at;
    std::string file_path;
    std::uint64_t events_written = 0;

    bool operator==(const TrackingSession&) const = default;
};

// Eight keys in this order: id, objectType, objectId, objectLabel, startedAt, expiresAt (null when
// none), filePath, eventsWritten.
void append_tracking_session_json(std::string& out, const TrackingSession& s);
std::string tracking_sessions_to_json(const std::vector<TrackingSession>& sessions);
// Every key but expiresAt is required ("missing field `{}`"), a repeated key is "duplicate field
// `{}`", unknown keys are ignored.
Result<TrackingSession> tracking_session_from_json(const boost::json::value& v);
Result<std::vector<TrackingSession>> tracking_sessions_from_json(std::string_view text);

// Every character other than an ASCII letter, digit or "-" becomes one "_".
std::string safe_object_id(std::string_view object_id);
// "Aircraft", "Ship", "Satellite", "Vehicle", else "Object".
std::string_view tracking_kind_label(std::string_view object_type);
// "tracked_<domain>" for the four tracked domains.
std::optional<std::string> tracked_kind_of_domain(std::string_view object_type);
// The text with control characters dropped and at most `max_chars` characters (UTF-8 kept whole).
std::string printable_text(std::string_view text, std::size_t max_chars = kMaxTrackedLabelChars);

// The result of packaging one ended session.
struct StopOutcome {
    enum class Kind { nothing_captured, saved, failed_raw_kept };
    Kind kind = Kind::nothing_captured;
    std::string path;    // saved
    bool partial = false;
    std::string reason;  // failed_raw_kept

    static StopOutcome nothing() { return {}; }
    static StopOutcome saved(std::string p, bool partial) { return {Kind::saved, std::move(p), partial, {}}; }
    static StopOutcome failed(std::string why) { return {Kind::failed_raw_kept, {}, false, std::move(why)}; }
    bool operator==(const StopOutcome&) const = default;
};
// {"status": "saved", "path", "partial"} / {"status": "failedRawKept", "reason"} / {"status": "nothingCaptured"}
boost::json::value stop_outcome_json(const StopOutcome& o);
// NothingCaptured, Saved { path: "...", partial: false }, FailedRawKept { reason: "..." }
std::string stop_outcome_debug(const StopOutcome& o);

struct PackagingOptions {
    const Clock* clock = &system_clock();
    sealed::KeyMaterial ikm = sealed::recording_key_material();
};

// The frames a per-object file holds: lines whose "t" is a non-zero integer.
std::uint64_t count_tracked_frames(std::string_view plaintext);
// Packages one ended session's file into <sessions>/<stem>.kvex (or a free "-N" name beside a
// different recording that holds the name); runs without the registry's lock.
StopOutcome package_tracking_session(const TrackingSession& session, const std::filesystem::path& sessions_folder,
                                     const PackagingOptions& options = {});
// <sessions>/<stem>-<i>.kvex for the first i from 2 to 999 that is free.
std::optional<std::filesystem::path> free_container_name(const std::filesystem::path& sessions_folder,
                                                         std::string_view stem);

// The sessions folder of a tracking folder: "sessions" beside "work".
std::filesystem::path sessions_folder_of(const std::filesystem::path& tracking_folder);

using NameResolver = std::function<std::vector<std::string>(std::string_view name)>;

// The registry of running sessions. One reader-writer lock guards it; file work (opening,
// sealing, the catalogue) is done under the write lock, packaging never.
class TrackingRegistry {
public:
    struct Ended {
        TrackingSession session;
        std::filesystem::path sessions_folder;
    };

    TrackingRegistry(std::filesystem::path tracking_folder, const Clock* clock = &system_clock(),
                     WorkingSealing sealing = {});
    TrackingRegistry(const TrackingRegistry&) = delete;
    TrackingRegistry& operator=(const TrackingRegistry&) = delete;

    // Reads the catalogue: expired sessions are left out, the rest enter with closed files.
    void load();

    Result<TrackingSession> start(std::string_view object_type, std::string_view object_id,
                                  std::string_view object_label, std::optional<std::int64_t> duration_sec);
    std::vector<TrackingSession> list() const;
    // (session id, object id) of a domain, by startedAt, then object id, then session id.
    std::vector<std::pair<std::string, std::string>> tracked_objects(std::string_view domain) const;
    std::vector<std::string> tracked_ids(std::string_view domain) const;
    bool has_tracking(std::string_view domain) const;
    bool owns_file(const std::filesystem::path& path) const;
    bool has_session(std::string_view id) const;

    void switch_dir(const std::filesystem::path& tracking_folder);
    // (re-keyed, unresolved)
    std::pair<std::size_t, std::size_t> migrate_satellites(const NameResolver& resolver);

    void ingest(std::string_view domain, const boost::json::value& frame, std::int64_t t);
    // Seals every session, saves the catalogue when lines were sealed, and ends (and hands back)
    // the sessions whose expiry has come.
    std::vector<Ended> flush();
    Result<Ended> end(std::string_view id);
    // Ends and packages on the calling thread.
    Result<StopOutcome> stop(std::string_view id, const PackagingOptions& options = {});

    std::filesystem::path tracking_folder() const;
    std::filesystem::path sessions_folder() const;
    std::filesystem::path catalogue_path() const;
    const Clock& clock() const { return *clock_; }

private:
    struct Entry {
        std::optional<WorkingFileWriter> file;
        std::optional<gzip::Writer> pending;
        std::uint64_t pending_lines = 0;
        TrackingSession session;
    };

    void seal(Entry& e);                 // write lock held
    void save_catalogue();               // write lock held
    Ended end_locked(std::map<std::string, Entry>::iterator it);

    mutable std::shared_mutex mutex_;
    std::filesystem::path tracking_folder_;
    std::filesystem::path sessions_folder_;
    std::map<std::string, Entry> entries_;
    const Clock* clock_;
    WorkingSealing sealing_;
};

// The process-wide registry; null before init_tracking_registry.
std::shared_ptr<TrackingRegistry> tracking_registry();
// Tests and setup: publishes a registry when none is published yet (true when this one was).
bool publish_tracking_registry(std::shared_ptr<TrackingRegistry> registry);
// Tests only: forgets the published registry.
void reset_tracking_registry_for_tests();

// The clock of tracking and auto-record: the system clock, shifted by the test hooks' offset.
const Clock& tracking_clock();
void shift_tracking_clock(std::int64_t seconds);

// The free functions the rest of recording and the commands use; each answers as the registry
// would, or as an absent one does (nothing, empty, "registry not initialised").
void switch_tracking_dir(const std::filesystem::path& tracking_folder);
Result<TrackingSession> start_tracking_session(std::string_view object_type, std::string_view object_id,
                                               std::string_view object_label, std::optional<std::int64_t> duration_sec);
std::vector<TrackingSession> list_tracking_sessions();
std::vector<std::string> tracked_ids_for_domain(std::string_view domain);
bool domain_has_tracking(std::string_view domain);
std::vector<std::pair<std::string, std::string>> list_tracked_objects(std::string_view domain);
std::pair<std::size_t, std::size_t> migrate_satellite_tracking(const NameResolver& resolver);
void ingest_tracked_snapshot(std::string_view domain, const boost::json::value& frame, std::int64_t t);
Result<StopOutcome> stop_tracking_session(std::string_view id);
// The recorder's 5-second tick: seals, and hands the ended sessions' packaging to `submit`.
void flush_tracking_sessions(const std::function<void(std::function<void()>)>& submit);
// The start-up pass over the tracking folder; the number of recordings saved.
std::size_t package_finished_tracking_files(const TrackingRegistry& registry, const PackagingOptions& options = {});

}  // namespace vx::recording
