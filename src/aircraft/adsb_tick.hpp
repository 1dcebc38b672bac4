// The community ADS-B tick, the main live source of aircraft. With the aircraft domain on, every
// cycle asks two aggregators around fixed hubs plus a few special lists (at most 4 requests in
// flight to the first, 2 to the second, both at once), merges everything into the registry and
// publishes a frame; repeated total failures stretch the wait up to 300 s. With the domain off it
// only watches the three emergency-squawk lists every 30 s and pushes what it finds straight to
// the map, without touching the registry, so auto-record still sees emergencies. The first cycle
// after a switch-on also publishes one early frame, as soon as its first round of answers is
// merged, so the layer draws before the whole cycle is in.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aircraft/adsb_fetch.hpp"
#include "aircraft/aircraft_broadcast.hpp"
#include "aircraft/aircraft_handoff.hpp"
#include "aircraft/aircraft_registry.hpp"
#include "core/app_state.hpp"

namespace vx::shell {
class AppHandle;
}

namespace vx::aircraft {

struct Hub {
    std::string_view code;
    double lat;
    double lon;
};

extern const std::array<Hub, 33> kAggregatorAHubs;
extern const std::array<std::string_view, 20> kAggregatorBHubCodes;

// The aggregators' API base addresses, without a trailing slash.
struct AdsbEndpoints {
    std::string aggregator_a;
    std::string aggregator_b;
};

struct FeedEntry {
    std::string label;
    std::string url;
};

// Shortest decimal that reads back the same, without exponent or a trailing ".0": 50, 8.5, -118.
std::string format_coordinate(double d);

// The 60 feeds of a full cycle: aggregator-a hubs, aggregator-b hubs, special lists.
std::vector<FeedEntry> adsb_feed_list(const AdsbEndpoints& endpoints);
// The squawk 7700, 7600 and 7500 lists, in that order.
std::vector<std::string> emergency_feed_urls(const AdsbEndpoints& endpoints);

inline constexpr std::chrono::milliseconds kTickInterval{15'000};
inline constexpr std::chrono::milliseconds kTickBackoffCap{300'000};
inline constexpr std::chrono::milliseconds kEmergencySweepInterval{30'000};
inline constexpr std::size_t kAggregatorAInFlight = 4;
inline constexpr std::size_t kAggregatorBInFlight = 2;
// What one cycle may take in: records kept from all its answers, and ids new to the registry.
inline constexpr std::size_t kMaxRecordsPerCycle = 300'000;
inline constexpr std::size_t kMaxNewPerCycle = kRegistryCeiling;

struct AdsbTickDeps {
    AggregatorHttp& http;
    Sleeper& sleeper;
    const Clock& clock;
    AircraftRegistry& registry;
    AircraftHandoff& handoff;
    // Ends the wait between steps early; without one the loop always waits the full interval.
    PollWake* wake = nullptr;
    // The page's broadcast preferences; without them every aircraft goes to the page.
    const AircraftBroadcast* broadcast = nullptr;
};

class AdsbTick {
public:
    AdsbTick(shell::AppHandle& app, core::AppStatePtr state, AdsbEndpoints endpoints, AdsbTickDeps deps);

    // Chooses the mode, runs one full cycle or emergency sweep, and returns the wait before the
    // next. Must run on one strand: the fan-out's requests share the task's state.
    asio::awaitable<std::chrono::milliseconds> step();
    // step() and its wait, forever.
    asio::awaitable<void> run();

    // How long a cycle waits for its answers before it publishes what came: a slow aggregator
    // holds back the others' data by at most this. Its requests still in flight finish on their
    // own and count against the next cycle's limits; their answers are dropped.
    void set_cycle_deadline(std::chrono::milliseconds d) { cycle_deadline_ = d; }

    std::uint32_t failures() const { return failures_; }
    const std::optional<std::string>& last_tick_error() const { return last_tick_error_; }
    const std::optional<std::string>& last_sweep_error() const { return last_sweep_error_; }

private:
    // One answered feed: how many records it brought, or why it failed.
    struct FeedResult {
        std::string label;
        Result<std::size_t> outcome;
    };
    struct Cycle;

    asio::awaitable<std::chrono::milliseconds> full_cycle();
    asio::awaitable<std::chrono::milliseconds> emergency_sweep();
    // `early`: the cycle publishes its early frame (the first after a switch-on).
    asio::awaitable<std::pair<std::vector<FeedResult>, std::vector<FeedResult>>> fetch_both(
        const std::vector<FeedEntry>& a, const std::vector<FeedEntry>& b, bool early);
    // The early frame of a cycle once `answered` feeds have answered (the first round), if the
    // domain is on and the registry holds aircraft; true once it went out.
    bool publish_early_frame(std::size_t answered);
    std::chrono::milliseconds failure_wait() const;
    static asio::awaitable<void> cycle_worker(AdsbTick* self, std::shared_ptr<Cycle> cycle,
                                              std::shared_ptr<std::array<std::size_t, 2>> in_flight, AdsbFetch io,
                                              std::size_t which);
    bool enabled() const { return state_->aircraft_enabled.load(); }

    shell::AppHandle& app_;
    core::AppStatePtr state_;
    AdsbEndpoints endpoints_;
    AdsbTickDeps deps_;
    std::chrono::milliseconds cycle_deadline_ = kTickInterval;
    // Requests in flight per aggregator, shared with the workers of a cycle that was cut off.
    std::shared_ptr<std::array<std::size_t, 2>> in_flight_ = std::make_shared<std::array<std::size_t, 2>>();
    std::uint32_t failures_ = 0;
    // The domain's switch-ons already answered with an early frame.
    std::uint64_t switch_ons_seen_ = 0;
    std::optional<std::string> last_tick_error_;
    std::optional<std::string> last_sweep_error_;
};

// The task body on the process-wide registry, hand-off and clock. `http` must be built with a
// total request time-out of 10 s. Spawn it on a strand.
asio::awaitable<void> adsb_tick_task(shell::AppHandle& app, core::AppStatePtr state,
                                     std::shared_ptr<AggregatorHttp> http, AdsbEndpoints endpoints);

}  // namespace vx::aircraft
