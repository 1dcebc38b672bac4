// The whole-map recorder: the bounded frame channel the live feeds offer their frames to, the
// small control channel of the session commands and the folder switch, and the one task that
// writes every frame as a JSON line into the current 15-minute bucket file of the active session,
// sealing the pending gzip member as one working-file chunk every 5 s and at every boundary.
// See docs/recording.md.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/gzip.hpp"
#include "base/result.hpp"
#include "core/app_state.hpp"
#include "recording/sessions_catalogue.hpp"
#include "recording/working_file.hpp"

namespace vx::aircraft {
struct AircraftUpdate;
}
namespace vx::ships {
struct ShipsFrameView;
}

namespace vx::recording {

inline constexpr std::size_t kFrameChannelCapacity = 256;
inline constexpr std::size_t kControlChannelCapacity = 4;
inline constexpr std::int64_t kBucketSeconds = 900;

enum class FrameKind { aircraft, ships, tles, ground, camera };
std::string_view frame_kind_text(FrameKind kind);
// Camera reports are lines of the recording but not events.
inline bool counts_as_event(FrameKind kind) { return kind != FrameKind::camera; }

struct RecorderFrame {
    FrameKind kind = FrameKind::aircraft;
    boost::json::value data;
    // The data already written as compact text with every object's keys in byte order (what
    // append_sorted_json gives for it); when set, it is written as it is and `data` is not read.
    std::shared_ptr<const std::string> text;
};

struct RecorderControl {
    enum class Kind { switch_base_dir, scene, stop };
    Kind kind = Kind::scene;
    std::filesystem::path dir;  // switch_base_dir
    boost::json::value scene;   // scene
    Session session;            // stop: a copy of the stopped session
};

enum class SendError { none, full, closed };
// "no available capacity" or "channel closed".
std::string_view send_error_text(SendError e);

// First in, first out, many senders and one receiver; a send never waits.
template <class T>
class BoundedChannel {
public:
    explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {}

