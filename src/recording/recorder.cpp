/*
 * Feeds live frames through a bounded channel to one task, which writes them as JSON lines into
 * gzip members and appends each finished member to the active session's bucket file. The record_*
 * senders check the recording flags on the caller's thread and never wait, while recorder_loop
 * takes frames, control messages and two periodic ticks one at a time on a strand, so the
 * RecorderWriter needs no lock. Sender pointers and the satellite fingerprint are shared between
 * threads and sit behind mutexes. A line passes bucket_for_line first, then goes into the pending
 * member, and reaches the file only when seal_working_chunk runs. Sealing must therefore come
 * before any change of bucket, session or folder.
 */
#include "recording/recorder.hpp"

#include "recording/object_tracking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "aircraft/aircraft_state.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "core/domain_signals.hpp"
#include "core/runtime.hpp"
#include "recording/file_io.hpp"
#include "recording/reconcile.hpp"
#include "recording/recorder_state.hpp"
#include "recording/retention.hpp"
#include "recording/session_manage.hpp"
#include "satellites/catalogue_text.hpp"
#include "ships/ships_broadcast.hpp"

namespace vx::recording {
namespace bj = boost::json;
namespace fs = std::filesystem;

// These words are written as the "kind" of each recorded line, so changing one changes the
// recorded format.
std::string_view frame_kind_text(FrameKind kind) {
    switch (kind) {
        case FrameKind::aircraft: return "aircraft";
        case FrameKind::ships: return "ships";
        case FrameKind::tles: return "tles";
        case FrameKind::ground: return "ground";
        case FrameKind::camera: return "camera";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

// Ask only after a failed send: SendError::none would read "channel closed" as well.
std::string_view send_error_text(SendError e) {
    return e == SendError::full ? "no available capacity" : "channel closed";
}

// ---- the process-wide sending ends --------------------------------------------------------------

namespace {
// Guards both pointers below. The getters hand out a copy of the shared_ptr, so a sender keeps its
// channel alive after the lock is released.
std::mutex senders_mutex;
std::shared_ptr<FrameChannel> g_frames;
std::shared_ptr<ControlChannel> g_control;
}  // namespace

std::shared_ptr<FrameChannel> frame_sender() {
    std::lock_guard lock(senders_mutex);
    return g_frames;
}
std::shared_ptr<ControlChannel> control_sender() {
    std::lock_guard lock(senders_mutex);
    return g_control;
}
bool install_frame_sender(std::shared_ptr<FrameChannel> channel) {
    std::lock_guard lock(senders_mutex);
    if (g_frames) return false;
    g_frames = std::move(channel);
    return true;
}
bool install_control_sender(std::shared_ptr<ControlChannel> channel) {
    std::lock_guard lock(senders_mutex);
    if (g_control) return false;
    g_control = std::move(channel);
    return true;
}

// Recording being off and no channel being installed both give closed; full comes only from the
// channel itself.
SendError offer_frame(RecorderFrame frame) {
    if (!recording_enabled.load()) return SendError::closed;
    auto channel = frame_sender();
    if (!channel) return SendError::closed;
    return channel->try_send(std::move(frame));
}

// Asked before the update is serialised, so an unwanted frame costs two atomic reads and no JSON.
bool aircraft_frames_wanted() { return recording_enabled.load() && recorder_domain_flags.aircraft.load(); }

// When serialising throws, the frame is still offered with null data and becomes a line with
// "data":null.
void record_aircraft_frame(const aircraft::AircraftUpdate& update) {
    if (!aircraft_frames_wanted()) return;
    (void)offer_frame({FrameKind::aircraft, serialised_or_null([&] { return bj::value_from(update); })});
}

void record_ships_frame(const ships::ShipsFrameView& frame) {
    if (!recording_enabled.load() || !recorder_domain_flags.ships.load()) return;
    (void)offer_frame({FrameKind::ships, ships::ships_record_frame_json(frame)});
}

// The caller keeps its value; the queued frame holds a copy of it.
void record_ground_frame(const bj::value& frame) {
    if (!recording_enabled.load() || !recorder_domain_flags.ground.load()) return;
    (void)offer_frame({FrameKind::ground, frame});
}

// Unlike the feeds, this has no domain flag; it needs an active session instead.
void record_camera_event(double lng, double lat, double zoom, double bearing, double pitch) {
    if (!recording_enabled.load()) return;
    if (!active_session()) return;
    // JSON has no NaN or infinity, so such a number becomes null and the object still has its five
    // keys.
    auto num = [](double d) { return std::isfinite(d) ? bj::value(d) : bj::value(nullptr); };
    bj::object o;
    o["lng"] = num(lng);
    o["lat"] = num(lat);
    o["zoom"] = num(zoom);
    o["bearing"] = num(bearing);
    o["pitch"] = num(pitch);
    (void)offer_frame({FrameKind::camera, std::move(o)});
}

// ---- the satellite catalogue's fingerprint ------------------------------------------------------

namespace {
// std::hash promises equal results only within one run of the program, so a fingerprint must not
// be stored and compared after a restart.
std::uint64_t hash_bytes(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }
}  // namespace

// With a "tles" array, only its elements count and other members of the object are ignored. The
// steps must stay the same as in combined_fingerprint, or the overloads would give different
// numbers for one catalogue.
std::uint64_t satellites_fingerprint(const bj::value& data) {
    const bj::array* tles = nullptr;
    if (const auto* o = data.if_object()) {
        if (const auto* t = o->if_contains("tles")) tles = t->if_array();
    }
    // Data that is no object, or has no "tles" array, is hashed as its whole text, so there the
    // order of elements does matter.
    if (!tles) return hash_bytes(json::to_text(data));
    std::vector<std::uint64_t> each;
    each.reserve(tles->size());
    for (const auto& e : *tles) each.push_back(hash_bytes(json::to_text(e)));
    // Sorting the hashes makes records A, B and B, A give the same bytes; a record that occurs
    // twice still adds its hash twice.
    std::sort(each.begin(), each.end());
    std::string buf;
    const std::uint64_t n = each.size();
    buf.append(reinterpret_cast<const char*>(&n), sizeof n);
    for (std::uint64_t h : each) buf.append(reinterpret_cast<const char*>(&h), sizeof h);
    return hash_bytes(buf);
}

namespace {

// The records' hashes, in byte order of the hashes, hashed as one: the order of the records does
// not count.
std::uint64_t combined_fingerprint(std::vector<std::uint64_t>& each) {
    std::sort(each.begin(), each.end());
    std::string buf;
    // The count comes first as eight bytes, then eight for each hash: three records give 8 * (3 +
    // 1) = 32 bytes. An empty catalogue still hashes its zero count.
    const std::uint64_t n = each.size();
    buf.reserve(sizeof n * (n + 1));
    buf.append(reinterpret_cast<const char*>(&n), sizeof n);
    for (std::uint64_t h : each) buf.append(reinterpret_cast<const char*>(&h), sizeof h);
    return hash_bytes(buf);
}

}  // namespace

// Each record is written into one reused buffer and hashed by itself, so no JSON value is built.
// The number matches the value overload only while append_tle_value_text gives the same bytes as
// json::to_text does for that record.
std::uint64_t satellites_fingerprint(const satellites::SatellitesSnapshot& snapshot) {
    std::vector<std::uint64_t> each;
    each.reserve(snapshot.tles.size());
    std::string text;
    for (const auto& t : snapshot.tles) {
        text.clear();
        satellites::append_tle_value_text(text, t);
        each.push_back(hash_bytes(text));
    }
    return combined_fingerprint(each);
}

std::uint64_t append_satellites_frame_text(std::string& out, const satellites::SatellitesSnapshot& snapshot) {
    std::vector<std::pair<std::size_t, std::size_t>> records;
    satellites::append_snapshot_value_text(out, snapshot, &records);
    std::vector<std::uint64_t> each;
    each.reserve(records.size());
    // The view is taken after the append, which may have moved the string's storage. The pairs are
    // used as begin and end offsets from the start of `out`, not from the start of the appended
    // piece.
    const std::string_view text(out);
    for (const auto& [begin, end] : records) each.push_back(hash_bytes(text.substr(begin, end - begin)));
    return combined_fingerprint(each);
}

// The fingerprint is taken before the data is moved out; the move happens only if the data is
// going to be sent.
bool SatellitesFingerprint::offer(bj::value data, const std::function<SendError(bj::value)>& send) {
    const std::uint64_t fp = satellites_fingerprint(data);
    return offer(fp, [&] { return std::move(data); }, send);
}

// make() runs inside the send step, so an unchanged catalogue is never built.
bool SatellitesFingerprint::offer(std::uint64_t fp, const std::function<bj::value()>& make,
                                  const std::function<SendError(bj::value)>& send) {
    return offer(fp, [&] { return send(make()); });
}

// The fingerprint is claimed under the lock before sending, so of two threads offering the same
// catalogue at once only one sends it. The lock is not held during send().
bool SatellitesFingerprint::offer(std::uint64_t fp, const std::function<SendError()>& send) {
    std::optional<std::uint64_t> previous;
    {
        std::lock_guard lock(mutex_);
        // An empty last_ equals no fingerprint, so the first offer and the first one after clear()
        // go through.
        if (last_ == fp) return false;
        previous = last_;
        last_ = fp;
    }
    if (send() == SendError::none) return true;
    std::lock_guard lock(mutex_);
    // Undo the claim only if it is still ours. If last_ was 5, we claimed 7 and the send failed,
    // last_ goes back to 5; if another offer has set 9 or clear() has emptied it meanwhile, that
    // newer state stays.
    if (last_ == fp) last_ = previous;
    return false;
}

void SatellitesFingerprint::clear() {
    std::lock_guard lock(mutex_);
    last_.reset();
}

SatellitesFingerprint& last_satellites_fingerprint() {
    // Built on the first call, which the language makes thread-safe; all callers share this one
    // object.
    static SatellitesFingerprint fp;
    return fp;
}

// ---- lines and buckets --------------------------------------------------------------------------

void append_sorted_json(std::string& out, const bj::value& v) {
    // Writes into `out` recursively, one call level for each level of nesting. Arrays keep their
    // order; only object members are sorted.
    switch (v.kind()) {
        case bj::kind::null: out += "null"; return;
        case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
        case bj::kind::int64: fmt::format_to(std::back_inserter(out), "{}", v.get_int64()); return;
        case bj::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", v.get_uint64()); return;
        case bj::kind::double_: json::append_number(out, v.get_double()); return;
        case bj::kind::string: json::append_string(out, v.get_string()); return;
        case bj::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out += ',';
                first = false;
                append_sorted_json(out, e);
            }
            out += ']';
            return;
        }
        case bj::kind::object: {
            const auto& o = v.get_object();
            // Pointers are sorted rather than members, so the input stays untouched and no value
            // is copied. {"t":1,"A":2,"data":3} comes out as {"A":2,"data":3,"t":1}, capitals
            // sorting before small letters.
            std::vector<const bj::key_value_pair*> members;
            members.reserve(o.size());
            for (const auto& kv : o) members.push_back(&kv);
            std::sort(members.begin(), members.end(),
                      [](const auto* a, const auto* b) { return a->key() < b->key(); });
            out += '{';
            bool first = true;
            for (const auto* kv : members) {
                if (!first) out += ',';
                first = false;
                json::append_string(out, kv->key());
                out += ':';
                append_sorted_json(out, kv->value());
            }
            out += '}';
            return;
        }
    }
}

namespace {

// Empty when the time has no calendar form (a year too large for tm) or when strftime writes
// nothing.
std::optional<std::string> utc_stamp(std::int64_t t, const char* format) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm utc{};
    if (!::gmtime_r(&tt, &utc)) return std::nullopt;
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, format, &utc);
    if (n == 0) return std::nullopt;
    return std::string(buf, n);
}

