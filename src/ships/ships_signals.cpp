#include "ships/ships_signals.hpp"

#include "base/log.hpp"

namespace vx::ships {

void clear_ships_state() {
    // The ship table arrives with the ships domain; until then there is nothing to drop.
    log::info("ships", "state cleared ({} entries dropped)", 0);
}

boost::asio::awaitable<void> restore_last_known_task(std::filesystem::path) { co_return; }

}  // namespace vx::ships
