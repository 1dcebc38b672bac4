// The connectivity monitor: one process-wide record of what the gateway session and the public
// internet probes last found, the state derived from it, and the `connectivity-status` event
// pushed to the page whenever that state changes. The page's full-window gate follows it; the
// ships snapshot import waits while it says offline.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "shell/shell.hpp"

namespace vx::online {

namespace asio = boost::asio;

// Unknown, false or true; unknown is null in JSON.
using TriState = std::optional<bool>;

struct ConnectivityStatus {
    std::string state;  // "init", "online", "offline", "gateway-down"
    TriState public_ok;
    TriState gateway_ok;
    std::uint32_t gateway_fail_streak = 0;
    bool selective_block = false;
    std::int64_t last_checked = 0;
    std::vector<TriState> probes_ok;

    friend bool operator==(const ConnectivityStatus&, const ConnectivityStatus&) = default;
};
// Members in declared order: state, publicOk, gatewayOk, gatewayFailStreak, selectiveBlock,
// lastChecked, probesOk.
void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const ConnectivityStatus& s);

// The derived state name of a pair of flags.
std::string derive_state(TriState gateway_ok, TriState public_ok);

// What the two-stage probe found: publicOk and the per-probe results [probe 1, probe 2 or null].
struct ProbeOutcome {
    bool public_ok = false;
    std::vector<TriState> probes_ok;
};

// The two probe URLs (full, path included) and the time-out of each probe request.
struct ProbeTargets {
    std::string aggregator_url;  // GET, must answer with its own JSON
    std::string basemap_url;     // HEAD, any answer counts
    std::chrono::milliseconds timeout{6000};
};
// The process-wide targets from the endpoints table.
ProbeTargets default_probe_targets();

asio::awaitable<ProbeOutcome> probe_public_internet(const ProbeTargets& targets);

class Connectivity {
public:
    explicit Connectivity(const Clock& clock = system_clock()) : clock_(clock) {}

    // The gateway session's outcome of one of its calls. Emits nothing by itself.
    void record_gateway_result(bool ok);
    // The session's report of a success, and of a failure: each records and emits a change.
    void report_gateway_ok(shell::AppHandle& app);
    void report_gateway_failure(shell::AppHandle& app);

    ConnectivityStatus snapshot() const;
    // Emits `connectivity-status` (and logs the transition) when the state or selectiveBlock
    // differ from `previous`.
    void emit_if_changed(shell::AppHandle& app, const ConnectivityStatus& previous) const;
    bool is_offline() const;

    // One check: probe, store publicOk and probesOk, emit a change, return the fresh status.
    asio::awaitable<ConnectivityStatus> check(shell::AppHandle& app, const ProbeTargets& targets);

private:
    const Clock& clock_;
    mutable std::shared_mutex mutex_;
    TriState public_ok_;
    TriState gateway_ok_;
    std::uint32_t streak_ = 0;
    std::vector<TriState> probes_ok_;
    std::int64_t last_checked_ = 0;
};

// The process-wide record, created on first use.
Connectivity& connectivity();
inline bool connectivity_is_offline() { return connectivity().is_offline(); }

// What one round of the monitor needs, so that tests can run rounds with a fake sleep, their own
// probe servers and a scripted gateway session.
struct MonitorDeps {
    Connectivity& record;
    std::function<asio::awaitable<void>(std::chrono::seconds)> sleep;
    std::function<asio::awaitable<void>(shell::AppHandle&)> recheck_session;
    ProbeTargets targets;
};

// One round: sleep 20 s while offline and 60 s otherwise, then act on the state.
asio::awaitable<void> monitor_round(shell::AppHandle& app, const MonitorDeps& deps);

// `connectivity_recheck`: a check, a session re-check when the internet answers but the gateway
// is not known good, then the fresh status.
asio::awaitable<ConnectivityStatus> connectivity_recheck(shell::AppHandle& app, const MonitorDeps& deps);

}  // namespace vx::online