// An empty string is refused, so a name ending in a bare "_" does not pass as a continuation. Only
// ASCII digits count, whatever the locale.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

fs::path bucket_file_path(const fs::path& base, std::string_view id, std::int64_t start) {
    auto stamp = utc_stamp(start, "%Y%m%d-%H%M");
    // A start that cannot be formatted takes the present time for its name, and the fixed 1970
    // stamp if that fails too, so a path always comes back.
    if (!stamp) stamp = utc_stamp(std::time(nullptr), "%Y%m%d-%H%M");
    return session_work_dir(base, id) / ("rec-" + stamp.value_or("19700101-0000") + ".kvexw");
}

// The reverse of bucket_file_path: "rec-20231114-2200.kvexw" and "rec-20231114-2200_2.kvexw" both
// give 1699999200. Any other shape of name gives nothing.
std::optional<std::int64_t> bucket_start_from_file_name(const fs::path& path) {
    const std::string name = path.filename().string();
    if (!name.starts_with("rec-") || !name.ends_with(".kvexw")) return std::nullopt;
    std::string_view mid(name);
    // Cuts the four characters of "rec-" and the six of ".kvexw". The two cannot overlap, so the
    // name has at least ten characters and the length does not go below zero.
    mid = mid.substr(4, mid.size() - 4 - 6);
    // A continuation written beside a damaged bucket ("_2", "_3", ...) belongs to the same bucket.
    if (auto us = mid.find('_'); us != std::string_view::npos) {
        if (!all_digits(mid.substr(us + 1))) return std::nullopt;
        mid = mid.substr(0, us);
    }
    // Eight digits, a dash and four digits make 13 characters. Checking this first keeps std::stoi
    // below from meeting anything but digits.
    if (mid.size() != 13 || mid[8] != '-' || !all_digits(mid.substr(0, 8)) || !all_digits(mid.substr(9))) {
        return std::nullopt;
    }
    std::tm tm{};
    auto num = [&](std::size_t at, std::size_t len) { return std::stoi(std::string(mid.substr(at, len))); };
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(4, 2) - 1;
    tm.tm_mday = num(6, 2);
    tm.tm_hour = num(9, 2);
    tm.tm_min = num(11, 2);
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59) return std::nullopt;
    // timegm rewrites an impossible date into a real one, 31 February becoming a day early in
    // March, so it works on a copy and the day and month are compared with those read from the
    // name.
    std::tm check = tm;
    const std::time_t t = ::timegm(&check);
    if (check.tm_mday != tm.tm_mday || check.tm_mon != tm.tm_mon) return std::nullopt;  // 31 February
    return static_cast<std::int64_t>(t);
}

