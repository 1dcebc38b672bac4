/*
 * Records single objects out of whole-domain frames. A registry holds one entry per session:
 * ingest finds the session's object in a frame and adds it as a JSON line to a member in memory,
 * and seal later writes that member to the session's working file. A JSON catalogue in the same
 * folder names the running sessions, and load brings them back after a restart. Ending a session
 * removes it under the lock, and packaging follows once the lock is released. The free functions
 * at the end forward to one process-wide registry.
 */
#include "recording/object_tracking.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <atomic>
#include <mutex>
#include <system_error>

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"

namespace vx::recording {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDomains[] = {"aircraft", "ships", "satellites", "ground"};

bool is_tracked_domain(std::string_view d) {
    return std::find(std::begin(kDomains), std::end(kDomains), d) != std::end(kDomains);
}

std::string quoted_text(std::string_view s) {
    std::string out;
    json::Writer(out).string(s);
    return out;
}

std::string trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

// The NORAD number of a TLE line 1: five characters from the third, trimmed.
std::optional<std::string> norad_of_line1(std::string_view l1) {
    // substr(2, 5) reads up to index 6, so a usable line has at least seven characters: "1 25544U
    // 98067A" gives "25544".
    if (l1.size() < 7) return std::nullopt;
    return trim_ascii(l1.substr(2, 5));
}

// The array each domain's objects are in, and the member that names them.
struct DomainShape {
    std::string_view array;
    std::string_view key;
};
// A domain missing here is ignored by ingest, so a new one needs a row as well as its name in
// kDomains. Satellites are named by l1, a whole TLE line from which element_matches cuts the
// number.
std::optional<DomainShape> shape_of(std::string_view domain) {
    if (domain == "aircraft") return DomainShape{"states", "id"};
    if (domain == "ships") return DomainShape{"ships", "mmsi"};
    if (domain == "ground") return DomainShape{"vehicles", "id"};
    if (domain == "satellites") return DomainShape{"tles", "l1"};
    return std::nullopt;
}

// Compares as text, because a session's id is text. A string member must equal id exactly, and a
// number is serialized first, so the JSON number 244660000 matches the id "244660000". For
// satellites the id is trimmed and held against the number in the TLE line. An element of the
// wrong shape is no match rather than an error.
bool element_matches(std::string_view domain, const DomainShape& shape, const bj::value& el, std::string_view id) {
    const auto* o = el.if_object();
    if (!o) return false;
    const auto it = o->find(shape.key);
    if (it == o->end()) return false;
    if (domain == "satellites") {
        const std::string key = trim_ascii(id);
        // A TLE line with blanks in the number's place trims to an empty number, which an empty
        // key would match.
        if (key.empty() || !it->value().is_string()) return false;
        auto norad = norad_of_line1(it->value().get_string());
        return norad && *norad == key;
    }
    const bj::value& v = it->value();
    if (v.is_string()) return std::string_view(v.get_string()) == id;
    if (v.is_int64() || v.is_uint64() || v.is_double()) return bj::serialize(v) == id;
    return false;
}

// The serializer writes no line breaks, so one call gives exactly one line: the element {"id":"a"}
// at t 5 becomes {"data":{"id":"a"},"t":5}.
std::string tracked_line(const bj::value& data, std::int64_t t) {
    std::string out;
    out.reserve(256);
    out.append("{\"data\":");
    out.append(bj::serialize(data));
    out.append(",\"t\":");
    out.append(std::to_string(t));
    out.push_back('}');
    return out;
}

std::string duration_text(std::optional<std::int64_t> d) {
    return d ? fmt::format("Some({})", *d) : std::string("None");
}

}  // namespace

// ---- the record ----

void append_tracking_session_json(std::string& out, const TrackingSession& s) {
    json::Writer w(out);
    w.begin_object();
    w.key("id"), w.string(s.id);
    w.key("objectType"), w.string(s.object_type);
    w.key("objectId"), w.string(s.object_id);
    w.key("objectLabel"), w.string(s.object_label);
    w.key("startedAt"), w.integer(s.started_at);
    w.key("expiresAt");
    if (s.expires_at) w.integer(*s.expires_at);
    else w.null();
    w.key("filePath"), w.string(s.file_path);
    w.key("eventsWritten"), w.raw(std::to_string(s.events_written));
    w.end_object();
}

