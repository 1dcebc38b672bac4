/*
 * Packages, renames, deletes and converts recorded sessions by editing catalogue rows and the
 * files they name. A change to a row loads the catalogue, edits the rows in memory and saves them
 * under one hold of the catalogue lock. package_session gives that lock up while the container is
 * written; the id's place in the packaging set covers the gap, and delete_recording_session tests
 * it under the same lock. Paths are checked against the recordings folder before anything is
 * deleted. Tracking containers are deleted by their own route, which judges them by the
 * container's header instead of a catalogue row.
 */
#include "recording/session_manage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <system_error>

#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "recording/file_io.hpp"
#include "recording/kvex_reader.hpp"
#include "recording/reconcile.hpp"
#include "recording/recorder_access.hpp"
#include "recording/working_file.hpp"

namespace vx::recording {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

std::atomic<const SessionManageHooks*>& hooks_slot() {
    static std::atomic<const SessionManageHooks*> slot{nullptr};
    return slot;
}

// The member pointer lets one function serve both hooks. Nothing runs when no hooks are installed
// or when the chosen std::function is empty.
void run_hook(std::function<void()> SessionManageHooks::*which) {
    const SessionManageHooks* h = hooks_slot().load();
    if (h && h->*which) (h->*which)();
}

// The crash trials kill the app while it packages. With the test hooks on (VANTORIX_TEST_HOOKS=1),
// VANTORIX_TEST_PACKAGING_PAUSE_MS holds a packaging for that long at two points, each announced
// by a log line: the container written to its temporary, and the container renamed into place
// before its row names it. Without the hooks nothing waits.
std::chrono::milliseconds packaging_pause() {
    // The environment is read once, at the first call; later changes to the variables have no
    // effect.
    static const std::chrono::milliseconds pause = [] {
        const char* hooks = std::getenv("VANTORIX_TEST_HOOKS");
        const char* ms = std::getenv("VANTORIX_TEST_PACKAGING_PAUSE_MS");
        if (!hooks || std::string_view(hooks) != "1" || !ms) return std::chrono::milliseconds(0);
        const long v = std::strtol(ms, nullptr, 10);
        // Text without a number gives 0 from strtol. The clamp turns -5 into 0 and 90000 into
        // 60000, so a pause lasts a minute at most.
        return std::chrono::milliseconds(std::clamp(v, 0L, 60'000L));
    }();
    return pause;
}

void pause_packaging(std::string_view id, std::string_view where) {
    const auto pause = packaging_pause();
    if (pause.count() <= 0) return;
    log::info("record", "test hook: packaging {} paused {} ms {}", id, pause.count(), where);
    std::this_thread::sleep_for(pause);
}

bool readable(const fs::path& path) { return metadata_readable(path.string()); }

std::string no_session(std::string_view id) { return fmt::format("no recording session {}", id); }

// Gives rows.end() when no row has the id. The iterator points into the caller's vector, so it
// must not be used after an erase or a reload.
std::vector<Session>::iterator find_row(std::vector<Session>& rows, std::string_view id) {
    return std::find_if(rows.begin(), rows.end(), [&](const Session& r) { return r.id == id; });
}

bool is_active(std::string_view id) {
    const auto active = active_session_id();
    return active && *active == id;
}

// The session's bucket files that the packager may read: a file that exists outside the
// recordings folder is left out (a catalogue row is outside input); missing ones stay for the
// packager to pass over.
std::vector<std::string> fenced_bucket_files(const fs::path& folder, const Session& session) {
    std::vector<std::string> out;
    for (const auto& f : session.files) {
        if (readable(f) && !ensure_inside_recordings_dir(folder, f)) {
            log::info("record", "{}: leaving out {} - it is not inside the recordings folder", session.id, f);
            continue;
        }
        out.push_back(f);
    }
    return out;
}

// Deletes <recordings>/work/<id> with everything in it; the failure's text when that failed.
std::optional<std::string> delete_session_work_dir(const fs::path& folder, std::string_view id) {
    // A refusal here and below is logged but returned as no error, so delete_recording_session
    // still drops the row. Only a removal that was tried and failed keeps it.
    if (!is_usable_session_id(id)) {
        std::string quoted;
        json::append_string(quoted, id);
        log::info("record", "refusing to delete working data for an unusable id {}", quoted);
        return std::nullopt;
    }
    if (is_tracked_dir_name(id)) {
        log::info("record", "refusing to delete work/{} - that is not a recording's directory", id);
        return std::nullopt;
    }
    const fs::path dir = session_work_dir(folder, id);
    if (!readable(dir)) return std::nullopt;
    const auto canonical = ensure_inside_recordings_dir(folder, dir);
    if (!canonical) {
        log::info("record", "refusing to delete {} - it is not inside the recordings folder", dir.string());
        return std::nullopt;
    }
    std::error_code ec;
    // work/ is resolved too, so that symbolic links in the folder's own path do not make the
    // comparison below fail.
    const fs::path work = fs::canonical(folder / "work", ec);
    if (ec) return std::nullopt;
    auto w = work.begin();
    auto c = canonical->begin();
    // Compares whole path components, so /r/work2/a does not pass as lying under /r/work. The end
    // test comes first because c may run out before w does.
    for (; w != work.end(); ++w, ++c) {
        if (c == canonical->end() || *c != *w) break;
    }
    // The path must go deeper than work/ itself. For work = /r/work, /r/work/a leaves c at "a" and
    // passes; /r/sessions/a stops early, and /r/work leaves c at its end, so both are refused.
    if (w != work.end() || c == canonical->end()) {
        log::info("record", "refusing to delete {} - it is not a recording's working directory", canonical->string());
        return std::nullopt;
    }
    fs::remove_all(*canonical, ec);
    // A directory that vanished in the meantime counts as deleted.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        log::info("record", "could not delete {}: {}", canonical->string(), ec.message());
        return ec.message();
    }
    return std::nullopt;
}

// Code points with Unicode's White_Space property at the front (or back) of the text.
std::size_t leading_space(std::string_view text) {
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(text.size());
    while (i < n) {
        // U8_NEXT moves i past the code point, so its start is kept: two spaces before "a" give 2.
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(text.data(), i, n, c);
        // c is negative for malformed UTF-8. Such bytes count as text and end the trimming instead
        // of being cut.
        if (c < 0 || !u_isUWhiteSpace(c)) return static_cast<std::size_t>(start);
    }
    return text.size();
}

std::size_t trailing_space(std::string_view text) {
    auto i = static_cast<std::int32_t>(text.size());
    while (i > 0) {
        // U8_PREV moves i back to the start of the code point, so the end is kept. For "a" and a
        // no-break space (3 bytes), the first pass goes from 3 to 1, the second stops at "a" with
        // end = 1, and the result is 2.
        const std::int32_t end = i;
        UChar32 c = 0;
        U8_PREV(text.data(), 0, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) return text.size() - static_cast<std::size_t>(end);
    }
    return text.size();
}

}  // namespace

// Only the pointer is stored: the hooks object must outlive its use, and a null pointer turns the
// hooks off.
void set_session_manage_hooks_for_tests(const SessionManageHooks* hooks) { hooks_slot().store(hooks); }

std::string trim_unicode_space(std::string_view text) {
    text.remove_prefix(leading_space(text));
    // Measured on the text already cut at the front. A text of white space alone is empty by now,
    // so its length is not removed twice.
    text.remove_suffix(trailing_space(text));
    return std::string(text);
}

std::vector<Session> list_recording_sessions() {
    const RecorderAccess& rec = recorder_access();
    const auto folder = rec.base_dir();
    if (!folder) return {};
    return list_sessions({folder, rec.active(), prune_sessions_catalogue});
}

std::optional<Session> resolve_session_for_playback(std::string_view id) {
    auto rows = list_recording_sessions();
    auto it = find_row(rows, id);
    if (it == rows.end()) return std::nullopt;
    return std::move(*it);
}

Result<std::string> package_session(const fs::path& folder, const Session& session) {
    return package_session(folder, session, PackageOptions{});
}

// Works in three stages: join the packaging set under the catalogue lock, write the container with
// the lock free, then take the lock again to update the row. The guard is declared outside the
// first locked block so that the id stays marked until the function returns, the row update
// included.
Result<std::string> package_session(const fs::path& folder, const Session& session, const PackageOptions& options) {
    // The id joins the packaging set under the catalogue lock and only while its row is there: a
    // delete holds that lock for its whole run, so either it sees this packaging and refuses, or it
    // has removed the row and this job gives up before writing a container that reconcile would
    // bring back.
    std::optional<PackagingGuard> guard;
    run_hook(&SessionManageHooks::package_joining);
    {
        std::lock_guard lock(sessions_catalogue_lock());
        auto rows = load_sessions_catalogue(folder);
        if (find_row(rows, session.id) == rows.end()) return err(no_session(session.id));
        auto g = mark_session_packaging(session.id);
        if (!g) return std::move(g).take_error();
        guard.emplace(std::move(*g));
    }
    const fs::path dest = session_container_path(folder, session.id);
    PackageSource source;
    source.id = session.id;
    source.name = session.name;
    source.started_ts = session.started_ts;
    source.ended_ts = session.ended_ts;
    source.auto_ = session.auto_;
    source.scene = session.scene;
    source.files = fenced_bucket_files(folder, session);
    // Only a session whose listed files were all left out by the fence fails here. One that lists
    // no files at all goes on to the packager.
    if (source.files.empty() && !session.files.empty())
        return err(fmt::format("\"{}\" has no recording files left to package", session.name));
    PackageOptions paused = options;
    if (packaging_pause().count() > 0) {
        // The caller's own before_verify still runs, ahead of the pause. It is copied into the
        // lambda, while session is held by reference, which is enough because package_recording is
        // called within this function.
        paused.before_verify = [&session, inner = options.before_verify](const fs::path& temp) {
            if (inner) inner(temp);
            pause_packaging(session.id, "with the container in its temporary");
        };
    }
    // Runs without the catalogue lock, so a long packaging does not hold up renames or deletes of
    // other sessions.
    if (auto r = package_recording(source, std::nullopt, dest, paused); !r) return std::move(r).take_error();
    pause_packaging(session.id, "with the container in place, before its row names it");

    std::lock_guard lock(sessions_catalogue_lock());
    // The catalogue is loaded afresh because it may have changed while the lock was free. Saving
    // the rows from the first load would undo, for example, a rename made meanwhile.
    auto rows = load_sessions_catalogue(folder);
    auto row = find_row(rows, session.id);
    // A row that has gone by now is not an error: the container stays where it is and its path is
    // returned, but no row is added back.
    if (row == rows.end()) {
        log::info("record", "packaged {} but its catalogue row is gone", session.id);
        return dest.string();
    }
    row->file = dest.string();
    // An end time already in the row wins; the caller's copy only fills a gap.
    if (!row->ended_ts) row->ended_ts = session.ended_ts;
    // Frames taken before the stop can be written after it: the row counts what the file holds.
    if (auto summary = read_container_summary(dest)) row->events = summary->events;
    if (auto r = save_sessions_catalogue(folder, rows); !r) return std::move(r).take_error();
    return dest.string();
}

// Takes its own copy of the session, since the job may run after the caller's has gone. The log is
// the only place its outcome appears.
void package_session_job(const fs::path& folder, Session session) {
    auto r = package_session(folder, session);
    if (r) log::info("record", "packaged {} -> {}", session.id, *r);
    else log::info("record", "could not package {}: {}", session.id, r.error());
}

// Tests for existence before the fence, so a missing file is absent wherever its path points, and
// refused is kept for files that exist. The deletes of whole sessions treat only failed as a
// reason to keep the row.
FileRemoval delete_file_inside_recordings_dir(const fs::path& folder, const fs::path& path) {
    if (!readable(path)) return {FileRemovalKind::absent, {}};
    const auto canonical = ensure_inside_recordings_dir(folder, path);
    if (!canonical) {
        log::info("record", "refusing to delete {} - it is not inside the recordings folder", path.string());
        return {FileRemovalKind::refused, {}};
    }
    if (::unlink(canonical->c_str()) == 0) return {FileRemovalKind::removed, {}};
    // errno is copied before logging, which may change it.
    const int e = errno;
    // The file went away between the test above and the unlink, which is as good as absent.
    if (e == ENOENT) return {FileRemovalKind::absent, {}};
    log::info("record", "could not delete {}: {}", canonical->string(), sys_error(e));
    return {FileRemovalKind::failed, sys_error(e)};
}

Result<void> rename_recording_session(std::string_view id, std::string_view name) {
    const auto folder = recorder_access().base_dir();
    if (!folder) return err(std::string(kNotInitialised));
    const std::string trimmed = trim_unicode_space(name);
    if (trimmed.empty()) return err("a recording needs a name");
    std::lock_guard lock(sessions_catalogue_lock());
    auto rows = load_sessions_catalogue(*folder);
    auto row = find_row(rows, id);
    if (row == rows.end()) return err(no_session(id));
    row->name = trimmed;
    // The catalogue is saved before the live session is touched, so a failed save leaves the old
    // name in both.
    if (auto r = save_sessions_catalogue(*folder, rows); !r) return r;
    // The running session carries the name into its stop and its container.
    recorder_access().update_active([&](Session& s) {
        // The active session may be a different one from the session renamed, so the id is
        // compared inside the update.
        if (s.id == id) s.name = trimmed;
    });
    return ok();
}

// Removes the files first and saves the catalogue without the row last. Until that save the row is
// gone only from memory, so any early return leaves it in the catalogue for a retry.
Result<void> delete_recording_session(std::string_view id) {
    const auto folder = recorder_access().base_dir();
    if (!folder) return err(std::string(kNotInitialised));
    std::lock_guard lock(sessions_catalogue_lock());
    if (is_active(id)) return err(std::string(kStillRunning));
    // Tested with the catalogue lock held: package_session joins the set under the same lock, so
    // no packaging can begin between this test and the end of the delete.
    if (is_session_packaging(id)) return err(std::string(kStillSaving));
    auto rows = load_sessions_catalogue(*folder);
    auto it = find_row(rows, id);
    // Deleting an id that has no row succeeds, so a repeated request does no harm.
    if (it == rows.end()) {
        log::info("record", "delete {}: no such row - it is already gone", id);
        return ok();
    }
    // Moved out before the erase, because the file paths are still needed below.
    const Session row = std::move(*it);
    rows.erase(it);
    run_hook(&SessionManageHooks::delete_checked);

    std::optional<std::string> failure;
    if (row.file) {
        auto r = delete_file_inside_recordings_dir(*folder, *row.file);
        if (r.kind == FileRemovalKind::failed) failure = r.error;
    }
    // One failure does not stop the loop: the remaining files are still tried and the first error
    // text is the one reported. On a retry the files already removed come back as absent and do
    // not count as failures.
    for (const auto& f : row.files) {
        auto r = delete_file_inside_recordings_dir(*folder, f);
        if (r.kind == FileRemovalKind::failed && !failure) failure = r.error;
    }
    const auto folder_failure = delete_session_work_dir(*folder, row.id);
    if (!failure) failure = folder_failure;
    if (failure) {
        return err(fmt::format("part of that recording could not be deleted ({}) - the entry was kept so you "
                               "can retry once its folder is writable again",
                               *failure));
    }
    return save_sessions_catalogue(*folder, rows);
}

Result<void> delete_tracked_recording(std::string_view id) {
    const auto folder = recorder_access().base_dir();
    if (!folder) return err(std::string(kNotInitialised));
    if (!is_usable_session_id(id)) return err("that is not a recording this app made");
    // The id is held in the packaging set while the container is checked and deleted; if it cannot
    // be marked, that error is returned and nothing is touched.
    auto guard = mark_session_packaging(id);
    if (!guard) return std::move(guard).take_error();
    const fs::path path = session_container_path(*folder, id);
    if (!readable(path)) {
        log::info("record", "delete {}: that container is already gone", id);
        return ok();
    }
    auto header = read_container_header(path);
    // Without a header the container's kind is unknown, so the file is kept.
    if (!header) return err(fmt::format("that recording could not be read, so it was not deleted ({})", header.error()));
    // The scene in the header, not the id, decides: a container of an ordinary session is turned
    // away, because deleting it here would leave its catalogue row behind.
    if (!tracked_kind_of_scene(header->header.session.scene))
        return err("that is a recording session - delete it from its own row");
    const auto canonical = ensure_inside_recordings_dir(*folder, path);
    if (!canonical) return err("that recording is not inside the recordings folder");
    if (::unlink(canonical->c_str()) != 0) return err(fmt::format("could not delete it: {}", sys_error(errno)));
    return ok();
}

void tag_invoke(bj::value_from_tag, bj::value& v, const DeleteAllResult& r) {
    bj::object o;
    o["deleted"] = r.deleted;
    o["failed"] = r.failed;
    o["stillSaving"] = r.still_saving;
    o["skippedRunning"] = r.skipped_running;
    v = std::move(o);
}

Result<DeleteAllResult> delete_all_recording_sessions() {
    if (!recorder_access().base_dir()) return err(std::string(kNotInitialised));
    DeleteAllResult out;
    // Walks a snapshot of the list without holding the catalogue lock, since
    // delete_recording_session takes that lock itself. One running session, one being packaged and
    // two removed give deleted 2, stillSaving 1 and skippedRunning true.
    for (const auto& row : list_recording_sessions()) {
        // No end time is taken to mean the session is still running.
        if (!row.ended_ts) {
            out.skipped_running = true;
            continue;
        }
        // An early test that sorts the counts. A packaging that begins after it makes the delete
        // itself refuse, and the row is then counted as failed.
        if (is_session_packaging(row.id)) {
            ++out.still_saving;
            continue;
        }
        auto r = row.tracked_kind ? delete_tracked_recording(row.id) : delete_recording_session(row.id);
        if (r) {
            ++out.deleted;
        } else {
            log::info("record", "delete-all: {} was not deleted ({})", row.id, r.error());
            ++out.failed;
        }
    }
    return out;
}

Result<std::string> convert_recording_session(std::string_view id) {
    const auto folder = recorder_access().base_dir();
    if (!folder) return err(std::string(kNotInitialised));
    // Both tests are made without the catalogue lock and serve to give a clear answer early;
    // package_session checks the row and joins the packaging set again under the lock.
    if (is_active(id)) return err(std::string(kStillRunning));
    if (is_session_packaging(id)) return err(std::string(kAlreadyPackaging));
    auto rows = list_recording_sessions();
    auto row = find_row(rows, id);
    if (row == rows.end()) return err(no_session(id));
    // A row can name a container that is no longer there; such a session is packaged again from
    // its buckets.
    if (row->file && readable(*row->file)) return *row->file;
    return package_session(*folder, *row);
}

}  // namespace vx::recording