// The returned writer has no bucket and no open file; the first accepted line opens one.
RecorderWriter open_recorder_state(const fs::path& base) {
    std::error_code ec;
    create_private_directories(base, ec);
    set_recordings_base_dir(base);
    close_dangling_sessions(base);
    RecorderWriter w;
    w.base_dir = base;
    return w;
}

void seal_working_chunk(RecorderWriter& w) {
    // The member is taken out of the writer before it is finished, so after a failure it cannot be
    // finished twice and the next line starts a new one.
    if (auto member = std::exchange(w.pending_member, std::nullopt)) {
        auto bytes = member->finish();
        if (!bytes) {
            log::info("record", "seal failed: {}", bytes.error());
        } else if (w.open_file) {
            if (auto r = w.open_file->append(std::move(*bytes)); !r) log::info("record", "seal failed: {}", r.error());
        }
    }
    // Closed even when nothing was pending. bucket_for_line opens the file again when the next
    // line of the session arrives.
    w.open_file.reset();
}

namespace {

// Opens the bucket of the active session for `t` (or keeps the one open); false when a line for
// `t` goes nowhere: no session and no bucket of a just-stopped one.
Result<bool> bucket_for_line(RecorderWriter& w, std::int64_t t) {
    std::optional<std::string> active_id;
    if (auto s = active_session()) active_id = s->id;

    if (active_id) {
        // Rounds down to a multiple of 900 s: t = 1700000000 gives 1888888 * 900 = 1699999200,
        // which is 22:00 UTC for a line of 22:13:20.
        const std::int64_t start = (t / kBucketSeconds) * kBucketSeconds;
        const bool same = w.bucket_open && w.bucket_start == start && w.bucket_session_id == active_id;
        // After a seal the bucket is often the same but its file closed, and then the file is just
        // reopened for appending.
        if (!(same && w.open_file)) {
            // A new quarter of an hour or another session: the pending lines must go into the old
            // file before it is replaced. A line at t = 1799 belongs to bucket 900, the next at
            // 1800 to bucket 1800, so the seal falls between them.
            if (!same) seal_working_chunk(w);
            const fs::path path = bucket_file_path(w.base_dir, *active_id, start);
            auto file = open_working_file_for_append(path);
            if (!file) return std::move(file).take_error();
            w.open_file.reset();
            w.open_file.emplace(std::move(*file));
            w.bucket_open = true;
            w.bucket_start = start;
            w.bucket_session_id = active_id;
            // The file really written: a continuation when the bucket was damaged.
            const std::string text = w.open_file->path().string();
            // Stays empty when the session already lists this file, so reopening it after each
            // seal does not save the row again. The row is saved from the copy, after the update
            // of the active session has returned.
            std::optional<Session> copy;
            update_active_session([&](Session& s) {
                if (std::find(s.files.begin(), s.files.end(), text) != s.files.end()) return;
                s.files.push_back(text);
                copy = s;
            });
            if (copy) {
                if (auto base = recordings_base_dir()) save_session_row(*base, *copy);
            }
        }
    } else if (!w.open_file) {
        // No session and no open file: the line is dropped. If the file is still open, lines
        // arriving between the end of a session and its stop message go into that bucket, whatever
        // their time.
        return false;
    }
    return true;
}

// The line {"data":<data>,"kind":<kind>,"t":<t>} whose data the caller has written after
// `line`'s "{\"data\":", into the pending member.
Result<void> finish_recorded_line(RecorderWriter& w, std::string& line, std::string_view kind, std::int64_t t,
                                  bool counts) {
    // "data", "kind", "t" are already in byte order, so the whole line keeps the sorted-key rule
    // of its data.
    line += ",\"kind\":";
    json::append_string(line, kind);
    // The doubled brace is fmt's way to write a single one; the line ends like
    // ,"kind":"ships","t":1700000000}.
    fmt::format_to(std::back_inserter(line), ",\"t\":{}}}", t);
    if (auto r = append_line_to_member(w.pending_member, line); !r) return r;
    // Counted only once the line is in the member, so a failed append adds nothing to either
    // counter.
    if (counts) {
        ++w.events_written;
        update_active_session([](Session& s) { ++s.events; });
    }
    return ok();
}

}  // namespace

