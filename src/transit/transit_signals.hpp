// What the rest of the backend shares with the transit domain.
#pragma once

namespace vx::transit {

// Drops the transit vehicles except those that active per-object tracking follows, and logs it.
void clear_ground_state();

// Ends the ground poll's current wait, so that the first cycle after Transit was switched on runs
// now rather than at the end of the 30 s wait. Any thread.
void wake_ground_poll();

}  // namespace vx::transit
