// What the rest of the backend shares with the ships domain: its switch, the stream's reconnect
// counter, the last-seen window, the stream's live counters and the clearing of the ship table.
#pragma once
#include "core/domain_signals.hpp"
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>

namespace vx::ships {

// Empties the ship table except the ships that active per-object tracking follows, and logs it.
void clear_ships_state();

// Reloads recently seen ships from ships-lastknown.json in the data root into the ship store.
boost::asio::awaitable<void> restore_last_known_task(std::filesystem::path data_root);

}  // namespace vx::ships
