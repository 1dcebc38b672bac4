#include "ships/ships_signals.hpp"

#include <mutex>

#include "base/log.hpp"
#include "ships/ship_table.hpp"
#include "ships/ships_tasks.hpp"

namespace vx::ships {

void clear_ships_state() {
    const auto tracked = tracked_mmsis();
    auto table = ship_table_handle();
    if (!table) {
        // Before the start-up the table is empty by definition.
        log::info("ships", "state cleared ({} entries dropped)", 0);
        return;
    }
    std::unique_lock lock(table->mutex);
    if (!tracked.empty()) {
        const std::size_t before = table->map.size();
        erase_if(table->map, [&](const auto& kv) { return !tracked.contains(kv.first); });
        log::info("ships", "state cleared ({} entries dropped, {} kept for an active recording)",
                  before - table->map.size(), table->map.size());
        return;
    }
    const std::size_t before = table->map.size();
    // The rows' pages go back while the domain is off (300,000 rows are some 70 MB): a table
    // that only emptied would hold them beside the store's rows loaded when it comes back on.
    table->map = ShipMap{};
    table->map.reserve_rows(kShipTableRows);
    log::info("ships", "state cleared ({} entries dropped)", before);
}

}  // namespace vx::ships
