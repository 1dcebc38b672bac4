// What the rest of the backend shares with the satellites domain.
#pragma once
#include <atomic>

namespace vx::satellites {

// Set (atomic exchange) when the active Space-Track user or password changed; the catalogue task
// takes it while it waits between refreshes and refreshes early with the new credentials.
extern std::atomic<bool> space_track_credentials_changed;

}  // namespace vx::satellites