Result<void> write_recorded_event(RecorderWriter& w, std::string_view kind, bj::value data, std::int64_t t,
                                  bool counts) {
    auto open = bucket_for_line(w, t);
    if (!open) return std::move(open).take_error();
    // A dropped line is a success for the caller, and its data is not turned into text.
    if (!*open) return ok();
    std::string line = "{\"data\":";
    append_sorted_json(line, data);
    return finish_recorded_line(w, line, kind, t, counts);
}

Result<void> write_recorded_text(RecorderWriter& w, std::string_view kind, std::string_view data, std::int64_t t,
                                 bool counts) {
    auto open = bucket_for_line(w, t);
    if (!open) return std::move(open).take_error();
    if (!*open) return ok();
    std::string line;
    // The fixed parts take 8 + 8 + 2 + 5 + 1 = 24 characters and a 64-bit time at most 20, so 48
    // leaves room without a second allocation.
    line.reserve(data.size() + kind.size() + 48);
    line += "{\"data\":";
    // Copied in unchecked: the caller must give compact, valid JSON with sorted keys and no line
    // break, or the recording loses its one-object-a-line form.
    line += data;
    return finish_recorded_line(w, line, kind, t, counts);
}

// ---- the task -----------------------------------------------------------------------------------

RecorderCore::RecorderCore(const fs::path& base, RecorderDeps deps)
    : writer_(open_recorder_state(base)), deps_(std::move(deps)) {}