std::string tracking_sessions_to_json(const std::vector<TrackingSession>& sessions) {
    std::string out = "[";
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (i) out.push_back(',');
        append_tracking_session_json(out, sessions[i]);
    }
    out.push_back(']');
    return out;
}

Result<TrackingSession> tracking_session_from_json(const bj::value& v) {
    const auto* o = v.if_object();
    if (!o) return err("a tracking session is not an object");
    auto text = [&](std::string_view k, std::string& out) -> Result<void> {
        auto it = o->find(k);
        if (it == o->end()) return err(fmt::format("missing field `{}`", k));
        if (!it->value().is_string()) return err(fmt::format("invalid type for field `{}`", k));
        out = std::string(it->value().get_string());
        return ok();
    };
    TrackingSession s;
    const std::pair<std::string_view, std::string*> texts[] = {
        {"id", &s.id}, {"objectType", &s.object_type}, {"objectId", &s.object_id}, {"objectLabel", &s.object_label}};
    for (const auto& [k, out] : texts) {
        if (auto r = text(k, *out); !r) return err(r.error());
    }
    auto started = o->find("startedAt");
    if (started == o->end()) return err("missing field `startedAt`");
    if (!started->value().is_int64()) return err("invalid type for field `startedAt`");
    s.started_at = started->value().get_int64();
    // A missing expiresAt and a null one both mean a session with no end; the other fields are
    // required.
    if (auto e = o->find("expiresAt"); e != o->end() && !e->value().is_null()) {
        if (!e->value().is_int64()) return err("invalid type for field `expiresAt`");
        s.expires_at = e->value().get_int64();
    }
    if (auto r = text("filePath", s.file_path); !r) return err(r.error());
    auto events = o->find("eventsWritten");
    if (events == o->end()) return err("missing field `eventsWritten`");
    // Boost.JSON parses a non-negative integer as int64 when it fits and as uint64 only above
    // that, so both kinds are accepted: 12 arrives as int64, 9223372036854775808 as uint64.
    // Negative numbers and doubles reach the error.
    if (events->value().is_uint64()) s.events_written = events->value().get_uint64();
    else if (events->value().is_int64() && events->value().get_int64() >= 0)
        s.events_written = static_cast<std::uint64_t>(events->value().get_int64());
    else return err("invalid type for field `eventsWritten`");
    return s;
}

// All or nothing: one bad session fails the whole list, so load never enters half a catalogue.
Result<std::vector<TrackingSession>> tracking_sessions_from_json(std::string_view text) {
    auto v = json::parse_unique_keys(text);
    if (!v) return std::move(v).take_error();
    const auto* a = v->if_array();
    if (!a) return err("the per-object catalogue is not a list");
    std::vector<TrackingSession> out;
    for (const auto& el : *a) {
        auto s = tracking_session_from_json(el);
        if (!s) return std::move(s).take_error();
        out.push_back(std::move(*s));
    }
    return out;
}

// Makes an id fit for a file name by keeping ASCII letters, digits and "-" only. Different ids can
// meet in one result: "a b" and "a/b" both give "a_b", so start compares the real object_id when
// names collide.
std::string safe_object_id(std::string_view id) {
    std::string out;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(id[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        out.push_back('_');
        // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
        if (c >= 0xC0) {
            while (i + 1 < id.size() && (static_cast<unsigned char>(id[i + 1]) & 0xC0) == 0x80) ++i;
        }
    }
    return out;
}

std::string_view tracking_kind_label(std::string_view t) {
    if (t == "ships") return "Ship";
    if (t == "ground") return "Vehicle";
    if (t == "aircraft") return "Aircraft";
    if (t == "satellites") return "Satellite";
    return "Object";
}

std::optional<std::string> tracked_kind_of_domain(std::string_view t) {
    if (!is_tracked_domain(t)) return std::nullopt;
    return "tracked_" + std::string(t);
}

// Control characters are dropped and do not count toward max_chars. The lead byte gives each
// character's length, so the limit falls between characters and never inside one.
std::string printable_text(std::string_view text, std::size_t max_chars) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size() && chars < max_chars;) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t len = 1;
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        // A sequence cut off by the end of the text is left out. This check also guarantees that
        // text[i + 1] exists on the next line when c is 0xC2.
        if (i + len > text.size()) break;
        // U+0080 to U+009F are controls too, encoded as 0xC2 and then 0x80 to 0x9F. The no-break
        // space, 0xC2 0xA0, is kept.
        const bool control = c < 0x20 || c == 0x7F || (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
        if (!control) {
            out.append(text.substr(i, len));
            ++chars;
        }
        i += len;
    }
    return out;
}

