// The satellite catalogue feed: the catalogue task (cache or seed at start, then rounds over the
// CelesTrak groups with Space-Track and the community mirror as fallbacks), the tracked-satellites
// task, and the one publish step through which the held catalogue changes.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "base/clock.hpp"
#include "net/http_client.hpp"
#include "satellites/satellites_handoff.hpp"
#include "core/satellites_snapshot.hpp"
#include "shell/shell.hpp"

namespace vx::satellites {

namespace asio = boost::asio;

inline constexpr std::string_view kSatellitesUpdateEvent = "satellites-update";
inline constexpr std::string_view kCatalogUserAgent = "Vantorix/1.0 (satellite catalog)";
inline constexpr std::size_t kMinFullCatalog = 6000;
inline constexpr std::int64_t kFullRoundInterval = 21600;
inline constexpr std::uint64_t kRetrySleep = 1800;
inline const std::vector<std::string> kCelestrakGroups = {"active", "stations", "visual", "starlink",
                                                          "gps-ops", "geo", "weather"};

// Base URLs of the three services (from the endpoints table in the product).
struct FeedEndpoints {
    std::string celestrak;
    std::string space_track;
    std::string tle_mirror;
    static FeedEndpoints from_table();
};

using SleepFn = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

// What the feed needs from outside; tests give a fake clock, a sleeper that only moves that clock,
// and the stand-in's addresses.
struct FeedEnv {
    Clock* clock = nullptr;                         // none: the system clock
    SleepFn sleep;                                  // none: a steady timer
    std::shared_ptr<net::HttpTransport> transport;  // none: the shared HTTP engine
    FeedEndpoints endpoints;
    std::shared_ptr<SatellitesHandoff> handoff;     // none: the process-wide hand-off
};

// A full round's catalogue replaces the held one; partial rounds and fallbacks keep the larger.
enum class PublishMode { replace, keep_larger };

struct PublishResult {
    bool kept_held = false;    // the held catalogue stayed because the offered one was smaller
    std::size_t held = 0;      // records held after the publish
    std::size_t offered = 0;   // records of the offered catalogue
    // The published satellites-update text (the held catalogue's direct form, which is also the
    // cache file's text); none when nothing is held.
    std::shared_ptr<const std::string> text;
};

PublishResult publish_satellites_snapshot(shell::AppHandle& app, core::AppState& state, SatellitesSnapshot snapshot,
                                          std::string_view label, PublishMode mode, SatellitesHandoff& handoff,
                                          std::int64_t now);

class CatalogFeed {
public:
    CatalogFeed(shell::AppHandle& app, core::AppStatePtr state, FeedEnv env);

    // Publishes the cache or, without one, the seed.
    void start();
    // One check: zero when a round is due now, else how long to sleep before the next check.
    std::chrono::seconds check();
    // One round; returns the seconds to sleep after it.
    asio::awaitable<std::uint64_t> run_round();
    // start, then checks and rounds for ever.
    asio::awaitable<void> run();

    std::int64_t last_full_round_at() const { return last_full_round_at_; }
    std::int64_t last_mirror_at() const { return last_mirror_at_; }

private:
    struct Round;
    asio::awaitable<void> celestrak_groups(Round& r);
    asio::awaitable<bool> space_track(Round& r);
    asio::awaitable<bool> mirror(Round& r);
    PublishResult publish(SatellitesSnapshot s, std::string_view label, PublishMode mode);
    asio::awaitable<void> sleep(std::chrono::milliseconds d);
    std::int64_t now() const { return clock_->unix_s(); }

    shell::AppHandle& app_;
    core::AppStatePtr state_;
    FeedEnv env_;
    Clock* clock_;
    std::shared_ptr<SatellitesHandoff> handoff_;
    std::int64_t round_started_at_ = 0;
    std::int64_t last_full_round_at_ = 0;
    std::int64_t last_mirror_at_ = 0;
};

// Cookie header text from a login answer's Set-Cookie values: the part before the first ";" of
// each printable value, trimmed, joined with "; ".
std::string cookie_from_set_cookies(const std::vector<std::string_view>& values);

// Every 30 s: re-keys tracking sessions still named after a satellite and hands the tracked
// satellites' records to tracking.
asio::awaitable<void> feed_tracked_satellites(core::AppStatePtr state, SleepFn sleep, Clock* clock,
                                              std::shared_ptr<SatellitesHandoff> handoff);
// One pass of that task (after its sleep).
void tracked_satellites_pass(core::AppState& state, SatellitesHandoff& handoff, std::int64_t now);

}  // namespace vx::satellites
