// What the rest of the backend shares with the transit domain.
#pragma once

namespace vx::transit {

// Drops the transit vehicles except those that active per-object tracking follows, and logs it.
void clear_ground_state();

}  // namespace vx::transit
