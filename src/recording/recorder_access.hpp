// How the session operations and reconcile reach the recorder's state: its recordings folder and
// its active session (recorder_state.hpp). Tests put a stand-in recorder in its place
// (tests/support/recorder_access_support.hpp), so the operations are driven without a recorder task.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "recording/sessions_catalogue.hpp"

namespace vx::recording {

struct RecorderAccess {
    std::function<std::optional<std::filesystem::path>()> base_dir;
    std::function<std::optional<Session>()> active;
    std::function<bool(const std::function<void(Session&)>&)> update_active;
};

// The recorder's state, or the stand-in a test has put in place.
const RecorderAccess& recorder_access();

// The active session's id, copied under the recorder's lock; none when nothing records.
std::optional<std::string> active_session_id();

}  // namespace vx::recording
