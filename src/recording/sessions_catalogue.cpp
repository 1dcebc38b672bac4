/*
 * Turns recording sessions into JSON text and back, keeps that text in a sealed working file, and
 * builds the listing shown to users. Loading runs from read_working_file through a strict decoder
 * to Session values; saving runs the other way and replaces the file whole. save_session_row holds
 * the catalogue lock around its load, change and save, while the plain load and save functions
 * leave locking to their caller. The listing merges catalogue rows, the live session and tracking
 * containers found on disk. A second mutex guards the set of ids being packaged, which
 * PackagingGuard enters and leaves.
 */
#include "recording/sessions_catalogue.hpp"

#include <sys/stat.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/decode.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "recording/file_io.hpp"
#include "recording/kvex_packager.hpp"
#include "recording/kvex_reader.hpp"
#include "recording/working_file.hpp"

namespace vx::recording {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// A function-local static is built on first use, so the mutex is ready even for a call made during
// static initialisation.
std::mutex& packaging_mutex() {
    static std::mutex m;
    return m;
}

// Read or changed with packaging_mutex held. The transparent std::less<> lets find take a
// string_view without building a string.
std::set<std::string, std::less<>>& packaging_set() {
    static std::set<std::string, std::less<>> s;
    return s;
}

// An absent value leaves the key out altogether, unlike endedTs, which is written as null.
void optional_string(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    w.key(key);
    w.string(*v);
}

// Fills one member from a decoder, keeping the first error.
template <class T, class F>
void take(const bj::object& o, std::string_view key, T& out, F decode_fn, std::optional<std::string>& error,
          bool required) {
    // Once one member has failed the later calls do nothing, so session_from_json can chain them
    // and report the first failure in call order.
    if (error) return;
    const bj::value* v = o.if_contains(key);
    if (!v) {
        // A missing optional key is no error and leaves `out` at the default it came in with.
        if (required) error = decode::missing_field(key);
        return;
    }
    auto r = decode_fn(*v);
    if (!r) error = r.error();
    else out = std::move(*r);
}

// Wraps a decoder so that JSON null gives an empty optional: `"endedTs": null` and a missing
// endedTs then read alike.
template <class T, class F>
auto nullable(F decode_fn) {
    return [decode_fn](const bj::value& v) -> Result<std::optional<T>> {
        if (v.is_null()) return std::optional<T>{};
        auto r = decode_fn(v);
        if (!r) return std::move(r).take_error();
        return std::optional<T>(std::move(*r));
    };
}

// Also true for empty text, since all_of holds over no characters.
bool all_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

std::optional<std::uint64_t> size_of(const std::string& path) {
    std::error_code ec;
    const auto n = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return n;
}

// Folds just A to Z by arithmetic ('A' is 65, plus 32 is 97, 'a'), so the result does not depend
// on the locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Per-object tracking containers of the sessions folder, as listing rows in enumeration order.
std::vector<Session> tracking_container_rows(const fs::path& folder) {
    std::vector<Session> rows;
    std::error_code ec;
    fs::directory_iterator it(folder / "sessions", ec);
    // A sessions folder that is missing or cannot be opened means no tracking rows, not an error.
    if (ec) return rows;
    // The error-code form of increment keeps a directory failure from throwing; the rows gathered
    // so far are still returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        if (!has_container_extension(path)) continue;
        auto header = read_container_header(path);
        if (!header) continue;
        const auto& meta = header->header.session;
        auto kind = tracked_kind_of_scene(meta.scene);
        // A container without a tracked kind gets no row here; ordinary sessions reach the listing
        // through the catalogue.
        if (!kind) continue;
        auto summary = read_container_summary(path);
        if (!summary) continue;
        // The file stem serves as the row's id, so a container whose stem has, say, a space in it
        // is left out.
        auto id = is_usable_session_id(path.stem().string());
        if (!id) continue;
        Session row;
        row.id = *id;
        row.name = meta.name;
        row.started_ts = meta.started_ts;
        row.ended_ts = meta.ended_ts;
        row.auto_ = meta.auto_;
        row.events = summary->events;
        row.file = path.string();
        row.tracked_kind = std::move(kind);
        if (auto label = object_label_of_scene(meta.scene)) row.name = std::move(*label);
        std::error_code size_ec;
        const auto size = it->file_size(size_ec);
        // On failure file_size returns the largest value of its type, which must not reach the
        // listing as a size.
        row.size_bytes = size_ec ? 0 : size;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

void append_session_json(std::string& out, const Session& s) {
    json::Writer w(out);
    w.begin_object();
    w.key("id");
    w.string(s.id);
    w.key("startedTs");
    w.integer(s.started_ts);
    w.key("endedTs");
    if (s.ended_ts) w.integer(*s.ended_ts);
    else w.null();
    w.key("name");
    w.string(s.name);
    w.key("auto");
    w.boolean(s.auto_);
    w.key("scene");
    // The scene is already JSON text here; written as a string it would be quoted and escaped.
    w.raw(json::to_text(s.scene));
    w.key("files");
    w.begin_array();
    for (const auto& f : s.files) w.string(f);
    w.end_array();
    optional_string(w, "file", s.file);
    w.key("events");
    // Written as plain digits because an unsigned 64-bit count may exceed the signed range.
    w.raw(fmt::to_string(s.events));
    w.key("sizeBytes");
    w.raw(fmt::to_string(s.size_bytes));
    w.key("containerMissing");
    w.boolean(s.container_missing);
    w.key("packaging");
    w.boolean(s.packaging);
    optional_string(w, "trackedKind", s.tracked_kind);
    w.end_object();
}

std::string session_to_json(const Session& s) {
    std::string out;
    append_session_json(out, s);
    return out;
}

std::string sessions_to_json(const std::vector<Session>& rows) {
    std::string out;
    out.reserve(128);
    out += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) out += ',';
        append_session_json(out, rows[i]);
    }
    out += ']';
    return out;
}

