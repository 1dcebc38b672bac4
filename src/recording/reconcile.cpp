#include "recording/reconcile.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "recording/kvex_packager.hpp"
#include "recording/file_io.hpp"
#include "recording/kvex_reader.hpp"
#include "recording/recorder_access.hpp"
#include "recording/session_ids.hpp"
#include "recording/session_manage.hpp"
#include "recording/sessions_catalogue.hpp"
#include "recording/working_file.hpp"
#include "shell/asset_request.hpp"

namespace vx::recording {
namespace fs = std::filesystem;

namespace {

// Last-write time in whole Unix seconds; none when unreadable or before the epoch.
std::optional<std::int64_t> last_write_s(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

void log_dropped(const Session& row) {
    log::info("record", "dropping session {} - neither its recording file nor its buckets are left", row.id);
}

bool is_active_row(const Session& row, const std::optional<std::string>& active) {
    return active && row.id == *active;
}

// The id a stray container is filed under: its own when usable, else its file stem.
std::optional<std::string> adoptable_id(const std::string& declared, const fs::path& path) {
    if (is_usable_session_id(declared) && !is_tracked_dir_name(declared)) return declared;
    const std::string stem = path.stem().string();
    if (is_usable_session_id(stem) && !is_tracked_dir_name(stem)) return stem;
    return std::nullopt;
}

// Two spellings of one file compare equal; a path that cannot be resolved compares as written.
fs::path same_file_key(const std::string& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(fs::path(p), ec);
    return ec ? fs::path(p) : c;
}

// Puts each container with the row its header names. A kill between the packager's rename and
// the row's update left the row without its `file`; an earlier reconcile then filed the
// container under a new "-2" row, so two rows stood for one recording and deleting the copy
// deleted the original's container. Such a container goes back to the row of its header's id
// (when that row has none), and no file stays with two rows: only the row its header names, or
// else the first, keeps it. A row that loses its file so and has no bucket of its own stood only
// for that copy, and goes.
bool mend_owners(std::vector<Session>& rows, const std::optional<std::string>& active) {
    bool changed = false;
    std::vector<bool> copy_only(rows.size(), false);
    std::map<fs::path, std::size_t> owner;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Session& row = rows[i];
        if (!row.file || is_active_row(row, active)) continue;
        const fs::path key = same_file_key(*row.file);
        std::optional<std::string> declared;
        if (auto h = read_container_header(*row.file)) declared = h->header.session.id;
        if (declared && *declared != row.id) {
            auto home = std::find_if(rows.begin(), rows.end(), [&](const Session& r) {
                return r.id == *declared && !r.file && !is_active_row(r, active);
            });
            if (home != rows.end()) {
                log::info("record", "{} belongs to session {}, not {}; filed with it again", *row.file, home->id, row.id);
                home->file = std::move(row.file);
                row.file.reset();
                copy_only[i] = row.files.empty();
                if (!home->ended_ts) home->ended_ts = row.ended_ts;
                if (home->events == 0) home->events = row.events;
                changed = true;
                owner.emplace(key, static_cast<std::size_t>(home - rows.begin()));
                continue;
            }
        }
        auto [it, fresh] = owner.emplace(key, i);
        if (fresh) continue;
        Session& first = rows[it->second];
        // The header's own id wins over the first row that names the file.
        Session& loser = declared && row.id == *declared && first.id != *declared ? first : row;
        if (&loser == &first) it->second = i;
        log::info("record", "{} was named by two sessions; {} no longer names it", *loser.file, loser.id);
        loser.file.reset();
        copy_only[static_cast<std::size_t>(&loser - rows.data())] = loser.files.empty();
        changed = true;
    }
    std::size_t k = 0;
    std::erase_if(rows, [&](const Session& r) {
        if (!copy_only[k++]) return false;
        log::info("record", "dropping session {} - it stood only for a recording that belongs to another session", r.id);
        return true;
    });
    return changed;
}

std::uint64_t adopt_strays(const fs::path& folder, std::vector<Session>& rows) {
    std::uint64_t adopted = 0;
    std::error_code ec;
    fs::directory_iterator it(folder / "sessions", ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        if (!has_container_extension(path)) continue;
        const fs::path key = same_file_key(path.string());
        const bool known = std::any_of(rows.begin(), rows.end(),
                                       [&](const Session& r) { return r.file && same_file_key(*r.file) == key; });
        if (known) continue;
        auto summary = read_container_summary(path);
        if (!summary) {
            log::info("record", "ignoring {} ({})", path.string(), summary.error());
            continue;
        }
        const KvexSessionMeta& meta = summary->header.session;
        // Per-object containers belong to the tracking catalogue.
        if (tracked_kind_of_scene(meta.scene)) continue;
        // The row of the session it was packaged from, when a kill kept its `file` from being
        // written: the container is that row's, not a new recording.
        const auto active = active_session_id();
        auto home = std::find_if(rows.begin(), rows.end(), [&](const Session& r) {
            return r.id == meta.id && !r.file && !is_active_row(r, active);
        });
        if (home != rows.end()) {
            home->file = shell::utf8_lossy(path.string());
            if (!home->ended_ts) home->ended_ts = meta.ended_ts;
            if (home->events == 0) home->events = summary->events;
            log::info("record", "filing recording {} with its session {}", path.string(), home->id);
            ++adopted;
            continue;
        }
        const auto id = adoptable_id(meta.id, path);
        if (!id) {
            log::info("record", "ignoring {} - it declares no id that can be used as a file name", path.string());
            continue;
        }
        if (*id != meta.id)
            log::info("record", "{} declares an unusable id {}; filing it as {}", path.string(), meta.id, *id);
        Session row;
        row.id = unique_session_id(*id, rows);
        row.name = meta.name;
        row.started_ts = meta.started_ts;
        row.ended_ts = meta.ended_ts;
        row.auto_ = meta.auto_;
        row.scene = meta.scene;
        row.events = summary->events;
        row.file = shell::utf8_lossy(path.string());
        log::info("record", "adopting recording {} ({})", path.string(), row.name);
        rows.push_back(std::move(row));
        ++adopted;
    }
    return adopted;
}

}  // namespace

void close_dangling_sessions(const fs::path& folder) {
    std::lock_guard lock(sessions_catalogue_lock());
    const auto active = active_session_id();
    auto rows = load_sessions_catalogue(folder);
    bool changed = false;
    for (auto& row : rows) {
        if (row.ended_ts || is_active_row(row, active)) continue;
        std::int64_t end = row.started_ts;
        for (const auto& f : row.files) {
            if (auto t = last_write_s(f)) end = std::max(end, *t);
        }
        row.ended_ts = end;
        changed = true;
        log::info("record", "closing session left open by an unclean exit: {}", row.id);
    }
    if (!changed) return;
    if (auto r = save_sessions_catalogue(folder, rows); !r)
        log::info("record", "could not close dangling sessions: {}", r.error());
}

ReconcileCounts reconcile_sessions(const fs::path& folder) {
    std::lock_guard lock(sessions_catalogue_lock());
    // Temporaries of a packager or a catalogue save that was killed: nothing will finish them.
    for (const fs::path& dir : {folder, folder / "sessions", folder / "work" / "tracked"}) remove_dead_temp_files(dir);
    auto rows = load_sessions_catalogue(folder);
    const std::size_t before = rows.size();
    const auto active = active_session_id();
    const bool mended = mend_owners(rows, active);
    std::erase_if(rows, [&](const Session& row) {
        if (is_active_row(row, active) || !session_files_all_missing(row)) return false;
        log_dropped(row);
        return true;
    });
    ReconcileCounts counts;
    counts.dropped = before - rows.size();
    counts.adopted = adopt_strays(folder, rows);
    if (mended || counts.dropped || counts.adopted) {
        if (auto r = save_sessions_catalogue(folder, rows); !r)
            log::info("record", "reconcile could not save the catalogue: {}", r.error());
    }
    return counts;
}

namespace {

// A bucket that was created but never had a chunk sealed into it (a session killed before its
// first seal): header only, empty, or a first chunk cut short. Nothing in it can ever be read.
bool holds_no_chunk(const std::string& path) {
    auto chunks = read_working_chunks_file(path);
    return chunks && chunks->plaintext.empty() && !chunks->damage;
}

// A row whose conversion failed and whose every bucket holds no chunk is settled once: those
// files are removed (nothing is in them) and the row keeps no bucket, so later starts do not try
// it again. It stays listed, as a recording that never wrote anything.
void settle_if_never_sealed(const fs::path& folder, const Session& failed) {
    if (failed.files.empty() || !std::all_of(failed.files.begin(), failed.files.end(), [](const std::string& f) {
            return !metadata_readable(f) || holds_no_chunk(f);
        }))
        return;
    std::lock_guard lock(sessions_catalogue_lock());
    auto rows = load_sessions_catalogue(folder);
    auto row = std::find_if(rows.begin(), rows.end(), [&](const Session& r) { return r.id == failed.id; });
    if (row == rows.end() || row->file || row->files != failed.files) return;
    for (const auto& f : row->files) {
        const FileRemoval r = delete_file_inside_recordings_dir(folder, f);
        if (r.kind == FileRemovalKind::failed || r.kind == FileRemovalKind::refused) return;
    }
    row->files.clear();
    if (auto r = save_sessions_catalogue(folder, rows); !r) {
        log::info("record", "could not settle {}: {}", failed.id, r.error());
        return;
    }
    log::info("record", "{} was stopped before anything was sealed into it; its empty files are removed and it is not "
                        "converted again",
              failed.id);
}

}  // namespace

LegacyCounts convert_legacy_recordings(const fs::path& folder) {
    const auto active = active_session_id();
    std::vector<Session> candidates;
    for (auto& row : load_sessions_catalogue(folder)) {
        if (row.file || !row.ended_ts || is_active_row(row, active)) continue;
        if (std::none_of(row.files.begin(), row.files.end(), metadata_readable)) continue;
        candidates.push_back(std::move(row));
    }
    LegacyCounts counts;
    if (candidates.empty()) return counts;
    log::info("record", "converting {} legacy recording(s) to .kvex", candidates.size());
    for (const auto& row : candidates) {
        auto r = package_session(folder, row);
        if (r) {
            log::info("record", "converted {} -> {}", row.id, *r);
            ++counts.converted;
        } else {
            log::info("record", "could not convert {}: {}", row.id, r.error());
            ++counts.left;
            settle_if_never_sealed(folder, row);
        }
    }
    log::info("record", "legacy conversion done: {} converted, {} left as-is", counts.converted, counts.left);
    return counts;
}

void reconcile_and_convert_job(const fs::path& folder) {
    const auto counts = reconcile_sessions(folder);
    if (counts.dropped || counts.adopted)
        log::info("record", "reconcile: {} row(s) dropped, {} recording(s) adopted", counts.dropped, counts.adopted);
    convert_legacy_recordings(folder);
}

void reconcile_job(const fs::path& folder) { reconcile_sessions(folder); }

void prune_sessions_catalogue(const fs::path& folder) {
    std::lock_guard lock(sessions_catalogue_lock());
    auto rows = load_sessions_catalogue(folder);
    if (rows.empty()) return;
    const auto active = active_session_id();
    std::vector<Session> kept;
    kept.reserve(rows.size());
    bool changed = false;
    for (auto& row : rows) {
        if (is_active_row(row, active)) {
            kept.push_back(std::move(row));
            continue;
        }
        if (session_files_all_missing(row)) {
            log_dropped(row);
            changed = true;
            continue;
        }
        const std::size_t n = row.files.size();
        std::erase_if(row.files, [](const std::string& f) { return !metadata_readable(f); });
        if (row.files.size() != n) changed = true;
        kept.push_back(std::move(row));
    }
    if (!changed) return;
    if (auto r = save_sessions_catalogue(folder, kept); !r)
        log::info("record", "prune could not save the catalogue: {}", r.error());
}

}  // namespace vx::recording
