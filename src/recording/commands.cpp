/*
 * Binds the command names the page uses to the recording functions. The handlers capture nothing
 * and hold no state: each passes its typed arguments on, then returns the function's own result or
 * turns the answer into a JSON value. Conversion, the start and stop of object tracking and the
 * header peek are registered as blocking, the others as sync. One command for tests joins the
 * table only when an environment variable asks for it.
 */
#include "recording/commands.hpp"

#include <cstdlib>

#include "recording/auto_record.hpp"
#include "recording/keep_awake.hpp"
#include "recording/object_tracking.hpp"
#include "recording/kvex_format.hpp"
#include "recording/kvex_reader.hpp"
#include "recording/recorder.hpp"
#include "recording/recorder_signals.hpp"
#include "recording/recorder_state.hpp"
#include "recording/recordings_folder.hpp"
#include "recording/sessions.hpp"
#include "recording/session_manage.hpp"

namespace vx::recording {

using namespace core;

// The template arguments, the list of names and the lambda's parameters after the context describe
// the same arguments in the same order, so a change to one needs the other two. An Opt argument
// arrives as std::optional.
void register_recording_commands(CommandRegistry& reg) {
    reg.sync<Any, Opt<Text>, Bool>(
        "start_recording_session", 11, {"scene", "name", "auto"},
        [](CommandContext& c, bj::value scene, std::optional<std::string> name, bool auto_) -> Result<bj::value> {
            auto s = start_recording_session(std::move(scene), std::move(name), auto_);
            if (!s) return std::move(s).take_error();
            // Placed after the error check, so a start that failed records no satellites.
            record_current_satellites(c.state);
            // The session is serialised to text and parsed back into a value, so a parse error
            // would reach the page as the command's error.
            return json::parse(session_to_json(*s));
        });
    reg.sync<>("stop_recording_session", 11, {}, [](CommandContext&) -> Result<bj::value> {
        auto s = stop_active_session();
        // No session to stop is not an error: the page gets null. The second branch spells out the
        // Result type so that both branches agree.
        return s ? json::parse(session_to_json(*s)) : Result<bj::value>(bj::value(nullptr));
    });
    reg.sync<>("get_active_recording_session", 11, {}, [](CommandContext&) -> Result<bj::value> {
        auto s = active_session();
        // Null here means that no session is active, as with the stop command.
        return s ? json::parse(session_to_json(*s)) : Result<bj::value>(bj::value(nullptr));
    });
    reg.sync<>("list_recording_sessions", 11, {}, [](CommandContext&) -> Result<bj::value> {
        return json::parse(sessions_to_json(list_recording_sessions()));
    });
    reg.sync<Text, Text>("rename_recording_session", 11, {"id", "name"},
                         [](CommandContext&, std::string id, std::string name) {
                             // The function's own Result is passed on, so a refused rename reaches
                             // the page with its reason.
                             return rename_recording_session(id, name);
                         });
    reg.sync<Text>("delete_recording_session", 11, {"id"},
                   [](CommandContext&, std::string id) { return delete_recording_session(id); });
    reg.sync<>("delete_all_recording_sessions", 11, {},
               [](CommandContext&) { return delete_all_recording_sessions(); });
    reg.blocking<Text>("convert_recording_session", 11, {"id"},
                       [](CommandContext&, std::string id) { return convert_recording_session(id); });
    reg.sync<>("list_recordings", 11, {}, [](CommandContext& c) -> Result<bj::value> {
        // Goes through value_from and not through text as the session list does, so it depends on
        // a JSON conversion for the returned type.
        return bj::value_from(list_recordings(c.state));
    });
    reg.sync<Text>("delete_tracked_recording", 11, {"id"},
                   [](CommandContext&, std::string id) { return delete_tracked_recording(id); });
    reg.sync<>("get_recording_status", 11, {}, [](CommandContext& c) -> Result<bj::value> {
        return bj::value_from(c.state.recording_status.get());
    });
    reg.sync<Int>("set_recording_retention", 11, {"minutes"}, [](CommandContext&, std::int64_t minutes) -> Result<void> {
        // The setter reports nothing back, so ok() says that it was called, not that a value was
        // accepted.
        set_retention_minutes(minutes);
        return ok();
    });
    reg.sync<Bool>("set_recording_enabled", 11, {"enabled"}, [](CommandContext&, bool on) -> Result<void> {
        set_recording_enabled(on);
        return ok();
    });
    reg.sync<Text>("set_recording_folder", 11, {"path"}, [](CommandContext& c, std::string path) -> Result<void> {
        // Unlike the plain switches this can fail, and the error is handed to the page.
        return set_recording_folder(c.state, path);
    });
    reg.sync<>("ensure_sessions_dir", 11, {}, [](CommandContext& c) -> Result<std::string> {
        return ensure_sessions_dir(c.state);
    });
    reg.sync<>("open_sessions_folder", 11, {}, [](CommandContext& c) -> Result<void> {
        return open_sessions_folder(c.state);
    });
    reg.sync<Number, Number, Number, Number, Number>(
        "record_camera_event", 11, {"lng", "lat", "zoom", "bearing", "pitch"},
        [](CommandContext&, double lng, double lat, double zoom, double bearing, double pitch) -> Result<void> {
            // All five values are doubles, so a swapped pair would still compile. Keep the order
            // in step with the names above.
            record_camera_event(lng, lat, zoom, bearing, pitch);
            return ok();
        });
    reg.sync<>("get_sleep_during_recording", 11, {}, [](CommandContext&) -> Result<bj::value> {
        bj::object o;
        // The two values are loaded one after the other and not as one snapshot.
        o["events"] = sleep_during_recording.events.load();
        o["lastGapSec"] = sleep_during_recording.last_gap_sec.load();
        return bj::value(std::move(o));
    });
    reg.sync<Bool>("set_keep_awake", 11, {"enabled"}, [](CommandContext&, bool on) -> Result<void> {
        set_keep_awake(on);
        return ok();
    });
    reg.sync<Bool>("set_auto_record_emergencies", 11, {"enabled"}, [](CommandContext&, bool on) -> Result<void> {
        // auto_record reads this flag on each feed call. Switching it off ends no running
        // recording; it suspends new starts and grace stops until it is on again.
        auto_record_emergencies.store(on);
        return ok();
    });
    // Creating the file and writing the encrypted catalogue is file work: off the event loop.
    reg.blocking<Text, Text, Text, Opt<Int>>(
        "start_object_tracking", 11, {"objectType", "objectId", "objectLabel", "durationSec"},
        [](CommandContext&, std::string type, std::string id, std::string label,
           std::optional<std::int64_t> duration) -> Result<bj::value> {
            // The duration is passed as an empty optional when the page gives none.
            auto s = start_tracking_session(type, id, label, duration);
            if (!s) return std::move(s).take_error();
            std::string text;
            // Appends to the string it is given, which therefore has to start empty for the parse
            // below to see one JSON value.
            append_tracking_session_json(text, *s);
            return json::parse(text);
        });
    reg.blocking<Text>("stop_object_tracking", 11, {"sessionId"},
                       [](CommandContext&, std::string id) -> Result<bj::value> {
                           auto outcome = stop_tracking_session(id);
                           // A failed stop is the command's error; how a successful one turned out
                           // is told in the JSON.
                           if (!outcome) return std::move(outcome).take_error();
                           return stop_outcome_json(*outcome);
                       });
    reg.sync<>("list_object_trackings", 11, {}, [](CommandContext&) -> Result<bj::value> {
        return json::parse(tracking_sessions_to_json(list_tracking_sessions()));
    });
    // Browser tests move tracking's and auto-record's clock instead of waiting out the grace.
    if (const char* hooks = std::getenv("VANTORIX_TEST_HOOKS"); hooks && std::string_view(hooks) == "1") {
        // The variable is read once, while the table is being filled. Unless it is exactly "1" the
        // command does not exist, and changing it later has no effect.
        reg.sync<Int>("test_shift_tracking_clock", 11, {"seconds"}, [](CommandContext&, std::int64_t s) -> Result<void> {
            shift_tracking_clock(s);
            return ok();
        });
    }
    // The header as the packager writes it (keys in order, partial only when true); unknown keys
    // of the file do not come back.
    reg.blocking<Text>("peek_kvex", 11, {"path"},
                       [](CommandContext&, std::string path) -> Result<bj::value> {
                           auto h = read_container_header(path);
                           if (!h) return std::move(h).take_error();
                           // Only the header part of what was read goes to the page.
                           return bj::value(header_to_json(h->header));
                       });
}

}  // namespace vx::recording
