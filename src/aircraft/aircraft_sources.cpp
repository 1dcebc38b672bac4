#include "aircraft/aircraft_sources.hpp"

namespace vx::aircraft {

void start_aircraft_sources(shell::AppHandle&, app::AppStatePtr) {}

boost::asio::awaitable<void> ogn_task(app::AppStatePtr) { co_return; }

}  // namespace vx::aircraft