void RecorderCore::refresh_status() {
    // Scanned on the recorder task itself, so frames wait in the channel meanwhile.
    auto status = scan_recording_status(writer_, retention_minutes());
    if (deps_.state) deps_.state->recording_status.set(std::move(status));
}

void RecorderCore::on_frame(RecorderFrame frame) {
    // The time is taken when the task handles the frame, not when the feed offered it, so a frame
    // that waited in the queue carries the later second and may fall into the next bucket.
    const std::int64_t t = deps_.clock->unix_s();
    const std::string_view kind = frame_kind_text(frame.kind);
    const bool counts = counts_as_event(frame.kind);
    // Text wins over data when both are present. A failed write is logged and loses only this
    // frame; the task goes on.
    if (auto r = frame.text ? write_recorded_text(writer_, kind, *frame.text, t, counts)
                            : write_recorded_event(writer_, kind, std::move(frame.data), t, counts);
        !r) {
        log::info("record", "write failed: {}", r.error());
    }
}

void RecorderCore::on_control(RecorderControl message) {
    switch (message.kind) {
        case RecorderControl::Kind::switch_base_dir: {
            log::info("record", "switching base dir -> {}", message.dir.string());
            // The pending lines belong to the old folder, so they are sealed before the writer is
            // replaced. The new writer also starts its event count at zero.
            seal_working_chunk(writer_);
            writer_.bucket_open = false;
            writer_.bucket_session_id.reset();
            writer_ = open_recorder_state(message.dir);
            // The job holds its own copy of the path, since the message is gone by the time the
            // pool runs it.
            if (deps_.submit_blocking) deps_.submit_blocking([dir = message.dir] { reconcile_job(dir); });
            refresh_status();
            break;
        }
        case RecorderControl::Kind::scene: {
            const std::int64_t t = deps_.clock->unix_s();
            // Sealing first makes the scene line the start of a new gzip member, even when the
            // bucket file stays the same.
            seal_working_chunk(writer_);
            if (auto r = write_recorded_event(writer_, "scene", std::move(message.scene), t, false); !r) {
                log::info("record", "scene header failed: {}", r.error());
            }
            break;
        }
        case RecorderControl::Kind::stop: {
            // The session's last lines must be in the file, and the file closed, before the
            // packaging job is queued.
            seal_working_chunk(writer_);
            refresh_status();
            if (deps_.submit_blocking) {
                // The folder is captured by value because the writer may have moved to another one
                // before the job runs. The session is moved out of the job, so the job is good for
                // one run.
                deps_.submit_blocking([base = writer_.base_dir, s = std::move(message.session)]() mutable {
                    package_session_job(base, std::move(s));
                });
            }
            break;
        }
    }
}

