/*
 * Keeps the process-wide tracking object behind a mutex and hands out shared ownership, so a
 * replaced object lives until its last user lets go.
 */
#include "core/object_tracking_signals.hpp"

#include <mutex>

namespace vx::core {

namespace {
std::mutex g_mutex;
std::shared_ptr<ObjectTracking> g_tracking = std::make_shared<ObjectTracking>();
}  // namespace

std::shared_ptr<ObjectTracking> object_tracking() {
    std::lock_guard lock(g_mutex);
    return g_tracking;
}

void set_object_tracking(std::shared_ptr<ObjectTracking> tracking) {
    std::lock_guard lock(g_mutex);
    // Null reinstalls the do-nothing object, so callers need no null check.
    g_tracking = tracking ? std::move(tracking) : std::make_shared<ObjectTracking>();
}

}  // namespace vx::core