// ---- the registry ----

fs::path sessions_folder_of(const fs::path& tracking_folder) {
    // The sessions folder sits beside the tracking folder, with a "work" level skipped:
    // data/work/tracking and data/tracking both give data/sessions.
    fs::path parent = tracking_folder.parent_path();
    if (parent.filename() == "work") parent = parent.parent_path();
    return parent / "sessions";
}

// sessions_folder_ is computed from tracking_folder_, so the class must declare tracking_folder_
// first. The clock is held by pointer and has to outlive the registry. Saved sessions are not read
// until load is called.
TrackingRegistry::TrackingRegistry(fs::path tracking_folder, const Clock* clock, WorkingSealing sealing)
    : tracking_folder_(std::move(tracking_folder)),
      sessions_folder_(sessions_folder_of(tracking_folder_)),
      clock_(clock),
      sealing_(std::move(sealing)) {
    std::error_code ec;
    fs::create_directories(tracking_folder_, ec);
}

fs::path TrackingRegistry::tracking_folder() const {
    std::shared_lock lock(mutex_);
    return tracking_folder_;
}
fs::path TrackingRegistry::sessions_folder() const {
    std::shared_lock lock(mutex_);
    return sessions_folder_;
}
fs::path TrackingRegistry::catalogue_path() const {
    std::shared_lock lock(mutex_);
    return tracking_folder_ / kTrackingCatalogueName;
}

// A catalogue that is absent, unreadable or unparsable leaves the entries as they were. Loaded
// entries have no open file; the first seal with lines to write opens it from file_path.
void TrackingRegistry::load() {
    std::unique_lock lock(mutex_);
    const fs::path path = tracking_folder_ / kTrackingCatalogueName;
    auto text = read_working_file(path, sealing_.ikm);
    if (!text) {
        log::info("track", "the per-object catalogue could not be read ({}); starting fresh", text.error());
        return;
    }
    if (!*text) return;
    auto sessions = tracking_sessions_from_json(**text);
    if (!sessions) return;
    const std::int64_t now = clock_->unix_s();
    std::size_t entered = 0;
    std::size_t expired = 0;
    for (auto& s : *sessions) {
        // The end time itself counts as expired, here and in flush: a session with expiresAt 1000
        // is kept at 999 and dropped at 1000.
        if (s.expires_at && *s.expires_at <= now) {
            ++expired;
            continue;
        }
        Entry e;
        e.session = std::move(s);
        const std::string id = e.session.id;
        entries_.insert_or_assign(id, std::move(e));
        ++entered;
    }
    log::info("track", "reloaded {} sessions from {}", entered, path.string());
    // The files of the expired ones are packaged by the start-up pass; the catalogue stops naming
    // them first, so that it never counts lines that no working file holds.
    if (expired) save_catalogue();
}

// Rewrites the whole catalogue from entries_ and takes no lock, so the caller must hold it. A
// session with 120 events of which 20 are pending is saved with 100. A failed write is only
// logged; the next save writes everything again.
void TrackingRegistry::save_catalogue() {
    std::vector<TrackingSession> all;
    all.reserve(entries_.size());
    for (const auto& [id, e] : entries_) {
        all.push_back(e.session);
        // Lines still in memory are not on disk yet: a crash would lose them.
        all.back().events_written -= std::min(e.session.events_written, e.pending_lines);
    }
    if (auto r = create_working_file(tracking_folder_ / kTrackingCatalogueName, tracking_sessions_to_json(all), sealing_); !r) {
        log::info("track", "could not save the per-object catalogue: {}", r.error());
    }
}

