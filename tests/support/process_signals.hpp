// The switches, windows and counters that the core shares with the domains live once per process,
// so a test that reads or sets them holds a ProcessSignals: it puts them at their values at
// process start and gives back what it found when it goes. The reconnect epoch is left alone: it
// only ever rises, and every reader compares it with an earlier load of its own.
#pragma once
#include <cstdint>

#include "core/domain_signals.hpp"

namespace vx::test {

class ProcessSignals {
public:
    ProcessSignals() : saved_(take()) { put(Values{}); }
    ~ProcessSignals() { put(saved_); }
    ProcessSignals(const ProcessSignals&) = delete;
    ProcessSignals& operator=(const ProcessSignals&) = delete;

private:
    // Defaults are the values at process start (core/domain_signals.cpp).
    struct Values {
        bool ships_enabled = false;
        bool ship_store_started = false;
        std::int64_t ships_window_ms = 21'600'000;
        std::int64_t aircraft_window_ms = 0;
        std::int64_t last_message_at_ms = 0;
        std::uint64_t messages_received = 0;
        std::uint64_t received_before_connection = 0;
        std::int64_t connected_at_ms = 0;
        std::uint64_t dropped_messages = 0;
        bool record_aircraft = false, record_ships = false, record_satellites = false, record_ground = false;
        bool space_track_changed = false;
    };

    static Values take() {
        const auto& c = ships::ships_feed_counters;
        const auto& f = recording::recorder_domain_flags;
        return {ships::ships_enabled.load(),
                ships::ship_store_started.load(),
                ships::ships_last_seen_window_ms.load(),
                aircraft::aircraft_last_seen_window_ms.load(),
                c.last_message_at_ms.load(),
                c.messages_received.load(),
                c.received_before_connection.load(),
                c.connected_at_ms.load(),
                c.dropped_messages.load(),
                f.aircraft.load(),
                f.ships.load(),
                f.satellites.load(),
                f.ground.load(),
                satellites::space_track_credentials_changed.load()};
    }

    static void put(const Values& v) {
        ships::ships_enabled = v.ships_enabled;
        ships::ship_store_started = v.ship_store_started;
        ships::ships_last_seen_window_ms = v.ships_window_ms;
        aircraft::aircraft_last_seen_window_ms = v.aircraft_window_ms;
        auto& c = ships::ships_feed_counters;
        c.last_message_at_ms = v.last_message_at_ms;
        c.messages_received = v.messages_received;
        c.received_before_connection = v.received_before_connection;
        c.connected_at_ms = v.connected_at_ms;
        c.dropped_messages = v.dropped_messages;
        auto& f = recording::recorder_domain_flags;
        f.aircraft = v.record_aircraft;
        f.ships = v.record_ships;
        f.satellites = v.record_satellites;
        f.ground = v.record_ground;
        satellites::space_track_credentials_changed = v.space_track_changed;
    }

    Values saved_;
};

}  // namespace vx::test