    SendError try_send(T item) {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return SendError::closed;
            if (items_.size() >= capacity_) return SendError::full;
            items_.push_back(std::move(item));
            wake = waker_;
        }
        if (wake) wake();
        return SendError::none;
    }
    std::optional<T> try_receive() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    bool empty() const {
        std::lock_guard lock(mutex_);
        return items_.empty();
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // Called after every accepted send, outside the channel's lock.
    void set_waker(std::function<void()> wake) {
        std::lock_guard lock(mutex_);
        waker_ = std::move(wake);
    }

private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
    std::size_t capacity_;
    bool closed_ = false;
    std::function<void()> waker_;
};

using FrameChannel = BoundedChannel<RecorderFrame>;
using ControlChannel = BoundedChannel<RecorderControl>;

// The process-wide sending ends, each installed once by init_recorder; empty before.
std::shared_ptr<FrameChannel> frame_sender();
std::shared_ptr<ControlChannel> control_sender();
// False (and nothing changes) when one was installed before.
bool install_frame_sender(std::shared_ptr<FrameChannel> channel);
bool install_control_sender(std::shared_ptr<ControlChannel> channel);

// A frame's JSON value from the feed's serialiser; null when that fails.
template <class F>
boost::json::value serialised_or_null(F&& serialise) {
    try {
        return serialise();
    } catch (...) {
        return nullptr;
    }
}

// Puts the frame into the channel when recording is on and a channel is installed; the reason
// when it could not (a missing channel counts as closed).
SendError offer_frame(RecorderFrame frame);

// The senders the feeds call; each returns at once and drops the frame while recording is off,
// the domain's recorder flag is off or the channel is full.
void record_aircraft_frame(const aircraft::AircraftUpdate& update);
// Whether record_aircraft_frame would offer a frame now (recording on, the aircraft flag on).
bool aircraft_frames_wanted();
void record_ships_frame(const ships::ShipsFrameView& frame);
// Transit frames {time, vehicles}, for when the transit feed lands.
void record_ground_frame(const boost::json::value& frame);
// With recording on and a session active: the globe camera {lng, lat, zoom, bearing, pitch}.
void record_camera_event(double lng, double lat, double zoom, double bearing, double pitch);

// The satellite catalogue is queued only when it differs from the last one queued (order of the
// satellites aside); a catalogue that could not be queued is offered again next time.
class SatellitesFingerprint {
public:
    // `send` queues the data; returns what the channel said. True when the frame was queued.
    bool offer(boost::json::value data, const std::function<SendError(boost::json::value)>& send);
    // The same with the fingerprint already taken; `make` gives the data only when it is sent.
    bool offer(std::uint64_t fingerprint, const std::function<boost::json::value()>& make,
               const std::function<SendError(boost::json::value)>& send);
    // The same with the frame at hand: `send` queues it.
    bool offer(std::uint64_t fingerprint, const std::function<SendError()>& send);
    // A new session records the next catalogue whatever the last one was.
    void clear();

private:
    std::mutex mutex_;
    std::optional<std::uint64_t> last_;
};
std::uint64_t satellites_fingerprint(const boost::json::value& data);
// The fingerprint of the catalogue's value form (serialize_satellites_snapshot), taken straight
// from the records: the same number as the one above.
std::uint64_t satellites_fingerprint(const satellites::SatellitesSnapshot& snapshot);
SatellitesFingerprint& last_satellites_fingerprint();
// The catalogue's value form appended to `out` as the frame's text (append_snapshot_value_text),
// and its fingerprint, taken from each record's piece of that text: the same number again.
std::uint64_t append_satellites_frame_text(std::string& out, const satellites::SatellitesSnapshot& snapshot);

// ---- the recorder task's writer --------------------------------------------------------------

struct RecorderWriter {
    std::filesystem::path base_dir;
    bool bucket_open = false;
    std::int64_t bucket_start = 0;
    std::optional<std::string> bucket_session_id;
    std::optional<WorkingFileWriter> open_file;
    std::optional<gzip::Writer> pending_member;
    std::uint64_t events_written = 0;  // since the task started or last switched folders
};

// Creates the folder, makes it the recorder's base directory and closes the sessions a crash left
// running there.
RecorderWriter open_recorder_state(const std::filesystem::path& base);

// One line {"data","kind","t"} into the active session's bucket for `t`; without a session the
// data is dropped (unless the bucket of a just-stopped session is still open).
Result<void> write_recorded_event(RecorderWriter& w, std::string_view kind, boost::json::value data,
                                  std::int64_t t, bool counts);
// The same with the data already as its text (keys in byte order at every depth).
Result<void> write_recorded_text(RecorderWriter& w, std::string_view kind, std::string_view data, std::int64_t t,
                                 bool counts);
// Seals the pending member as one chunk of the open file and closes the file.
void seal_working_chunk(RecorderWriter& w);

// <base>/work/<id>/rec-<%Y%m%d-%H%M of start>.kvexw
std::filesystem::path bucket_file_path(const std::filesystem::path& base, std::string_view id, std::int64_t start);
// The bucket start of a name "rec-%Y%m%d-%H%M.kvexw" (or of its continuation "..._<k>.kvexw").
std::optional<std::int64_t> bucket_start_from_file_name(const std::filesystem::path& path);

// Compact JSON with every object's keys in ascending byte order.
void append_sorted_json(std::string& out, const boost::json::value& v);

// What the task hands off: jobs for the blocking pool, and the status snapshot's home.
struct RecorderDeps {
    const Clock* clock = &system_clock();
    std::function<void(std::function<void()>)> submit_blocking;
    core::AppStatePtr state;  // may be empty (tests): then no snapshot is published
};

// The task's handling of each kind of wake-up; the loop in recorder.cpp calls these.
class RecorderCore {
public:
    RecorderCore(const std::filesystem::path& base, RecorderDeps deps);
    void on_frame(RecorderFrame frame);
    void on_control(RecorderControl message);
    void on_status_tick();  // every 5 s
    void on_prune_tick();   // every 60 s
    RecorderWriter& writer() { return writer_; }

private:
    void refresh_status();
    RecorderWriter writer_;
    RecorderDeps deps_;
};

// Spawns the recorder task on the runtime: it owns the receiving ends of both channels.
void spawn_recorder_task(RecorderCore core, std::shared_ptr<FrameChannel> frames,
                         std::shared_ptr<ControlChannel> control);

}  // namespace vx::recording