// One write lock spans the clock reading, the id check and the insertion, so two starts cannot
// both create the same id. Type "ships", object "a b" and time 1000 give the id ships-a_b-1000,
// which also names the working file. The file is opened before the entry is added, so a failed
// open leaves no session behind. Without a duration the session has no end time.
Result<TrackingSession> TrackingRegistry::start(std::string_view object_type, std::string_view object_id,
                                                std::string_view object_label, std::optional<std::int64_t> duration) {
    if (!is_tracked_domain(object_type)) {
        return err(fmt::format("{} is not a domain that can be recorded per object", quoted_text(printable_text(object_type, 64))));
    }
    // safe_object_id never returns more characters than the id has bytes, so this limit also
    // bounds the length of the file name.
    if (object_id.size() > kMaxTrackedIdBytes) {
        return err(fmt::format("an object id is at most {} bytes - this one cannot be recorded", kMaxTrackedIdBytes));
    }
    const std::string label = printable_text(object_label);
    std::unique_lock lock(mutex_);
    const std::int64_t now = clock_->unix_s();
    const std::string safe = safe_object_id(object_id);
    const std::string id = fmt::format("{}-{}-{}", object_type, safe, now);

    if (auto it = entries_.find(id); it != entries_.end()) {
        TrackingSession& s = it->second.session;
        // Two ids that differ only in replaced characters share a name within one second; joining
        // them would hand one object's caller the other's session.
        if (s.object_type != object_type || s.object_id != object_id) {
            return err(fmt::format("another object is being recorded under the name {} - try again in a second", id));
        }
        // The same object asked for twice in one second: one session, the longer of the two times.
        std::optional<std::int64_t> wanted = duration ? std::optional(now + *duration) : std::nullopt;
        // Having no end counts as the longest time. An end at 1060 stays when 1030 is asked for,
        // and a request without a duration removes it.
        if (!wanted || !s.expires_at) s.expires_at = std::nullopt;
        else s.expires_at = std::max(*s.expires_at, *wanted);
        save_catalogue();
        return s;
    }

    const fs::path path = tracking_folder_ / fmt::format("{}-{}-{}.{}", object_type, safe, now, "kvexw");
    auto file = open_working_file_for_append(path, sealing_);
    if (!file) return err(fmt::format("create {} failed: {}", path.string(), file.error()));

    Entry e;
    e.file.emplace(std::move(*file));
    e.session.id = id;
    e.session.object_type = std::string(object_type);
    e.session.object_id = std::string(object_id);
    e.session.object_label = label;
    e.session.started_at = now;
    if (duration) e.session.expires_at = now + *duration;
    e.session.file_path = path.string();
    TrackingSession copy = e.session;
    entries_.emplace(id, std::move(e));
    // Saved while the lock still keeps ingest out, so the session is put in the catalogue before
    // its first line is taken.
    save_catalogue();
    log::info("track", "started: {} ({} for {})", id, label, duration_text(duration));
    return copy;
}

std::vector<TrackingSession> TrackingRegistry::list() const {
    std::shared_lock lock(mutex_);
    std::vector<TrackingSession> out;
    out.reserve(entries_.size());
    for (const auto& [id, e] : entries_) out.push_back(e.session);
    return out;
}

// Returns pairs of session id and object id, oldest session first. The map is ordered by id text,
// where the object comes before the time, so a sort is needed; the two ids break ties and keep the
// order stable between calls. The collected pointers lead into entries_ and are valid only under
// the lock.
std::vector<std::pair<std::string, std::string>> TrackingRegistry::tracked_objects(std::string_view domain) const {
    std::shared_lock lock(mutex_);
    std::vector<const TrackingSession*> found;
    for (const auto& [id, e] : entries_) {
        if (e.session.object_type == domain) found.push_back(&e.session);
    }
    std::sort(found.begin(), found.end(), [](const TrackingSession* a, const TrackingSession* b) {
        return std::tie(a->started_at, a->object_id, a->id) < std::tie(b->started_at, b->object_id, b->id);
    });
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(found.size());
    for (const auto* s : found) out.emplace_back(s->id, s->object_id);
    return out;
}

