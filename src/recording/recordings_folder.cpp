/*
 * Moves the recordings folder and lists the files in it. A move creates the folder, saves the
 * preference, switches per-object tracking and then queues a message for the recorder task.
 * Listing makes three passes, over the session folders under work/, over work/tracked and over the
 * containers in sessions/, and turns each recognised file into a RecordingFileEntry before one
 * sort by age. File names supply the kind, label and start of working files, while containers
 * supply them from their header.
 */
#include "recording/recordings_folder.hpp"

#include "recording/object_tracking.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "core/user_prefs.hpp"
#include "platform/open_url.hpp"
#include "recording/file_io.hpp"
#include "recording/kvex_packager.hpp"
#include "recording/kvex_reader.hpp"
#include "recording/recorder.hpp"
#include "recording/retention.hpp"
#include "recording/sessions.hpp"
#include "recording/working_file.hpp"

namespace vx::recording {
namespace bj = boost::json;
namespace fs = std::filesystem;

void tag_invoke(bj::value_from_tag, bj::value& jv, const RecordingFileEntry& e) {
    bj::object o;
    o["path"] = e.path;
    o["fileKind"] = e.file_kind;
    // The key is present even without a label, with JSON null as its value.
    o["objectLabel"] = e.object_label ? bj::value(*e.object_label) : bj::value(nullptr);
    o["startTs"] = e.start_ts;
    o["sizeBytes"] = e.size_bytes;
    o["modifiedTs"] = e.modified_ts;
    jv = std::move(o);
}

namespace {

// Reads the whole text as a signed number or gives 0: "+12" is 12 and "-5" is -5, while "", "12x"
// and a value too large for 64 bits are all 0. The plus sign is stripped by hand because
// std::from_chars does not accept one.
std::int64_t signed_decimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s == "-") return 0;
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return 0;
    return v;
}

std::string status_base_dir(core::AppState& state) {
    return state.recording_status.read([](const RecordingStatus& s) { return s.base_dir; });
}

}  // namespace

// Takes a name apart from both ends. For "aircraft-ab-12-1700.kvexw" the suffix goes first, then
// the prefix, leaving "ab-12-1700"; the last dash splits that into label "ab-12" and start 1700.
// With no dash left, as in "ships-244", the whole rest "244" is the label and the start stays 0.
TrackedFileKind tracked_kind_of_file(std::string_view name) {
    if (name.ends_with(".kvexw")) name.remove_suffix(6);
    else if (name.ends_with(".jsonl.gz")) name.remove_suffix(9);
    static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
        {"aircraft-", "tracked_aircraft"},
        {"ships-", "tracked_ships"},
        {"satellites-", "tracked_satellites"},
        {"ground-", "tracked_ground"},
    };
    for (const auto& [prefix, kind] : kPrefixes) {
        if (!name.starts_with(prefix)) continue;
        std::string_view rest = name.substr(prefix.size());
        TrackedFileKind out{std::string(kind), std::string(rest), 0};
        // The label is everything up to the last "-": ids may hold "-", the start second never does
        // (the same reading as playback's).
        if (auto dash = rest.rfind('-'); dash != std::string_view::npos) {
            out.label = std::string(rest.substr(0, dash));
            out.start = signed_decimal(rest.substr(dash + 1));
        }
        return out;
    }
    return {"unknown", std::nullopt, 0};
}

// Success means only that the message was queued; the recorder task changes folder when it handles
// it.
Result<void> send_switch_base_dir(const fs::path& dir) {
    auto control = control_sender();
    if (!control) return err("Recording task not initialised");
    RecorderControl msg;
    msg.kind = RecorderControl::Kind::switch_base_dir;
    msg.dir = dir;
    if (auto e = control->try_send(std::move(msg)); e != SendError::none) {
        return err(fmt::format("control channel: {}", send_error_text(e)));
    }
    return ok();
}

// The order matters: a folder that cannot be created is never saved as the preference, and a
// preference that cannot be saved leaves tracking and the recorder where they are.
Result<void> set_recording_folder(core::AppState& state, const std::string& path) {
    std::error_code ec;
    create_private_directories(path, ec);
    // An empty path is refused even if creating it reported no error; ec is then clear, so the
    // message is taken from no_such_file_or_directory.
    if (ec || path.empty()) {
        return err(fmt::format("create dir: {}", ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message()));
    }
    const fs::path root = state.data_root.get();
    auto prefs = core::load_user_prefs(root);
    prefs.recording_dir = path;
    if (auto r = core::save_user_prefs(root, prefs); !r) return r;
    // This must stay the same subfolder that list_recording_files reads for tracked files.
    switch_tracking_dir(fs::path(path) / "work" / "tracked");
    return send_switch_base_dir(path);
}

