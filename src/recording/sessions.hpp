// Starting and stopping the one active recording session, the recording switch and the folder of
// finished recordings. The recorder task does the writing; this changes the state it reads and
// talks to it over the control channel.
#pragma once
#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "core/app_state.hpp"
#include "recording/sessions_catalogue.hpp"

namespace vx::recording {

inline constexpr std::string_view kRecordingNotInitialised = "Recording is not initialised yet";
inline constexpr std::string_view kFolderNotInitialised = "Recording folder not initialised yet";

// Stops a running session first; the new session's row is in the catalogue before it is active.
Result<Session> start_recording_session(boost::json::value scene, std::optional<std::string> name, bool auto_,
                                        const Clock& clock = system_clock());
// Turns recording off; the stopped session (its row saved, its packaging queued), or none.
std::optional<Session> stop_active_session(const Clock& clock = system_clock());
void set_recording_enabled(bool enabled);

// <recordings folder>/sessions from the status snapshot, created when missing (the recordings
// folder itself when that fails).
Result<std::string> ensure_sessions_dir(core::AppState& state);

}  // namespace vx::recording