// tracked_objects takes the lock, so none is taken here. An object with two sessions appears
// twice.
std::vector<std::string> TrackingRegistry::tracked_ids(std::string_view domain) const {
    std::vector<std::string> out;
    for (auto& [id, object] : tracked_objects(domain)) out.push_back(std::move(object));
    return out;
}

bool TrackingRegistry::has_tracking(std::string_view domain) const {
    std::shared_lock lock(mutex_);
    for (const auto& [id, e] : entries_) {
        if (e.session.object_type == domain) return true;
    }
    return false;
}

// Paths are compared as written, without asking the disk, so a relative and an absolute path to
// one file do not match.
bool TrackingRegistry::owns_file(const fs::path& path) const {
    std::shared_lock lock(mutex_);
    for (const auto& [id, e] : entries_) {
        if (fs::path(e.session.file_path) == path) return true;
    }
    return false;
}

bool TrackingRegistry::has_session(std::string_view id) const {
    std::shared_lock lock(mutex_);
    return entries_.find(std::string(id)) != entries_.end();
}

// Running sessions keep their file_path, so their lines still go to the former folder, while new
// sessions and the catalogue use the new one. The folder is created before the lock is taken,
// which keeps that disk work out of it.
void TrackingRegistry::switch_dir(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    std::unique_lock lock(mutex_);
    tracking_folder_ = folder;
    sessions_folder_ = sessions_folder_of(folder);
}