Result<void> open_sessions_folder(core::AppState& state) {
    auto dir = ensure_sessions_dir(state);
    if (!dir) return std::move(dir).take_error();
    std::error_code ec;
    // An absolute path never reads as an option of the opener.
    const fs::path abs = fs::absolute(*dir, ec);
    return platform::open_url(ec ? *dir : abs.string());
}

std::vector<RecordingFileEntry> list_recordings(core::AppState& state) {
    const std::string base = status_base_dir(state);
    // The folder comes from the shared recording status, so the list is empty while that status
    // names none.
    if (base.empty()) return {};
    return list_recording_files(base);
}

// Appends to out and leaves earlier entries alone; a folder that cannot be opened adds nothing.
// Each size or time lookup has its own error code, so a failed one becomes 0 and the file is still
// listed.
void collect_recording_files(const fs::path& dir, bool tracking, std::vector<RecordingFileEntry>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (const auto& e : it) {
        if (!is_working_file_path(e.path())) continue;
        const std::string name = e.path().filename().string();
        std::error_code e2;
        const auto mtime = e.last_write_time(e2);
        const std::int64_t modified = e2 ? 0 : unix_seconds(mtime);
        std::error_code e3;
        const auto size = e.file_size(e3);
        RecordingFileEntry entry;
        entry.path = e.path().string();
        entry.size_bytes = e3 ? 0 : size;
        entry.modified_ts = modified;
        if (tracking) {
            if (name.starts_with("idx-")) continue;
            auto k = tracked_kind_of_file(name);
            if (k.kind == "unknown") continue;
            entry.file_kind = k.kind;
            entry.object_label = k.label;
            entry.start_ts = k.start;
        } else {
            auto start = bucket_start_from_file_name(e.path());
            // A working file whose name yields no bucket start is not a main bucket and is left
            // out.
            if (!start) continue;
            entry.file_kind = "main_bucket";
            entry.start_ts = *start;
        }
        out.push_back(std::move(entry));
    }
}

std::vector<RecordingFileEntry> list_recording_files(const fs::path& base) {
    std::vector<RecordingFileEntry> out;
    std::error_code ec;
    fs::directory_iterator work(base / "work", ec);
    if (!ec) {
        for (const auto& e : work) {
            std::error_code e2;
            if (!e.is_directory(e2) || e2) continue;
            // The tracking folder also lies under work/. It is skipped here and read below with
            // the tracking flag, since its names follow the per-object pattern and not the bucket
            // one.
            if (is_tracked_dir_name(e.path().filename().string())) continue;
            collect_recording_files(e.path(), false, out);
        }
    }
    const fs::path tracked = base / "work" / "tracked";
    std::error_code e3;
    (void)fs::status(tracked, e3);
    if (!e3 && fs::exists(tracked, e3)) collect_recording_files(tracked, true, out);

    std::error_code e4;
    fs::directory_iterator sessions(base / "sessions", e4);
    if (!e4) {
        for (const auto& e : sessions) {
            if (!is_kvex_name(e.path())) continue;
            // A container whose header cannot be read is left out, without ending the listing.
            auto h = read_container_header(e.path());
            if (!h) continue;
            const auto& scene = h->header.session.scene;
            auto kind = tracked_kind_of_scene(scene);
            // Only containers whose scene maps to a tracked kind are listed; ordinary sessions are
            // passed over.
            if (!kind) continue;
            RecordingFileEntry entry;
            entry.path = e.path().string();
            entry.file_kind = *kind;
            entry.object_label = object_label_of_scene(scene);
            entry.start_ts = h->header.session.started_ts;
            std::error_code e5;
            const auto size = e.file_size(e5);
            entry.size_bytes = e5 ? 0 : size;
            std::error_code e6;
            const auto mtime = e.last_write_time(e6);
            entry.modified_ts = e6 ? 0 : unix_seconds(mtime);
            out.push_back(std::move(entry));
        }
    }
    // Times 50, 0 and 70 come out as 70, 50, 0, so files whose time could not be read, stored as
    // 0, go last.
    std::stable_sort(out.begin(), out.end(),
                     [](const RecordingFileEntry& a, const RecordingFileEntry& b) { return a.modified_ts > b.modified_ts; });
    return out;
}

}  // namespace vx::recording
