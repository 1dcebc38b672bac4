// The recorder's process-wide state that the session commands read: its recordings folder and the
// one active session, both behind the recorder's lock. Taken after the catalogue lock, never before.
// Beside them: the recording switch and the raw-file retention, which the recorder task, the
// session commands and the status scan all read.
#pragma once
#include <atomic>
#include <cstdint>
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

// Set by init_recorder and by the recorder task when it opens a folder.
void set_recordings_base_dir(std::optional<std::filesystem::path> dir);
// Makes `session` the active one (none: nothing records).
void set_active_session(std::optional<Session> session);
// Takes the active session out under the write lock; none when there was none.
std::optional<Session> take_active_session();

// True from program start; the session commands turn it on and off. The frame senders drop
// everything while it is off.
extern std::atomic<bool> recording_enabled;

// Raw bucket files of sessions quiet for longer than this many minutes may go; at least 1.
std::int64_t retention_minutes();
// Stores max(minutes, 1).
void set_retention_minutes(std::int64_t minutes);

}  // namespace vx::recording