// Moves satellite sessions keyed on a name to the NORAD number that element_matches compares. A
// key of digits alone is skipped, so a second run leaves migrated sessions as they are. The
// resolver must give exactly one number; none or several count as unresolved. It runs under the
// write lock and must not call back into the registry. The session id and file path keep the old
// name.
std::pair<std::size_t, std::size_t> TrackingRegistry::migrate_satellites(const NameResolver& resolver) {
    std::unique_lock lock(mutex_);
    std::size_t rekeyed = 0, unresolved = 0;
    for (auto& [id, e] : entries_) {
        TrackingSession& s = e.session;
        if (s.object_type != "satellites") continue;
        const std::string key = trim_ascii(s.object_id);
        if (!key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        const auto numbers = resolver(key);
        if (numbers.size() == 1) {
            log::info("track", "migrated satellite session {}: name {} -> NORAD {}", s.id, quoted_text(key), numbers[0]);
            s.object_id = numbers[0];
            ++rekeyed;
        } else {
            const std::string gap(22, ' ');
            log::info("track",
                      "satellite session {} is keyed on the name {}, which {} catalogue{}entries share - it cannot be "
                      "resolved to one object, so it stays unmatched{}and UNPINNED rather than recording an arbitrary "
                      "fragment",
                      s.id, quoted_text(key), numbers.size(), gap, gap);
            ++unresolved;
        }
    }
    if (rekeyed) save_catalogue();
    return {rekeyed, unresolved};
}

// Each session of the domain gets at most one line per frame, from the first element that matches.
// The frame's shape is checked before the lock, so an unusable frame is ignored without waiting
// for it.
void TrackingRegistry::ingest(std::string_view domain, const bj::value& frame, std::int64_t t) {
    const auto shape = shape_of(domain);
    if (!shape) return;
    const auto* o = frame.if_object();
    if (!o) return;
    const auto arr_it = o->find(shape->array);
    if (arr_it == o->end() || !arr_it->value().is_array()) return;
    const bj::array& arr = arr_it->value().get_array();

    std::unique_lock lock(mutex_);
    for (auto& [id, e] : entries_) {
        if (e.session.object_type != domain) continue;
        const bj::value* hit = nullptr;
        for (const auto& el : arr) {
            if (element_matches(domain, *shape, el, e.session.object_id)) {
                hit = &el;
                break;
            }
        }
        if (!hit) continue;
        // A line that could not be added is not counted, which keeps both counters in step with
        // the pending member.
        if (!append_line_to_member(e.pending, tracked_line(*hit, t))) continue;
        ++e.session.events_written;
        ++e.pending_lines;
    }
    // Memory work only: the file is (re)opened by the seal, and the catalogue is saved after the
    // seal that puts these lines on disk.
}

// Writes the pending member and then closes the file, so a sealed session holds no file open. The
// caller holds the write lock and saves the catalogue afterwards. Lines that fail to be written
// are dropped, not retried: 120 events with 20 pending go back to 100.
void TrackingRegistry::seal(Entry& e) {
    // A plain move would leave the optional holding a moved-from member; exchange leaves it empty
    // for the next line.
    if (auto member = std::exchange(e.pending, std::nullopt)) {
        Result<void> written = ok();
        auto bytes = member->finish();
        if (!bytes) {
            written = err(bytes.error());
            log::info("track", "seal failed for {}: {}", e.session.id, written.error());
        } else if (!e.file) {
            // Closed since the last seal, or deleted behind our back (a fresh header is written).
            auto file = open_working_file_for_append(e.session.file_path, sealing_);
            if (file) {
                e.file.emplace(std::move(*file));
            } else {
                written = err(file.error());
                log::info("track", "reopen failed for {}: {}", e.session.file_path, file.error());
            }
        }
        if (written && e.file) {
            written = e.file->append(std::move(*bytes));
            if (!written) log::info("track", "seal failed for {}: {}", e.session.id, written.error());
        }
        if (!written) {
            // Those lines never reached the file: the count says what is on disk.
            e.session.events_written -= std::min(e.session.events_written, e.pending_lines);
        }
    }
    e.pending_lines = 0;
    e.file.reset();
}

// Needs the write lock, and the iterator is invalid afterwards. The entry leaves the map first, so
// the saved catalogue no longer names it, and it is sealed before its count is logged and
// returned. The sessions folder is copied here, so a later switch_dir does not redirect this
// session's packaging.
TrackingRegistry::Ended TrackingRegistry::end_locked(std::map<std::string, Entry>::iterator it) {
    Entry e = std::move(it->second);
    entries_.erase(it);
    seal(e);
    save_catalogue();
    log::info("track", "stopped: {} (wrote {} events)", e.session.id, e.session.events_written);
    return {std::move(e.session), sessions_folder_};
}

Result<TrackingRegistry::Ended> TrackingRegistry::end(std::string_view id) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(std::string(id));
    if (it == entries_.end()) return err(std::string(kNoSuchSession));
    return end_locked(it);
}

// Ends the expired sessions and seals the rest. Due ids are collected first because end_locked
// erases from the map being walked. Ended sessions come back unpackaged, for the caller to package
// without the lock.
std::vector<TrackingRegistry::Ended> TrackingRegistry::flush() {
    std::unique_lock lock(mutex_);
    const std::int64_t now = clock_->unix_s();
    std::vector<Ended> ended;
    std::vector<std::string> due;
    for (const auto& [id, e] : entries_) {
        if (e.session.expires_at && *e.session.expires_at <= now) due.push_back(id);
    }
    for (const auto& id : due) ended.push_back(end_locked(entries_.find(id)));
    bool sealed = false;
    for (auto& [id, e] : entries_) {
        // Read before seal, which sets pending_lines to zero. If no session had lines, the saved
        // counts still hold and no save is needed.
        sealed = sealed || e.pending_lines > 0;
        seal(e);
    }
    if (sealed) save_catalogue();
    return ended;
}

// end releases the lock when it returns, so packaging does not hold up ingest. The session has
// left the registry by then, and a packaging error does not bring it back.
Result<StopOutcome> TrackingRegistry::stop(std::string_view id, const PackagingOptions& options) {
    auto ended = end(id);
    if (!ended) return std::move(ended).take_error();
    return package_tracking_session(ended->session, ended->sessions_folder, options);
}

// ---- the process-wide registry ----

