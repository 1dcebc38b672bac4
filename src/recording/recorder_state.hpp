// The recorder's process-wide state that the session commands read: its recordings folder and the
// one active session, both behind the recorder's lock. Taken after the catalogue lock, never before.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>

#include "recording/sessions_catalogue.hpp"

namespace vx::recording {

// The recorder's base directory; none before the recorder has started.
std::optional<std::filesystem::path> recordings_base_dir();

// A copy of the active session, read under the recorder's lock; none when nothing records.
std::optional<Session> active_session();

// Runs `change` on the active session under the recorder's lock (for writing), when one is
// active; false when none is.
bool update_active_session(const std::function<void(Session&)>& change);

}  // namespace vx::recording
