// The frame builder behind `aircraft-update`: live, recently seen and tracked aircraft out of the
// registry, handed to tracking, auto-record and the recorder, capped, and pushed to the page.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aircraft/aircraft_broadcast.hpp"
#include "aircraft/aircraft_handoff.hpp"
#include "aircraft/aircraft_registry.hpp"
#include "aircraft/aircraft_state.hpp"
#include "base/clock.hpp"

namespace vx::shell {
class AppHandle;
}

namespace vx::aircraft {

inline constexpr std::size_t kFrameCap = 50'000;

struct FrameCounts {
    std::uint64_t registry_size = 0;
    std::uint64_t frame_size = 0;  // before the cap
    std::uint64_t live_count = 0;

    bool operator==(const FrameCounts&) const = default;
};

// Orders a frame for the cap: tracked first, then newest position first (no usable position time
// counts as newest), and keeps the first `cap`.
void cap_frame(std::vector<AircraftState>& frame, const TrackedSet& tracked, std::size_t cap = kFrameCap);

// The `aircraft-update` payload text of a frame, in a buffer reused once no one holds it.
std::shared_ptr<const std::string> aircraft_update_text(const AircraftUpdate& update);

// Every aircraft of the frame goes to the page.
FrameCounts emit_aircraft_update(shell::AppHandle& app, AircraftRegistry& registry,
                                 AircraftHandoff& handoff, const Clock& clock, std::size_t cap = kFrameCap);
// The page is sent the part of the frame it keeps with these preferences (aircraft_broadcast.hpp;
// none: every aircraft); tracking, auto-record and the recorder are handed the whole frame.
FrameCounts emit_aircraft_update(shell::AppHandle& app, AircraftRegistry& registry, AircraftHandoff& handoff,
                                 const Clock& clock, const std::optional<AircraftBroadcastPrefs>& prefs,
                                 std::size_t cap = kFrameCap);
// On the process-wide registry, hand-off and broadcast preferences with the system clock.
FrameCounts emit_aircraft_update(shell::AppHandle& app);

}  // namespace vx::aircraft