void RecorderCore::on_status_tick() {
    // Until this seal the lines of the last seconds exist only in memory, so the interval of this
    // tick bounds what a crash can lose.
    seal_working_chunk(writer_);
    flush_tracking_sessions(deps_.submit_blocking);
    refresh_status();
}

void RecorderCore::on_prune_tick() {
    // Expired buckets go first, so the catalogue is checked against the folder as this pruning
    // left it.
    prune_expired_buckets(writer_, retention_minutes(), *deps_.clock);
    prune_sessions_catalogue(writer_.base_dir);
}

namespace {

using namespace std::chrono_literals;

// All parameters are taken by value because the coroutine outlives the function that spawns it;
// its frame keeps the core, channels, timer and flag alive.
asio::awaitable<void> recorder_loop(RecorderCore core, std::shared_ptr<FrameChannel> frames,
                                    std::shared_ptr<ControlChannel> control,
                                    std::shared_ptr<asio::steady_timer> timer,
                                    std::shared_ptr<std::atomic<bool>> waiting) {
    auto next_status = std::chrono::steady_clock::now() + 5s;
    auto next_prune = std::chrono::steady_clock::now() + 60s;
    std::minstd_rand pick(std::random_device{}());
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // One pass handles the first ready branch, starting at a random one so none is favoured.
        const unsigned first = pick() % 4;
        bool handled = false;
        // With first = 3 the branches are tried in the order 3, 0, 1, 2. Order holds within each
        // channel but not between them, so a control message can be handled before frames that
        // were queued earlier.
        for (unsigned i = 0; i < 4 && !handled; ++i) {
            switch ((first + i) % 4) {
                case 0:
                    if (auto f = frames->try_receive()) {
                        core.on_frame(std::move(*f));
                        handled = true;
                    }
                    break;
                case 1:
                    if (auto c = control->try_receive()) {
                        core.on_control(std::move(*c));
                        handled = true;
                    }
                    break;
                case 2:
                    if (now >= next_status) {
                        next_status += 5s;  // missed ticks come back to back, none is skipped
                        core.on_status_tick();
                        handled = true;
                    }
                    break;
                case 3:
                    if (now >= next_prune) {
                        // Moved on by a fixed step rather than from the present time, so a late
                        // tick does not shift the later ones.
                        next_prune += 60s;
                        core.on_prune_tick();
                        handled = true;
                    }
                    break;
            }
        }
        // Start over with a fresh clock reading. The loop suspends only after a pass in which no
        // branch was ready.
        if (handled) continue;
        // Announce the wait before looking again, so a send either is seen here or wakes the timer.
        waiting->store(true);
        if (!frames->empty() || !control->empty()) {
            waiting->store(false);
            continue;
        }
        // Sleeps until the nearer of the two ticks; a deadline already past completes the wait at
        // once.
        timer->expires_at(std::min(next_status, next_prune));
        boost::system::error_code ec;
        // A cancelled wait reports an error, which as an exception would end the loop. It goes
        // into ec instead and is not read, because a wake-up and a timeout both mean looking
        // again.
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        waiting->store(false);
    }
}

}  // namespace

void spawn_recorder_task(RecorderCore core, std::shared_ptr<FrameChannel> frames,
                         std::shared_ptr<ControlChannel> control) {
    // The coroutine and the posted cancels share this strand, so the timer is never touched by two
    // threads at once.
    auto strand = asio::make_strand(runtime().executor());
    auto timer = std::make_shared<asio::steady_timer>(strand);
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    // Runs on the sender's thread after its item is queued. If the flag is still false, the loop
    // has yet to make its last look and will find the item. If it is true, the cancel is posted
    // and cannot run until the coroutine has suspended, so it meets the wait instead of coming too
    // early.
    auto wake = [strand, timer, waiting] {
        if (waiting->load()) asio::post(strand, [timer] { timer->cancel(); });
    };
    // The wakers are set before the channels are moved into the coroutine. Items sent before the
    // loop starts wake nothing, as the flag is false, but its first passes find them.
    frames->set_waker(wake);
    control->set_waker(wake);
    asio::co_spawn(strand, recorder_loop(std::move(core), std::move(frames), std::move(control), timer, waiting),
                   asio::detached);
}

}  // namespace vx::recording
