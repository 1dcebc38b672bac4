/*
 * Defines the one process-wide sign-in flag, which starts out false.
 */
#include "satellites/satellite_signals.hpp"

namespace vx::satellites {

std::atomic<bool> space_track_credentials_changed{false};

}  // namespace vx::satellites
