#include "satellites/satellite_sources.hpp"

namespace vx::satellites {

void start_satellites(shell::AppHandle&, core::AppStatePtr) {}

}  // namespace vx::satellites
