#include "playback/commands.hpp"

namespace vx::playback {

using namespace core;

void register_playback_commands(CommandRegistry& reg) {
    reg.unavailable<Text>("open_kvex", 12, RunMode::blocking, {"path"});
    reg.unavailable<Text>("load_recording", 12, RunMode::blocking, {"path"});
    reg.unavailable<Text>("load_recording_session", 12, RunMode::blocking, {"id"});
    reg.unavailable<>("take_pending_kvex", 12, RunMode::sync, {});
    reg.unavailable<TextList>("playback_frame_times", 12, RunMode::blocking, {"kinds"});
    reg.unavailable<Int, Opt<UInt>, Opt<Bool>>("playback_frame_at", 12, RunMode::blocking,
                                               {"ts", "satKey", "wantSat"});
    reg.unavailable<>("playback_camera_track", 12, RunMode::blocking, {});
    reg.unavailable<>("unload_recording", 12, RunMode::blocking, {});
}

}  // namespace vx::playback
