#include "recording/reconcile.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "recording/kvex_packager.hpp"
#include "recording/kvex_reader.hpp"
#include "recording/recorder_access.hpp"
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

std::string unique_id(const std::string& id, const std::vector<Session>& rows) {
    auto taken = [&](const std::string& candidate) {
        return std::any_of(rows.begin(), rows.end(), [&](const Session& r) { return r.id == candidate; });
    };
    if (!taken(id)) return id;
    for (unsigned n = 2;; ++n) {
        std::string candidate = fmt::format("{}-{}", id, n);
        if (!taken(candidate)) return candidate;
    }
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
        const bool known = std::any_of(rows.begin(), rows.end(),
                                       [&](const Session& r) { return r.file && fs::path(*r.file) == path; });
        if (known) continue;
        auto summary = read_container_summary(path);
        if (!summary) {
            log::info("record", "ignoring {} ({})", path.string(), summary.error());
            continue;
        }
        const KvexSessionMeta& meta = summary->header.session;
        // Per-object containers belong to the tracking catalogue.
        if (tracked_kind_of_scene(meta.scene)) continue;
        const auto id = adoptable_id(meta.id, path);
        if (!id) {
            log::info("record", "ignoring {} - it declares no id that can be used as a file name", path.string());
            continue;
        }
        if (*id != meta.id)
            log::info("record", "{} declares an unusable id {}; filing it as {}", path.string(), meta.id, *id);
        Session row;
        row.id = unique_id(*id, rows);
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
    auto rows = load_sessions_catalogue(folder);
    const std::size_t before = rows.size();
    const auto active = active_session_id();
    std::erase_if(rows, [&](const Session& row) {
        if (is_active_row(row, active) || !session_files_all_missing(row)) return false;
        log_dropped(row);
        return true;
    });
    ReconcileCounts counts;
    counts.dropped = before - rows.size();
    counts.adopted = adopt_strays(folder, rows);
    if (counts.dropped || counts.adopted) {
        if (auto r = save_sessions_catalogue(folder, rows); !r)
            log::info("record", "reconcile could not save the catalogue: {}", r.error());
    }
    return counts;
}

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
