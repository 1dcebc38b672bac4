#include "ships/ships_start.hpp"

namespace vx::ships {

void start_ships(shell::AppHandle&, app::AppStatePtr) {}

}  // namespace vx::ships
