// The point-query sweep: a second community source that asks aggregator-c for the aircraft around
// 13 hubs, one hub at a time with 1.1 s after each query, merges each answer as it arrives and
// publishes one frame per sweep that had an answer. While the aircraft domain is off it only
// re-checks the switch every 15 s.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aircraft/adsb_tick.hpp"

namespace vx::aircraft {

inline constexpr std::size_t kSweepHubs = 13;
inline constexpr std::chrono::milliseconds kSweepHubPause{1'100};
inline constexpr std::chrono::milliseconds kSweepIdleCheck{15'000};

// The hubs in query order with their query URLs; the label is the hub's code.
std::vector<FeedEntry> point_sweep_feeds(std::string_view aggregator_c_base);

struct PointSweepDeps {
    AggregatorHttp& http;  // built with a total time-out: a silent host must not stall the sweep
    Sleeper& sleeper;
    const Clock& clock;
    AircraftRegistry& registry;
    AircraftHandoff& handoff;
    const AircraftBroadcast* broadcast = nullptr;
};

class PointSweep {
public:
    PointSweep(shell::AppHandle& app, core::AppStatePtr state, std::string aggregator_c_base, PointSweepDeps deps);

    // One sweep of the 13 hubs when the domain is on, else the 15 s idle wait.
    asio::awaitable<void> step();
    asio::awaitable<void> run();

    std::uint32_t failed_sweeps() const { return failed_sweeps_; }

private:
    asio::awaitable<void> sweep();

    shell::AppHandle& app_;
    core::AppStatePtr state_;
    std::vector<FeedEntry> feeds_;
    PointSweepDeps deps_;
    std::uint32_t failed_sweeps_ = 0;
};

asio::awaitable<void> point_query_sweep_task(shell::AppHandle& app, core::AppStatePtr state,
                                             std::shared_ptr<AggregatorHttp> http, std::string aggregator_c_base);

}  // namespace vx::aircraft
