/*
 * Measures what the recordings take up on disk and deletes raw buckets that have outlived the
 * retention. Both routines walk the session folders under work/ and read the sessions catalogue.
 * The scan adds up buckets, catalogued files and containers without a row into one
 * RecordingStatus. Pruning first collects the paths that must stay, then goes folder by folder and
 * deletes only in quiet ones whose container can be opened. Filesystem errors are taken as codes
 * and lead to skipping, so one bad entry does not stop the walk.
 */
#include "recording/retention.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "recording/kvex_reader.hpp"
#include "recording/recorder.hpp"
#include "recording/recorder_state.hpp"
#include "recording/sessions_catalogue.hpp"
#include "recording/working_file.hpp"

namespace vx::recording {
namespace fs = std::filesystem;

namespace {

// Folds only ASCII letters, so ".KVEX" matches whatever the locale.
bool is_kvex_name(const fs::path& p) {
    const std::string ext = p.extension().string();
    if (ext.size() != 5) return false;
    std::string lower;
    for (char c : ext) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == ".kvex";
}

// Session folders under work/: real folders (links followed), never the tracking folder.
std::vector<fs::directory_entry> session_folders(const fs::path& base, std::error_code& ec) {
    std::vector<fs::directory_entry> out;
    fs::directory_iterator it(base / "work", ec);
    if (ec) return out;
    for (const auto& e : it) {
        std::error_code e2;
        if (!e.is_directory(e2) || e2) continue;
        if (is_tracked_dir_name(e.path().filename().string())) continue;
        out.push_back(e);
    }
    return out;
}

std::uint64_t file_size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

bool exists_now(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

}  // namespace

std::int64_t unix_seconds(fs::file_time_type t) {
    const auto sys = std::chrono::file_clock::to_sys(t);
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
    // Times before 1970 become 0, the value callers also use for a time they could not read.
    return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

RecordingStatus scan_recording_status(const RecorderWriter& writer, std::int64_t retention) {
    const fs::path& base = writer.base_dir;
    RecordingStatus st;
    // The extreme start values let the first bucket replace lo: starts 1200 and 600 give oldest
    // 600 and newest 1200. If lo is still the maximum at the end, no bucket was found and 0 is
    // reported.
    std::int64_t lo = std::numeric_limits<std::int64_t>::max();
    std::int64_t hi = 0;
    std::error_code ec;
    for (const auto& folder : session_folders(base, ec)) {
        std::error_code e2;
        fs::directory_iterator it(folder.path(), e2);
        if (e2) continue;
        for (const auto& f : it) {
            if (!is_working_file_path(f.path())) continue;
            const auto start = bucket_start_from_file_name(f.path());
            if (!start) continue;
            std::error_code e3;
            const auto size = fs::file_size(f.path(), e3);
            if (!e3) {
                ++st.bucket_count;
                st.disk_bytes += size;
            }
            lo = std::min(lo, *start);
            hi = std::max(hi, *start);
        }
    }
    st.oldest_timestamp = lo == std::numeric_limits<std::int64_t>::max() ? 0 : lo;
    st.newest_timestamp = hi;

    const auto rows = load_sessions_catalogue(base);
    st.session_count = rows.size();
    // Holds the paths already added to session_bytes, so a file named by several rows is counted
    // once. Paths are compared as written, not by the file they lead to.
    std::set<fs::path> counted;
    auto count_path = [&](const fs::path& p) {
        if (counted.insert(p).second) st.session_bytes += file_size_or_zero(p);
    };
    for (const auto& row : rows) {
        // A row with a container counts the container alone; its raw files count only when it has
        // none.
        if (row.file) {
            count_path(fs::path(*row.file));
        } else {
            for (const auto& f : row.files) count_path(fs::path(f));
        }
    }
    std::error_code e4;
    fs::directory_iterator sessions(base / "sessions", e4);
    if (!e4) {
        for (const auto& e : sessions) {
            // Catalogued containers were counted with their rows. With 3 rows and 5 containers, 3
            // of them listed, the other 2 bring session_count to 5.
            if (!is_kvex_name(e.path()) || counted.count(e.path())) continue;
            counted.insert(e.path());
            std::error_code e5;
            const auto size = e.file_size(e5);
            if (!e5) st.session_bytes += size;
            ++st.session_count;
        }
    }
    st.enabled = recording_enabled.load();
    st.base_dir = base.string();
    st.retention_minutes = retention;
    st.events_recorded = writer.events_written;
    return st;
}

void prune_expired_buckets(const RecorderWriter& writer, std::int64_t retention, const Clock& clock) {
    const fs::path& base = writer.base_dir;
    // Retention is in minutes and the clock in seconds: at 10000 with 60 minutes the cutoff is
    // 6400. A folder whose newest file is from 6400 is kept, and one from 6399 goes on to the next
    // checks.
    const std::int64_t cutoff = clock.unix_s() - retention * 60;

    // An unreadable catalogue says nothing about which buckets are safe in a container: then
    // nothing is deleted at all.
    auto rows = load_sessions_catalogue_checked(base);
    if (!rows) return;
    std::set<fs::path> protect;
    for (const auto& row : *rows) {
        // Once a row's container exists, its raw files need no protection from the catalogue;
        // until then each of them is protected.
        if (row.file && exists_now(fs::path(*row.file))) continue;
        for (const auto& f : row.files) protect.insert(fs::path(f));
    }
    // The running session's files are protected as well, whatever its catalogue row says.
    if (auto live = active_session()) {
        for (const auto& f : live->files) protect.insert(fs::path(f));
    }

    std::error_code ec;
    for (const auto& folder : session_folders(base, ec)) {
        const std::string name = folder.path().filename().string();
        // The writer's current bucket folder is left alone, however old its files look.
        if (writer.bucket_session_id && name == *writer.bucket_session_id) continue;
        // session_folders follows links, so a folder may lead elsewhere; one that fails this check
        // is skipped before anything in it is deleted.
        if (!ensure_inside_recordings_dir(base, folder.path())) continue;

        std::int64_t newest = 0;
        {
            std::error_code e2;
            fs::directory_iterator it(folder.path(), e2);
            if (!e2) {
                for (const auto& f : it) {
                    std::error_code e3;
                    const auto t = f.last_write_time(e3);
                    if (!e3) newest = std::max(newest, unix_seconds(t));
                }
            }
        }
        // Any file's time counts here, not only a bucket's. A newest of 0 means an empty folder or
        // no readable time; it does not keep the folder, so an empty one reaches the removal at
        // the end.
        if (newest > 0 && newest >= cutoff) continue;

        // The buckets are the only copy of a session until its container opens: a folder whose
        // container is missing or unreadable keeps them, whatever the catalogue says.
        bool packaged = false;
        // Tries the session's standard container path and then the paths that catalogue rows with
        // this id give. One that exists and whose header reads is enough.
        std::vector<fs::path> containers{session_container_path(base, name)};
        for (const auto& row : *rows) {
            if (row.id == name && row.file) containers.emplace_back(*row.file);
        }
        for (const auto& c : containers) {
            if (exists_now(c) && read_container_header(c)) {
                packaged = true;
                break;
            }
        }

        std::error_code e4;
        fs::directory_iterator again(folder.path(), e4);
        if (e4) continue;
        // Paths are gathered first and removed after the walk, because the standard leaves open
        // what a directory iterator shows when entries vanish under it.
        std::vector<fs::path> doomed;
        for (const auto& f : again) {
            if (!is_working_file_path(f.path()) || protect.count(f.path())) continue;
            if (!packaged) continue;
            doomed.push_back(f.path());
        }
        for (const auto& p : doomed) {
            std::error_code e5;
            fs::remove(p, e5);
        }
        std::error_code e6;
        fs::remove(folder.path(), e6);  // only when it is empty now
    }
}

}  // namespace vx::recording