// Decodes into a fresh Session, so keys that are missing keep the member defaults and the computed
// fields stay unset until list_sessions fills them.
Result<Session> session_from_json(const bj::value& v) {
    if (!v.is_object()) return err(decode::invalid_type(v, "struct Session"));
    const auto& o = v.get_object();
    Session s;
    std::optional<std::string> e;
    take(o, "id", s.id, decode::string, e, true);
    take(o, "startedTs", s.started_ts, decode::i64, e, true);
    take(o, "endedTs", s.ended_ts, nullable<std::int64_t>(decode::i64), e, false);
    take(o, "name", s.name, decode::string, e, true);
    take(o, "auto", s.auto_, decode::boolean, e, false);
    // Whatever JSON value is there is taken as the scene, so this step cannot fail.
    if (const bj::value* scene = o.if_contains("scene")) s.scene = *scene;
    take(o, "files", s.files, decode::string_list, e, false);
    take(o, "file", s.file, nullable<std::string>(decode::string), e, false);
    take(o, "events", s.events, decode::u64, e, false);
    if (e) return err(*e);
    return s;
}

// One bad row fails the whole text. No partial list comes back that a caller might save over the
// full one.
Result<std::vector<Session>> sessions_from_json(std::string_view text) {
    auto parsed = json::parse_unique_keys(text);
    if (!parsed) return std::move(parsed).take_error();
    if (!parsed->is_array()) return err(decode::invalid_type(*parsed, decode::kSequence));
    std::vector<Session> rows;
    rows.reserve(parsed->get_array().size());
    for (const auto& row : parsed->get_array()) {
        auto s = session_from_json(row);
        if (!s) return std::move(s).take_error();
        rows.push_back(std::move(*s));
    }
    return rows;
}

fs::path sessions_catalogue_path(const fs::path& folder) { return folder / "work" / "idx-sessions.kvexw"; }

fs::path session_container_path(const fs::path& folder, std::string_view id) {
    return folder / "sessions" / (std::string(id) + ".kvex");
}

// Dots and slashes are refused, so an accepted id stays a single path component and cannot be
// "..": "a_b-1" passes, "a.b" does not.
std::optional<std::string> is_usable_session_id(std::string_view text) {
    if (text.empty() || text.size() > 128) return std::nullopt;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return std::nullopt;
    }
    return std::string(text);
}

std::optional<fs::path> ensure_inside_recordings_dir(const fs::path& folder, const fs::path& path) {
    std::error_code ec;
    // canonical resolves links and dot parts and needs the path to exist, so a link inside the
    // folder is judged by where it points.
    const fs::path base = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    const fs::path target = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    // Walking components rather than comparing text keeps /rec-old/x from passing as inside /rec,
    // because "rec-old" differs from "rec". The folder itself passes.
    auto t = target.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++t) {
        if (t == target.end() || *t != *b) return std::nullopt;
    }
    return target;
}

Result<std::vector<Session>> load_sessions_catalogue_checked(const fs::path& folder) {
    const fs::path path = sessions_catalogue_path(folder);
    auto read = read_working_file(path);
    if (!read) {
        // Once the move has succeeded the next load finds no file and returns an empty list, so
        // the caller sees this error once.
        quarantine_sessions_catalogue(folder, read.error());
        return std::move(read).take_error();
    }
    if (!*read) return std::vector<Session>{};
    auto rows = sessions_from_json(**read);
    if (rows) return std::move(*rows);
    // Blank text is not valid JSON, so it ends up here after the failed parse and must be let
    // through before the file is treated as damaged.
    if (all_blank(**read)) return std::vector<Session>{};
    quarantine_sessions_catalogue(folder, rows.error());
    return std::move(rows).take_error();
}

std::vector<Session> load_sessions_catalogue(const fs::path& folder) {
    auto rows = load_sessions_catalogue_checked(folder);
    if (!rows) return {};
    return std::move(*rows);
}

// All rows go into a single chunk, so saving fails once their JSON is larger than one chunk may
// hold.
Result<void> save_sessions_catalogue(const fs::path& folder, const std::vector<Session>& rows) {
    return create_working_file(sessions_catalogue_path(folder), sessions_to_json(rows));
}

