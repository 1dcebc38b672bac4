/*
 * Routes callers to the live recorder state functions unless a test has stored its own table in
 * the atomic slot, which is read anew on each call.
 */
#include "recording/recorder_access.hpp"

#include <atomic>

#include "recording/recorder_state.hpp"

namespace vx::recording {

// Declared for tests in tests/support/recorder_access_support.hpp; null puts the recorder back.
void set_recorder_access_for_tests(const RecorderAccess* access);

namespace {

const RecorderAccess& live_recorder() {
    static const RecorderAccess live{recordings_base_dir, active_session, update_active_session};
    return live;
}

// The slot holds a bare pointer, so whoever installs a RecorderAccess must keep it alive while
// callers may still use the reference recorder_access() returned.
std::atomic<const RecorderAccess*>& override_slot() {
    static std::atomic<const RecorderAccess*> slot{nullptr};
    return slot;
}

}  // namespace

void set_recorder_access_for_tests(const RecorderAccess* access) { override_slot().store(access); }

const RecorderAccess& recorder_access() {
    const RecorderAccess* o = override_slot().load();
    return o ? *o : live_recorder();
}

std::optional<std::string> active_session_id() {
    auto s = recorder_access().active();
    if (!s) return std::nullopt;
    return std::move(s->id);
}

}  // namespace vx::recording