namespace {

std::mutex g_registry_mutex;
std::shared_ptr<TrackingRegistry> g_registry;

// Adds an adjustable offset to wall time, so 60 seconds become 60000 ms on top of the system
// clock. Steady time passes through unshifted. The offset is atomic because it may change while
// other threads read the clock.
class ShiftedClock final : public Clock {
public:
    std::int64_t unix_ms() const override { return system_clock().unix_ms() + offset_s.load() * 1000; }
    std::chrono::steady_clock::time_point steady() const override { return system_clock().steady(); }
    std::atomic<std::int64_t> offset_s{0};
};
ShiftedClock g_tracking_clock;

}  // namespace

// The caller gets its own share, so the registry stays alive while in use even if the global
// pointer is reset. This mutex guards the pointer alone; the registry has its own lock.
std::shared_ptr<TrackingRegistry> tracking_registry() {
    std::lock_guard lock(g_registry_mutex);
    return g_registry;
}

// The first registry stays: a later one is refused, so the sessions already running are not
// replaced.
bool publish_tracking_registry(std::shared_ptr<TrackingRegistry> registry) {
    std::lock_guard lock(g_registry_mutex);
    if (g_registry) return false;
    g_registry = std::move(registry);
    return true;
}

void reset_tracking_registry_for_tests() {
    std::lock_guard lock(g_registry_mutex);
    g_registry.reset();
}

const Clock& tracking_clock() { return g_tracking_clock; }
void shift_tracking_clock(std::int64_t seconds) { g_tracking_clock.offset_s.fetch_add(seconds); }

void switch_tracking_dir(const fs::path& folder) {
    if (auto r = tracking_registry()) return r->switch_dir(folder);
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Loaded before it is published, so other threads never find a registry that still lacks its
    // saved sessions.
    auto fresh = std::make_shared<TrackingRegistry>(folder, &tracking_clock());
    fresh->load();
    publish_tracking_registry(std::move(fresh));
}

Result<TrackingSession> start_tracking_session(std::string_view type, std::string_view id, std::string_view label,
                                               std::optional<std::int64_t> duration) {
    auto r = tracking_registry();
    if (!r) return err(std::string(kRegistryNotInitialised));
    return r->start(type, id, label, duration);
}

std::vector<TrackingSession> list_tracking_sessions() {
    auto r = tracking_registry();
    return r ? r->list() : std::vector<TrackingSession>{};
}

// An empty list can mean that nothing is tracked or that no registry has been published yet.
std::vector<std::string> tracked_ids_for_domain(std::string_view domain) {
    auto r = tracking_registry();
    return r ? r->tracked_ids(domain) : std::vector<std::string>{};
}

bool domain_has_tracking(std::string_view domain) {
    auto r = tracking_registry();
    return r && r->has_tracking(domain);
}

std::vector<std::pair<std::string, std::string>> list_tracked_objects(std::string_view domain) {
    auto r = tracking_registry();
    return r ? r->tracked_objects(domain) : std::vector<std::pair<std::string, std::string>>{};
}

std::pair<std::size_t, std::size_t> migrate_satellite_tracking(const NameResolver& resolver) {
    auto r = tracking_registry();
    return r ? r->migrate_satellites(resolver) : std::pair<std::size_t, std::size_t>{0, 0};
}

void ingest_tracked_snapshot(std::string_view domain, const bj::value& frame, std::int64_t t) {
    if (auto r = tracking_registry()) r->ingest(domain, frame, t);
}

Result<StopOutcome> stop_tracking_session(std::string_view id) {
    auto r = tracking_registry();
    if (!r) return err(std::string(kRegistryNotInitialised));
    return r->stop(id);
}

// Sealing happens on the calling thread; packaging goes to submit, or runs here when submit is
// empty. The job owns the ended sessions, so it can run after this function has returned.
// Packaging results are discarded, so an error in one session does not keep the next from being
// packaged.
void flush_tracking_sessions(const std::function<void(std::function<void()>)>& submit) {
    auto r = tracking_registry();
    if (!r) return;
    auto ended = r->flush();
    if (ended.empty()) return;
    auto job = [ended = std::move(ended)] {
        for (const auto& e : ended) (void)package_tracking_session(e.session, e.sessions_folder);
    };
    if (submit) submit(std::move(job));
    else job();
}

}  // namespace vx::recording
