#include "recording/recorder_state.hpp"

#include <mutex>
#include <shared_mutex>

namespace vx::recording {

namespace {
std::shared_mutex recorder_lock;
std::optional<std::filesystem::path> base_dir;
std::optional<Session> active;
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
    change(*active);
    return true;
}

}  // namespace vx::recording
