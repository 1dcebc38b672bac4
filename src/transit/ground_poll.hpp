// The ground poll loop: every 30 s, while transit is switched on or tracking follows a transit
// vehicle, every vehicle feed of the agency table is fetched at once, the vehicles are merged
// into one process-wide map, stale ones (over 300 s) dropped, the status published, the frame
// handed to recording and emitted to the page as `ground-update`.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/value.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "core/app_state.hpp"
#include "core/transit_handoff.hpp"
#include "net/http_client.hpp"
#include "net/poll_wait.hpp"
#include "shell/shell.hpp"
#include "transit/vehicle_feed.hpp"

namespace vx::transit {

// Vehicle ids looked up by any text form without making a string.
struct VehicleIdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct VehicleIdEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// A vehicle as the table holds it, with the text the last frame gave it (empty before its first
// frame and after every change of the record). The text is written by the frame writer alone,
// one frame at a time, under the table's read lock.
struct HeldVehicle {
    std::uint64_t found_in = 0;  // the last merge that found it (beside the id, read with it)
    TransitVehicle vehicle;
    mutable std::string text;
};

// The vehicles by id, in one flat table (a cycle merges some 10^5 of them; no node per vehicle).
struct GroundVehicles {
    std::shared_mutex mutex;
    boost::unordered_flat_map<std::string, HeldVehicle, VehicleIdHash, VehicleIdEq> vehicles;
    std::uint64_t merges = 0;
};

// Drops every vehicle but the tracked ones, and logs it.
void clear_ground_vehicles(GroundVehicles& map, const std::vector<std::string>& tracked);

// The process-wide vehicle map, made on first use.
std::shared_ptr<GroundVehicles> ground_vehicles();

struct GroundFrame {
    std::int64_t time = 0;
    std::vector<TransitVehicle> vehicles;
};
boost::json::value ground_frame_to_value(const GroundFrame& frame);

// Runs job(0) … job(n - 1) and returns once every one has run, on threads besides the caller's
// where it has them. Unset: one after the other on the caller's thread.
using Spread = std::function<void(std::size_t n, const std::function<void(std::size_t)>& job)>;
// Spreads the jobs over the caller and up to `helpers` tasks posted to the pool; the caller never
// waits for a helper the pool has not started (a busy pool leaves the jobs to the caller). An
// exception of a job comes out of the call once every job has run.
Spread pool_spread(boost::asio::thread_pool& pool, unsigned helpers);

// {"time":…,"vehicles":[…]} in the serialised form, appended to out.
void write_ground_frame(std::string& out, std::int64_t time, const std::vector<const TransitVehicle*>& vehicles);
// The same from held vehicles, in runs of a few thousand spread by `spread`: a vehicle's text
// written only when it has none, then kept, and copied into place.
void write_ground_frame(std::string& out, std::int64_t time, const std::vector<const HeldVehicle*>& vehicles,
                        const Spread& spread = {});

std::vector<TransitVehicle> vehicles_snapshot(const GroundVehicles& map);  // caller holds the read lock

// One feed of a cycle with its key placed.
struct PlannedFeed {
    const VehicleFeed* feed;
    std::string url;
    std::optional<KeyHeader> header;
};
struct FeedPlan {
    std::vector<PlannedFeed> feeds;
    std::vector<std::string> keyed_agencies;
};
FeedPlan plan_feeds(const AgencyKeys& keys);

struct CycleDeps {
    net::HttpClient client;
    const Clock* clock = &system_clock();
    std::shared_ptr<core::TransitHandoff> handoff;
    // The event text goes here (the app's emit_text in the product).
    std::function<void(std::shared_ptr<const std::string>)> emit;
    // Where the decoding of the feeds and the writing of the frame's text are spread (the app:
    // the runtime's blocking pool).
    Spread spread;
};

// One whole cycle; returns the number of vehicles in the frame.
boost::asio::awaitable<std::size_t> run_ground_cycle(core::AppState& state, GroundVehicles& map,
                                                     SubwayStateMap& subway, const CycleDeps& deps);

using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;
// The wake of the product's loop: its 30 s waits end early on notify() (wake_ground_poll).
net::PollWake& ground_poll_wake();
// Decides at once, then after each wait of 30 s (cut short by ground_poll_wake()); never returns.
boost::asio::awaitable<void> ground_poll_loop(shell::AppHandle& app, core::AppStatePtr state,
                                              std::shared_ptr<GroundVehicles> map,
                                              std::shared_ptr<SubwayStateMap> subway);
boost::asio::awaitable<void> ground_poll_loop_with(core::AppStatePtr state, std::shared_ptr<GroundVehicles> map,
                                                   std::shared_ptr<SubwayStateMap> subway, CycleDeps deps,
                                                   Sleep sleep);

// The poll loop's HTTP client: 15 s for the whole request, redirects followed by hand.
Result<net::HttpClient> ground_http_client(std::shared_ptr<net::HttpTransport> transport = nullptr);

}  // namespace vx::transit
