/*
 * Holds the one process-wide handoff behind a mutex. Setting null puts the do-nothing default
 * back, so callers always get an object, and their shared pointer keeps a replaced one alive.
 */
#include "core/transit_handoff.hpp"

#include <mutex>

namespace vx::core {

namespace {
std::mutex& cell_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<TransitHandoff>& cell() {
    static std::shared_ptr<TransitHandoff> h = std::make_shared<TransitHandoff>();
    return h;
}
}  // namespace

std::shared_ptr<TransitHandoff> transit_handoff() {
    std::lock_guard lock(cell_mutex());
    return cell();
}

void set_transit_handoff(std::shared_ptr<TransitHandoff> handoff) {
    std::lock_guard lock(cell_mutex());
    cell() = handoff ? std::move(handoff) : std::make_shared<TransitHandoff>();
}

}  // namespace vx::core
