// The long-running ships tasks: the emitter (every 5 s), the prune (every 60 s), the persist
// (every 300 s) and the on-demand restore of ships-lastknown.json.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>

#include "core/app_state.hpp"
#include "base/clock.hpp"
#include "ships/ship_table.hpp"
#include "ships/ships_broadcast.hpp"
#include "ships/ships_handoff.hpp"

namespace vx::shell {
class AppHandle;
}

namespace vx::ships {

inline constexpr std::chrono::seconds kEmitPeriod{5};
// How often the emitter looks, within its period, whether its early frame is due.
inline constexpr std::chrono::milliseconds kEmitEarlyPoll{200};

// The emitter's one early frame per switch-on: when the ships domain is switched on (the chip, or
// the layer restored at start), the frame goes out as soon as the table holds ships (the ships
// restored from disk at once, else the first a feed has put in) instead of at the end of the
// period, so the layer draws them about as soon as the backend has them. `due(on, rows)`, asked
// every kEmitEarlyPoll, answers true once per switch-on.
class EarlyShipsFrame {
public:
    bool due(bool on, std::size_t rows) {
        if (on && !was_on_) armed_ = true;
        if (!on) armed_ = false;
        was_on_ = on;
        if (!armed_ || rows == 0) return false;
        armed_ = false;
        return true;
    }

private:
    bool was_on_ = false;  // the backend's switches start off in every process
    bool armed_ = false;
};
inline constexpr std::chrono::seconds kShipsPrunePeriod{60};
inline constexpr std::chrono::seconds kShipsPersistPeriod{300};

// One emitter tick: counts, tracking snapshot, candidates, then the batch, written as the event's
// text (and offered to the recorder) straight from the table's rows. Returns how many ships it sent.
std::size_t emit_ships_tick(shell::AppHandle& app, ShipTable& table, core::AppState& state, ShipsHandoff& handoff,
                           ShipBroadcastPrefs& prefs, TrackedShipWrites& writes, const Clock& clock = system_clock());

boost::asio::awaitable<void> run_ships_emitter(shell::AppHandle& app, ShipTablePtr table, core::AppStatePtr state);
boost::asio::awaitable<void> run_ships_prune_task(ShipTablePtr table);
boost::asio::awaitable<void> run_ships_persist_task(core::AppStatePtr state, ShipStaticCachePtr statics,
                                                    ShipTablePtr table);

// One prune pass with its log line.
std::pair<std::size_t, std::size_t> prune_ship_table(ShipTable& table, std::int64_t now_ms);

// Puts the loaded rows the table does not hold yet through the gate, up to the ceiling; returns
// how many were accepted.
std::size_t restore_rows(ShipTable& table, ShipMap loaded, const Clock& clock = system_clock(),
                         std::size_t ceiling = kShipTableCeiling);

// The tracked MMSIs of the running tracking sessions.
std::unordered_set<std::int64_t> tracked_mmsis();

}  // namespace vx::ships