void quarantine_sessions_catalogue(const fs::path& folder, std::string_view why) {
    const fs::path from = sessions_catalogue_path(folder);
    fs::path to = from;
    // Replaces the old extension and adds the dot itself: idx-sessions.kvexw becomes
    // idx-sessions.kvexw.bad.
    to.replace_extension("kvexw.bad");
    if (std::rename(from.c_str(), to.c_str()) == 0) {
        log::info("record", "the recordings catalogue could not be read ({}); moved to {} and starting a fresh one",
                  why, to.string());
    } else {
        log::info("record", "the recordings catalogue could not be read ({}) and could not be moved aside ({})", why,
                  sys_error(errno));
    }
}

void save_session_row(const fs::path& folder, const Session& session) {
    // Without the lock across load, change and save, two savers could start from the same rows and
    // the later write would drop the earlier change. std::mutex is not recursive, so the caller
    // must not hold it already.
    std::lock_guard lock(sessions_catalogue_lock());
    auto rows = load_sessions_catalogue(folder);
    auto same = std::find_if(rows.begin(), rows.end(), [&](const Session& r) { return r.id == session.id; });
    if (same != rows.end()) *same = session;
    else rows.push_back(session);
    if (auto r = save_sessions_catalogue(folder, rows); !r) {
        log::info("record", "could not save the recordings catalogue: {}", r.error());
    }
}

std::mutex& sessions_catalogue_lock() {
    static std::mutex m;
    return m;
}

PackagingGuard::~PackagingGuard() {
    // A moved-from guard has no id and leaves the set alone, so the entry goes when its last
    // holder is destroyed.
    if (!id_) return;
    std::lock_guard lock(packaging_mutex());
    packaging_set().erase(*id_);
}

Result<PackagingGuard> mark_session_packaging(std::string_view id) {
    std::lock_guard lock(packaging_mutex());
    // One emplace both tests and inserts, so of two callers with the same id just one gets a
    // guard.
    if (!packaging_set().emplace(id).second) return err(std::string(kAlreadyPackaging));
    // The temporary guard is destroyed while the mutex is still held. By then its id has moved
    // into the result, so its destructor returns before locking; otherwise it would lock the same
    // mutex twice.
    return PackagingGuard(std::string(id));
}

// The answer holds for the moment of the call; the id may enter or leave the set once the lock is
// released.
bool is_session_packaging(std::string_view id) {
    std::lock_guard lock(packaging_mutex());
    return packaging_set().find(id) != packaging_set().end();
}

bool metadata_readable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool has_container_extension(const fs::path& path) {
    const std::string ext = path.extension().string();
    // extension() includes the dot, so ".kvex" is 5 characters and the comparison starts at the
    // second. ".kvexw" has 6 and fails.
    return ext.size() == 5 && ascii_iequals(std::string_view(ext).substr(1), "kvex");
}

// A container that exists settles it. With the container gone, the row is dead when it has no
// bucket files or none of them exists; a row naming no file at all is kept.
bool session_files_all_missing(const Session& s) {
    if (s.file) {
        if (metadata_readable(*s.file)) return false;
        if (s.files.empty()) return true;
    } else if (s.files.empty()) {
        return false;
    }
    return std::none_of(s.files.begin(), s.files.end(), metadata_readable);
}

// A file that cannot be measured counts as 0. list_sessions clears a missing container from the
// row first, so that its bucket files are summed instead.
std::uint64_t session_size_bytes(const Session& s) {
    if (s.file) return size_of(*s.file).value_or(0);
    std::uint64_t total = 0;
    for (const auto& f : s.files) total += size_of(f).value_or(0);
    return total;
}

std::vector<Session> list_sessions(const SessionListingSources& sources) {
    if (!sources.folder) return {};
    const fs::path& folder = *sources.folder;
    // Runs before the load, so its changes to the catalogue show in this listing.
    if (sources.prune) sources.prune(folder);
    auto rows = load_sessions_catalogue(folder);
    if (sources.live) {
        // The live session takes the place of the stored row with its id, or joins as a new row,
        // so it is not listed twice.
        auto same = std::find_if(rows.begin(), rows.end(), [&](const Session& r) { return r.id == sources.live->id; });
        if (same != rows.end()) *same = *sources.live;
        else rows.push_back(*sources.live);
    }
    // Must come before the loop, which clears `file` when the container is gone: a row without
    // bucket files would then look as if it had never had a file, and would stay.
    std::erase_if(rows, session_files_all_missing);
    for (auto& row : rows) {
        if (row.file && !metadata_readable(*row.file)) {
            row.file.reset();
            row.container_missing = true;
        }
        row.packaging = is_session_packaging(row.id);
        row.size_bytes = session_size_bytes(row);
    }
    // Added after the loop because these rows were just built from files on disk and already carry
    // their size.
    for (auto& tracked : tracking_container_rows(folder)) rows.push_back(std::move(tracked));
    // Stable, so rows with the same start time keep their order, catalogue rows before tracking
    // containers.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Session& a, const Session& b) { return a.started_ts > b.started_ts; });
    return rows;
}

}  // namespace vx::recording
