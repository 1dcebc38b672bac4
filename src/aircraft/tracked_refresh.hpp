// The tracked-aircraft refresh: aircraft recorded one by one must keep getting positions where no
// hub query covers them. Every 30 s it looks up, by ICAO24 address at aggregator-a, the tracked
// aircraft whose registry position is missing or at least 60 s old (at most 8 per pass, 4 at a
// time, the earliest started recordings first), merges the answers and publishes a frame. It keeps
// `trackedOverflow` of the aircraft status and reports tracked ids that are no address.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "aircraft/adsb_tick.hpp"

namespace vx::aircraft {

inline constexpr std::chrono::milliseconds kTrackedRefreshPeriod{30'000};
inline constexpr std::int64_t kTrackedRefreshAgeMs = 60'000;
inline constexpr std::size_t kTrackedLookupsPerPass = 8;
inline constexpr std::size_t kTrackedLookupsInFlight = 4;

// The ICAO24 address of an object id: trimmed, lower-cased, 1 to 6 hex digits; none otherwise.
std::optional<std::string> normalize_icao24(std::string_view id);

struct TrackedRefreshDeps {
    AggregatorHttp& http;  // 10 s total time-out
    Sleeper& sleeper;
    const Clock& clock;
    AircraftRegistry& registry;
    AircraftHandoff& handoff;
    const AircraftBroadcast* broadcast = nullptr;
};

class TrackedRefresh {
public:
    TrackedRefresh(shell::AppHandle& app, core::AppStatePtr state, std::string aggregator_a_base,
                   TrackedRefreshDeps deps);

    // One pass (without the 30 s wait before it).
    asio::awaitable<void> pass();
    // The wait and a pass, forever; the first pass 30 s after start.
    asio::awaitable<void> run();

private:
    void emit_status(const AircraftStatus& copy);

    shell::AppHandle& app_;
    core::AppStatePtr state_;
    std::string base_;
    TrackedRefreshDeps deps_;
    std::optional<std::string> last_error_;
    std::size_t last_non_hex_ = 0;
};

asio::awaitable<void> tracked_refresh_task(shell::AppHandle& app, core::AppStatePtr state,
                                           std::shared_ptr<AggregatorHttp> http, std::string aggregator_a_base);

}  // namespace vx::aircraft
