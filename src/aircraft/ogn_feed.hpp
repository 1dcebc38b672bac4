// The glider feed: one long-lived connection to the Open Glider Network's APRS-IS server, logged in
// receive-only with a range filter around the map's view, whose beacons are merged into the
// registry (they reach the page with the next frame of another source). Once a day, before
// connecting, it refreshes the device database, whose privacy flags decide what may be shown; the
// last good database is kept on disk so that opt-outs hold from the first connection on.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "aircraft/aggregator_http.hpp"
#include "aircraft/ogn_beacon.hpp"
#include "base/clock.hpp"
#include "core/app_state.hpp"

namespace vx::aircraft {

struct OgnFeedConfig {
    std::string host;
    std::uint16_t port = 14580;
    std::string ddb_base;  // base of /download/?j=1
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds line_wait{30'000};
    std::chrono::milliseconds keepalive{240'000};
    std::chrono::milliseconds view_check{10'000};
    std::chrono::milliseconds off_wait{5'000};
    std::chrono::milliseconds ddb_timeout{60'000};
};

struct OgnFeedDeps {
    AircraftRegistry& registry;
    OgnDeviceDb& db;
    const Clock& clock;
    Sleeper& sleeper;
};

// "tcp://host:port" into the config's host and port; false when it is not such a URL.
bool parse_tcp_endpoint(std::string_view url, std::string& host, std::uint16_t& port);

class OgnFeed {
public:
    OgnFeed(core::AppStatePtr state, OgnFeedConfig config, OgnFeedDeps deps);

    asio::awaitable<void> run();
    // Connections made so far (for tests).
    std::uint64_t connects() const { return connects_; }

private:
    asio::awaitable<void> refresh_device_db(std::int64_t now_s);
    void restore_device_db();
    std::filesystem::path db_path() const;

    core::AppStatePtr state_;
    OgnFeedConfig config_;
    OgnFeedDeps deps_;
    OgnBackoff backoff_;
    OgnFilter filter_;
    std::uint64_t connects_ = 0;
};

// The task body on the process-wide registry and device database, with the endpoints table's hosts.
asio::awaitable<void> run_ogn_feed(core::AppStatePtr state);

}  // namespace vx::aircraft
