/*
 * Turns the four domains on and off and sets how long silent aircraft and ships are kept.
 * Switching off lowers the domain's flag, clears its objects through a hook (satellites excepted)
 * and stops there; switching on goes on to wake the domain's poll or feeds and, for aircraft and
 * ships, may start a restore from disk. Changing a window goes through the same restore check, so
 * either order of switch and window can bring objects back.
 */
#include "core/domain_switches.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "core/domain_signals.hpp"

namespace vx::core {
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

enum class Domain { aircraft, ships, satellites, ground };

std::optional<Domain> domain_of(std::string_view name) {
    if (name == "aircraft") return Domain::aircraft;
    if (name == "ships") return Domain::ships;
    if (name == "satellites") return Domain::satellites;
    if (name == "ground") return Domain::ground;
    return std::nullopt;
}

Error unknown_domain(std::string_view name) { return err(fmt::format("unknown domain: {}", name)); }

std::atomic<bool>& recorder_flag(Domain d) {
    auto& flags = recording::recorder_domain_flags;
    switch (d) {
        case Domain::aircraft: return flags.aircraft;
        case Domain::ships: return flags.ships;
        case Domain::satellites: return flags.satellites;
        case Domain::ground: return flags.ground;
    }
    return flags.aircraft;
}

void request_ships_reconnect() {
    const std::uint64_t epoch = ships::ships_reconnect_epoch.fetch_add(1) + 1;
    log::info("ships", "reconnect requested (epoch={})", epoch);
}

// Clamps instead of overflowing, which would be undefined for a signed integer: 9223372036854775 s
// still multiplies, one second more gives the maximum.
std::int64_t saturating_ms(std::int64_t seconds) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    if (seconds > max / 1000) return max;
    if (seconds < min / 1000) return min;
    return seconds * 1000;
}

// Brings recently seen aircraft or ships back from disk when a window is set and the domain is on.
void restore_if_wanted(AppState& state, Domain d, std::int64_t window_ms, const fs::path& data_root,
                       const RestoreSpawner& restores) {
    // A window of 0 means live only, so there is nothing to bring back.
    if (window_ms <= 0) return;
    if (d == Domain::aircraft && state.aircraft_enabled.load()) {
        if (restores.aircraft) restores.aircraft(data_root);
    } else if (d == Domain::ships && ships::ships_enabled.load() && ships::ship_store_started.load()) {
        if (restores.ships) restores.ships(data_root);
    }
}

}  // namespace

// The spawners hold the runtime by reference, so it must outlive them. The hook is looked up at
// each call, not here, and an empty one spawns nothing.
RestoreSpawner restores_on(Runtime& runtime) {
    RestoreSpawner s;
    s.aircraft = [&runtime](fs::path root) {
        if (auto& restore = domain_hooks().restore_aircraft_last_seen)
            asio::co_spawn(runtime.executor(), restore(std::move(root)), asio::detached);
    };
    s.ships = [&runtime](fs::path root) {
        if (auto& restore = domain_hooks().restore_ships_last_known)
            asio::co_spawn(runtime.executor(), restore(std::move(root)), asio::detached);
    };
    return s;
}

