#include "transit/ground_source.hpp"

namespace vx::transit {

void start_ground_source(shell::AppHandle&, core::AppStatePtr) {}

boost::asio::awaitable<void> transit_ttl_sweep_task(std::filesystem::path) { co_return; }

}  // namespace vx::transit
