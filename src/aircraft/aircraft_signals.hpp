// What the rest of the backend shares with the aircraft domain: the last-seen window, the clearing
// of the aircraft registry, the OpenSky sign-in reset, the ADS-B tick's wake-up and the restore of recently seen aircraft.
#pragma once
#include "core/domain_signals.hpp"
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>

namespace vx::aircraft {

// Removes every aircraft that active per-object tracking does not follow, and logs it.
void clear_aircraft_state();

// Makes the next OpenSky request sign in again with the credentials then active, wakes the
// OpenSky poll at once, and logs it.
void invalidate_opensky_token();

// Ends the ADS-B tick's current wait, so that the first full cycle after the aircraft domain was
// switched on starts now rather than after the emergency sweep's 30 s. Any thread.
void wake_adsb_tick();

// Reloads recently seen aircraft from aircraft-lastseen.json in the data root into the registry.
boost::asio::awaitable<void> restore_last_seen_task(std::filesystem::path data_root);

}  // namespace vx::aircraft