Result<void> set_domain_enabled(AppState& state, std::string_view name, bool enabled,
                                const RestoreSpawner& restores) {
    const auto d = domain_of(name);
    if (!d) return unknown_domain(name);

    switch (*d) {
        case Domain::ships:
            // The switch goes down before the clear; in the other order the stream could still
            // find itself enabled and refill what was just dropped.
            ships::ships_enabled.exchange(enabled);
            if (!enabled) {
                if (auto& clear = domain_hooks().clear_ships_state) clear();
                state.ships_status.write([](auto& s) {
                    s.count = 0;
                    s.connected = false;
                });
            }
            // Requested for both directions and also when the value did not change. The switch is
            // stored first, so whoever notices the new epoch already reads the new value.
            request_ships_reconnect();
            break;
        case Domain::aircraft:
            // Counts only real off-to-on changes: on, on, off, on from a switched-off start adds
            // two, because exchange returns the earlier value and the repeated call finds it
            // already true.
            if (!state.aircraft_enabled.exchange(enabled) && enabled) state.aircraft_switch_ons.fetch_add(1);
            if (!enabled) {
                if (auto& clear = domain_hooks().clear_aircraft_state) clear();
                state.aircraft_status.write([](auto& s) { s.count = 0; });
            }
            break;
        case Domain::ground:
            state.ground_enabled.exchange(enabled);
            state.ground_status.write([enabled](auto& s) { s.enabled = enabled; });
            if (!enabled) {
                if (auto& clear = domain_hooks().clear_ground_state) clear();  // with no status lock held
                state.ground_status.write([](auto& s) { s.count = 0; });
            }
            break;
        case Domain::satellites:
            state.satellites_enabled.exchange(enabled);
            break;
    }
    // Set before the hooks below run, since frames are dropped while this flag is false and the
    // held satellite catalogue is about to be handed to the recorder.
    recorder_flag(*d).exchange(enabled);

    if (!enabled) {
        log::info("domain", "{} -> {}", name, "paused + cleared");
        return ok();
    }
    if (*d == Domain::satellites) {
        if (auto& record = domain_hooks().record_current_satellites) record(state);
    }
    // A copy taken under the lock, so the restore gets its own path and no lock is held while
    // hooks run.
    const fs::path data_root = state.data_root.get();
    if (*d == Domain::aircraft) {
        if (auto& wake = domain_hooks().wake_aircraft_poll) wake();
        restore_if_wanted(state, *d, aircraft::aircraft_last_seen_window_ms.load(), data_root, restores);
    } else if (*d == Domain::ships) {
        if (auto& wake = domain_hooks().wake_ship_feeds) wake();
        restore_if_wanted(state, *d, ships::ships_last_seen_window_ms.load(), data_root, restores);
    } else if (*d == Domain::ground) {
        if (auto& wake = domain_hooks().wake_ground_poll) wake();
    }
    log::info("domain", "{} -> {}", name, "enabled");
    return ok();
}

// The four switches are loaded one after another, so a reply made during a change can mix old and
// new states.
bj::value get_domain_enabled(const AppState& state) {
    return json::sorted_object({
        {"aircraft", state.aircraft_enabled.load()},
        {"ground", state.ground_enabled.load()},
        {"satellites", state.satellites_enabled.load()},
        {"ships", ships::ships_enabled.load()},
    });
}

Result<std::int64_t> set_lastseen_window(AppState& state, std::string_view name, std::int64_t seconds,
                                         const RestoreSpawner& restores) {
    const auto d = domain_of(name);
    // Only aircraft and ships have a window; satellites and ground get the same "unknown domain"
    // error as a misspelt name.
    if (!d || (*d != Domain::aircraft && *d != Domain::ships)) return unknown_domain(name);

    // Saturating comes first so that a huge request reaches the clamp as a large positive number:
    // it ends at the upper limit, while a negative one, such as -5 s (-5000 ms), becomes 0.
    const std::int64_t applied = std::clamp<std::int64_t>(saturating_ms(seconds), 0, kMaxLastSeenWindowMs);
    auto& window = *d == Domain::aircraft ? aircraft::aircraft_last_seen_window_ms : ships::ships_last_seen_window_ms;
    window.exchange(applied);
    const fs::path data_root = state.data_root.get();
    // Runs on every call with a positive window, even an unchanged one, and uses the clamped value
    // just stored.
    restore_if_wanted(state, *d, applied, data_root, restores);
    log::info("lastseen", "{} window -> {} s (asked {} s)", name, applied / 1000, seconds);
    // The caller gets the seconds in force, which differ from those asked for when the clamp took
    // effect.
    return applied / 1000;
}

}  // namespace vx::core
