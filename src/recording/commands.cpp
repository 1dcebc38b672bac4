#include "recording/commands.hpp"

#include "recording/kvex_format.hpp"
#include "recording/kvex_reader.hpp"
#include "recording/session_manage.hpp"

namespace vx::recording {

using namespace core;

void register_recording_commands(CommandRegistry& reg) {
    reg.unavailable<Any, Opt<Text>, Bool>("start_recording_session", 11, RunMode::sync,
                                          {"scene", "name", "auto"});
    reg.unavailable<>("stop_recording_session", 11, RunMode::sync, {});
    reg.unavailable<>("get_active_recording_session", 11, RunMode::sync, {});
    reg.sync<>("list_recording_sessions", 11, {}, [](CommandContext&) -> Result<bj::value> {
        return json::parse(sessions_to_json(list_recording_sessions()));
    });
    reg.sync<Text, Text>("rename_recording_session", 11, {"id", "name"},
                         [](CommandContext&, std::string id, std::string name) {
                             return rename_recording_session(id, name);
                         });
    reg.sync<Text>("delete_recording_session", 11, {"id"},
                   [](CommandContext&, std::string id) { return delete_recording_session(id); });
    reg.sync<>("delete_all_recording_sessions", 11, {},
               [](CommandContext&) { return delete_all_recording_sessions(); });
    reg.blocking<Text>("convert_recording_session", 11, {"id"},
                       [](CommandContext&, std::string id) { return convert_recording_session(id); });
    reg.unavailable<>("list_recordings", 11, RunMode::sync, {});
    reg.sync<Text>("delete_tracked_recording", 11, {"id"},
                   [](CommandContext&, std::string id) { return delete_tracked_recording(id); });
    reg.unavailable<>("get_recording_status", 11, RunMode::sync, {});
    reg.unavailable<Int>("set_recording_retention", 11, RunMode::sync, {"minutes"});
    reg.unavailable<Bool>("set_recording_enabled", 11, RunMode::sync, {"enabled"});
    reg.unavailable<Text>("set_recording_folder", 11, RunMode::sync, {"path"});
    reg.unavailable<>("ensure_sessions_dir", 11, RunMode::sync, {});
    reg.unavailable<>("open_sessions_folder", 11, RunMode::sync, {});
    reg.unavailable<Number, Number, Number, Number, Number>("record_camera_event", 11, RunMode::sync,
                                                            {"lng", "lat", "zoom", "bearing", "pitch"});
    reg.unavailable<>("get_sleep_during_recording", 11, RunMode::sync, {});
    reg.unavailable<Bool>("set_keep_awake", 11, RunMode::sync, {"enabled"});
    reg.unavailable<Bool>("set_auto_record_emergencies", 11, RunMode::sync, {"enabled"});
    reg.unavailable<Text, Text, Text, Opt<Int>>("start_object_tracking", 11, RunMode::sync,
                                                {"objectType", "objectId", "objectLabel", "durationSec"});
    reg.unavailable<Text>("stop_object_tracking", 11, RunMode::blocking, {"sessionId"});
    reg.unavailable<>("list_object_trackings", 11, RunMode::sync, {});
    // The header as the packager writes it (keys in order, partial only when true); unknown keys
    // of the file do not come back.
    reg.blocking<Text>("peek_kvex", 11, {"path"},
                       [](CommandContext&, std::string path) -> Result<bj::value> {
                           auto h = read_container_header(path);
                           if (!h) return std::move(h).take_error();
                           return bj::value(header_to_json(h->header));
                       });
}

}  // namespace vx::recording
