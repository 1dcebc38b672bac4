/*
 * Starts and stops the active recording session, keeping its catalogue row, the recording_enabled
 * flag and the recorder's control queue in step. A start saves the row, publishes the session,
 * sets the flag and queues the scene. A stop clears the flag, takes the session, saves its end
 * time and queues it for packaging. A control message that cannot be queued is logged and fails
 * neither.
 */
#include "recording/sessions.hpp"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/domain_signals.hpp"
#include "recording/file_io.hpp"
#include "recording/kvex_packager.hpp"
#include "recording/recorder.hpp"
#include "recording/recorder_state.hpp"
#include "recording/session_ids.hpp"

namespace vx::recording {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Cuts ASCII white space only. e is the index of the last kept character, hence the + 1: " ab "
// gives b = 1, e = 2 and a length of 2.
std::string trimmed(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(b, e - b + 1));
}

// Resolves to the minute in UTC, so two sessions can share a default name; their ids tell them
// apart.
std::string default_name(std::int64_t now) {
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &utc);
    return std::string("Recording ") + buf;
}

bj::array recorded_domains() {
    bj::array out;
    if (recorder_domain_flags.aircraft.load()) out.emplace_back("aircraft");
    if (recorder_domain_flags.ships.load()) out.emplace_back("ships");
    if (recorder_domain_flags.satellites.load()) out.emplace_back("satellites");
    if (recorder_domain_flags.ground.load()) out.emplace_back("ground");
    return out;
}

void log_enabled(bool on) { log::info("record", "enabled = {}", on); }

}  // namespace

Result<Session> start_recording_session(bj::value scene, std::optional<std::string> name, bool auto_,
                                        const Clock& clock) {
    if (!recordings_base_dir()) return err(std::string(kRecordingNotInitialised));
    if (auto* o = scene.if_object()) (*o)["recordedDomains"] = recorded_domains();
    {
        // A scene too large for the container's header would make a session that can never be
        // packaged: refused before anything starts (or stops).
        PackageSource trial;
        // As long as a real id with a suffix up to "-9999": 19 characters and 5 more.
        trial.id = "ses-00000000-000000-0000";
        trial.name = trimmed(name.value_or(""));
        if (trial.name.empty()) trial.name = default_name(clock.unix_s());
        // The smallest int64 has the longest decimal text, 20 characters, so no real start time
        // needs more room.
        trial.started_ts = std::numeric_limits<std::int64_t>::min();
        trial.auto_ = auto_;
        trial.scene = scene;
        if (auto r = check_header_fits(trial); !r) return std::move(r).take_error();
    }
    // The old session's end is written before the rows are loaded below, so saving them does not
    // undo it.
    if (active_session()) (void)stop_active_session(clock);

    // Held from the load to the save, so two starts in one second cannot choose the same id.
    std::lock_guard catalogue(sessions_catalogue_lock());
    const auto base = recordings_base_dir();
    if (!base) return err(std::string(kRecordingNotInitialised));
    const std::int64_t now = clock.unix_s();
    auto rows = load_sessions_catalogue(*base);

    Session s;
    s.id = new_session_id(clock, rows);
    s.name = trimmed(name.value_or(""));
    if (s.name.empty()) s.name = default_name(now);
    s.started_ts = now;
    s.auto_ = auto_;
    s.scene = std::move(scene);

    rows.push_back(s);
    // Saved before the session becomes active: if this fails, recording does not start.
    if (auto r = save_sessions_catalogue(*base, rows); !r) return std::move(r).take_error();

    set_active_session(s);
    last_satellites_fingerprint().clear();
    recording_enabled.store(true);
    log_enabled(true);
    if (auto control = control_sender()) {
        RecorderControl msg;
        msg.kind = RecorderControl::Kind::scene;
        msg.scene = s.scene;
        if (auto e = control->try_send(std::move(msg)); e != SendError::none) {
            log::info("record", "scene header not queued: {}", send_error_text(e));
        }
    }
    log::info("record", "session start: {} ({})", s.id, s.name);
    return s;
}

std::optional<Session> stop_active_session(const Clock& clock) {
    recording_enabled.store(false);
    log_enabled(false);
    // Taking the session empties the active slot, so a second stop returns here and queues no
    // second packaging.
    auto s = take_active_session();
    if (!s) return std::nullopt;
    s->ended_ts = clock.unix_s();
    if (auto base = recordings_base_dir()) save_session_row(*base, *s);
    if (auto control = control_sender()) {
        RecorderControl msg;
        msg.kind = RecorderControl::Kind::stop;
        // The message carries the whole session, because the active slot no longer has it.
        msg.session = *s;
        if (auto e = control->try_send(std::move(msg)); e != SendError::none) {
            log::info("record", "could not queue packaging for {}: {}", s->id, send_error_text(e));
        }
    }
    log::info("record", "session stop: {} ({} events)", s->id, s->events);
    return s;
}

// Switching on only sets the flag and creates no session. Switching off ends the active session in
// full, or just clears the flag when there is none.
void set_recording_enabled(bool enabled) {
    if (!enabled) {
        if (active_session()) {
            (void)stop_active_session();
            return;
        }
        recording_enabled.store(false);
        log_enabled(false);
        return;
    }
    recording_enabled.store(true);
    log_enabled(true);
}

Result<std::string> ensure_sessions_dir(core::AppState& state) {
    const std::string base = state.recording_status.read([](const RecordingStatus& s) { return s.base_dir; });
    if (base.empty()) return err(std::string(kFolderNotInitialised));
    const fs::path p = fs::path(base) / "sessions";
    std::error_code ec;
    if (!fs::is_directory(p, ec)) {
        std::error_code e2;
        create_private_directories(p, e2);
        // Falls back to the recordings folder itself when sessions/ cannot be made; only an empty
        // base is an error.
        if (e2 || !fs::is_directory(p, ec)) return base;
    }
    return p.string();
}

}  // namespace vx::recording
