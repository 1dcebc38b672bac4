#include "ships/ships_start.hpp"

namespace vx::ships {

void start_ships(shell::AppHandle&, core::AppStatePtr) {}

}  // namespace vx::ships
