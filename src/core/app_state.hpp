// The one shared application state. Every composite field has its own reader-writer lock and
// every switch is an atomic; there is no lock over the whole record. A lock is held only to copy
// a value in or out, never across a co_await.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/aircraft_status.hpp"
#include "core/api_keys.hpp"
#include "core/recording_status.hpp"
#include "core/satellites_snapshot.hpp"
#include "core/ships_status.hpp"
#include "core/ground_status.hpp"

namespace vx::core {

// A value behind its own reader-writer lock.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T v) : value_(std::move(v)) {}

    T get() const {
        std::shared_lock lock(mutex_);
        return value_;
    }
    void set(T v) {
        std::unique_lock lock(mutex_);
        value_ = std::move(v);
    }
    template <class F>
    auto read(F&& f) const {
        std::shared_lock lock(mutex_);
        return f(static_cast<const T&>(value_));
    }
    template <class F>
    auto write(F&& f) {
        std::unique_lock lock(mutex_);
        return f(value_);
    }
    // For the status report, which holds several read locks at once in a fixed order.
    std::shared_mutex& mutex() const { return mutex_; }
    const T& unsafe_ref() const { return value_; }

private:
    mutable std::shared_mutex mutex_;
    T value_{};
};

struct SatelliteSourceStatus {
    std::string source;  // celestrak, spacetrack, tlemirror, cache, seed, blocked
    std::string note;
    bool blocked = false;
};

struct PremiumBox {
    double west = 0, south = 0, east = 0, north = 0;
};

struct AppState {
    Guarded<aircraft::AircraftStatus> aircraft_status;
    Guarded<ApiKeyStore> api_key_store;
    Guarded<SatelliteSourceStatus> satellites_status;
    Guarded<std::optional<std::string>> pending_open_path;
    Guarded<ships::ShipsStatus> ships_status;
    Guarded<std::optional<PremiumBox>> premium_bbox;
    Guarded<Credentials> active_credentials;
    Guarded<std::optional<satellites::SatellitesSnapshot>> satellites_snapshot;
    Guarded<transit::GroundStatus> ground_status;
    Guarded<recording::RecordingStatus> recording_status;
    Guarded<std::filesystem::path> data_root;
    std::atomic<bool> aircraft_enabled{false};
    // How many times the aircraft domain went from off to on: the ADS-B tick's early frame is
    // one per switch-on.
    std::atomic<std::uint64_t> aircraft_switch_ons{0};
    std::atomic<bool> satellites_enabled{false};
    std::atomic<bool> ground_enabled{false};

    void set_satellite_source_status(std::string source, bool blocked, std::string note) {
        satellites_status.set(SatelliteSourceStatus{std::move(source), std::move(note), blocked});
    }
};

using AppStatePtr = std::shared_ptr<AppState>;

}  // namespace vx::core
