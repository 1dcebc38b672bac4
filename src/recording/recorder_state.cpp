/*
 * Keeps the recordings folder and the active session behind one reader-writer lock and the
 * retention behind another. Getters return copies, so no caller is left with a reference into
 * guarded state.
 */
#include "recording/recorder_state.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace vx::recording {

std::atomic<bool> recording_enabled{true};

namespace {
std::shared_mutex recorder_lock;
std::optional<std::filesystem::path> base_dir;
std::optional<Session> active;

std::shared_mutex retention_lock;
std::int64_t retention = 60;
}  // namespace

std::optional<std::filesystem::path> recordings_base_dir() {
    std::shared_lock lock(recorder_lock);
    return base_dir;
}

std::optional<Session> active_session() {
    std::shared_lock lock(recorder_lock);
    return active;
}

bool update_active_session(const std::function<void(Session&)>& change) {
    std::unique_lock lock(recorder_lock);
    if (!active) return false;
    // The callback runs with the exclusive lock held. It must not call active_session() or another
    // function that takes recorder_lock, because std::shared_mutex is not recursive.
    change(*active);
    return true;
}

void set_recordings_base_dir(std::optional<std::filesystem::path> dir) {
    std::unique_lock lock(recorder_lock);
    base_dir = std::move(dir);
}

void set_active_session(std::optional<Session> session) {
    std::unique_lock lock(recorder_lock);
    active = std::move(session);
}

std::optional<Session> take_active_session() {
    std::unique_lock lock(recorder_lock);
    std::optional<Session> out = std::move(active);
    // A moved-from optional still counts as holding a value; without this reset, active_session()
    // would go on returning a hollow session.
    active.reset();
    return out;
}

std::int64_t retention_minutes() {
    std::shared_lock lock(retention_lock);
    return retention;
}

void set_retention_minutes(std::int64_t minutes) {
    std::unique_lock lock(retention_lock);
    retention = std::max<std::int64_t>(minutes, 1);
}

}  // namespace vx::recording
