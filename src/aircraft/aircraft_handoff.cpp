#include "aircraft/aircraft_handoff.hpp"

#include <mutex>

namespace vx::aircraft {
namespace {
std::mutex g_mutex;

// Until recording installs its own: nothing is recorded, so no frame is made for it.
class IdleAircraftHandoff : public AircraftHandoff {
public:
    bool wants_aircraft_frame() override { return false; }
};

std::shared_ptr<AircraftHandoff>& slot() {
    static std::shared_ptr<AircraftHandoff> h = std::make_shared<IdleAircraftHandoff>();
    return h;
}
}  // namespace

std::shared_ptr<AircraftHandoff> aircraft_handoff() {
    std::lock_guard lock(g_mutex);
    return slot();
}

void set_aircraft_handoff(std::shared_ptr<AircraftHandoff> handoff) {
    std::lock_guard lock(g_mutex);
    slot() = handoff ? std::move(handoff) : std::make_shared<IdleAircraftHandoff>();
}

}  // namespace vx::aircraft
