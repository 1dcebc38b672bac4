/*
 * Keeps the shared record of gateway and internet reachability, derives a state name from it and
 * tells the page when that changes. The gateway flag and failure streak come from session reports,
 * while check writes the public flag from the probes; a gateway success also sets the public flag.
 * Writers take a snapshot, change the record under the lock, release it, and then let
 * emit_if_changed compare old with new. monitor_round and connectivity_recheck add a session call
 * where the probes alone cannot settle the state.
 */
#include "online/connectivity.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <limits>
#include <mutex>

#include "base/json.hpp"
#include "base/log.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "shell/asset_request.hpp"

namespace vx::online {
namespace bj = boost::json;

namespace {

bj::value tri_json(TriState t) { return t ? bj::value(*t) : bj::value(nullptr); }

std::string tri_word(TriState t) {
    if (!t) return "None";
    return *t ? "Some(true)" : "Some(false)";
}

// An unknown public flag does not count as true: a streak of 3 gives true only once the internet
// is known to answer, and a streak of 2 never does.
bool selective(std::uint32_t streak, TriState public_ok) { return streak >= 3 && public_ok == true; }

Result<net::HttpClient> probe_client(std::chrono::milliseconds timeout) {
    return net::HttpClient::builder().user_agent("Vantorix/1.0").timeout(timeout).build();
}

}  // namespace

void tag_invoke(bj::value_from_tag, bj::value& v, const ConnectivityStatus& s) {
    // Boost.JSON objects keep insertion order, so the order of these assignments is the member
    // order in the text.
    bj::object o;
    o["state"] = s.state;
    o["publicOk"] = tri_json(s.public_ok);
    o["gatewayOk"] = tri_json(s.gateway_ok);
    o["gatewayFailStreak"] = s.gateway_fail_streak;
    o["selectiveBlock"] = s.selective_block;
    o["lastChecked"] = s.last_checked;
    bj::array probes;
    for (auto p : s.probes_ok) probes.push_back(tri_json(p));
    o["probesOk"] = std::move(probes);
    v = std::move(o);
}

// The gateway flag decides first, so a working gateway means "online" even when the probes failed.
// A failed gateway with an unknown public flag gives "gateway-down"; "offline" needs both to be
// false.
std::string derive_state(TriState gateway_ok, TriState public_ok) {
    if (!gateway_ok) return "init";
    if (*gateway_ok) return "online";
    if (public_ok == false) return "offline";
    return "gateway-down";
}

ProbeTargets default_probe_targets() {
    ProbeTargets t;
    t.aggregator_url = net::endpoint("probe_aggregator") + "/v2/sqk/7700";
    t.basemap_url = net::endpoint("probe_basemap") + "/gl/dark-matter-gl-style/style.json";
    return t;
}

asio::awaitable<ProbeOutcome> probe_public_internet(const ProbeTargets& targets) {
    if (auto client = probe_client(targets.timeout)) {
        auto res = co_await client->send(net::HttpRequest::get(targets.aggregator_url));
        // 4xx and 5xx, like no answer at all, are for the second host to confirm or refute.
        if (res.ok() && !(res.response().status >= 400 && res.response().status <= 599)) {
            // The body must parse as JSON to count. The second probe is then not sent, and its
            // result stays null.
            if (json::parse(shell::utf8_lossy(res.response().body))) co_return ProbeOutcome{true, {true, std::nullopt}};
            log::info("net", "{} answered with something that is not its own payload - treating as a captive portal / interceptor",
                      targets.aggregator_url);
            // The second host is not asked here: any answer counts there, so an interceptor that
            // answers for other hosts would pass that test.
            co_return ProbeOutcome{false, {false, std::nullopt}};
        }
    }
    bool second = false;
    if (auto client = probe_client(targets.timeout)) {
        auto res = co_await client->send(net::HttpRequest::head(targets.basemap_url));
        // Any status will do, a 404 included; a client that cannot be built leaves the result
        // false.
        second = res.ok();
    }
    co_return ProbeOutcome{second, {false, second}};
}

void Connectivity::record_gateway_result(bool ok) {
    std::unique_lock lock(mutex_);
    gateway_ok_ = ok;
    if (ok) {
        // Reaching the gateway proves the internet works, so no probe is needed. A failure proves
        // nothing about it and leaves this flag alone.
        public_ok_ = true;
        streak_ = 0;
    } else if (streak_ < std::numeric_limits<std::uint32_t>::max()) {
        // The count stops at its maximum; wrapping round to 0 would switch selectiveBlock off.
        ++streak_;
    }
    last_checked_ = clock_.unix_s();
}

void Connectivity::report_gateway_ok(shell::AppHandle& app) {
    auto before = snapshot();
    record_gateway_result(true);
    emit_if_changed(app, before);
}

void Connectivity::report_gateway_failure(shell::AppHandle& app) {
    // A failure can move online or init to gateway-down or offline; the page must hear of it from
    // this path too, since no later check compares against the state before it.
    auto before = snapshot();
    // With publicOk true, the third failure in a row leaves the state at "gateway-down" but turns
    // selectiveBlock on, and that alone triggers an event.
    record_gateway_result(false);
    emit_if_changed(app, before);
}

ConnectivityStatus Connectivity::snapshot() const {
    // One shared lock covers the whole copy, so the state and the flags it was derived from belong
    // together.
    std::shared_lock lock(mutex_);
    ConnectivityStatus s;
    s.state = derive_state(gateway_ok_, public_ok_);
    s.public_ok = public_ok_;
    s.gateway_ok = gateway_ok_;
    s.gateway_fail_streak = streak_;
    s.selective_block = selective(streak_, public_ok_);
    s.last_checked = last_checked_;
    s.probes_ok = probes_ok_;
    return s;
}

void Connectivity::emit_if_changed(shell::AppHandle& app, const ConnectivityStatus& previous) const {
    // This takes the lock itself, so callers must have released mutex_ first. Changes to the
    // streak, probe results or check time alone emit nothing.
    auto now = snapshot();
    if (now.state == previous.state && now.selective_block == previous.selective_block) return;
    log::info("net", "{} -> {} (streak {}, publicOk {})", previous.state, now.state, now.gateway_fail_streak,
              tri_word(now.public_ok));
    (void)app.emit("connectivity-status", bj::value_from(now));
}

bool Connectivity::is_offline() const {
    std::shared_lock lock(mutex_);
    // True for exactly the flags that derive_state calls "offline"; unknown flags do not count.
    return public_ok_ == false && gateway_ok_ == false;
}

asio::awaitable<ConnectivityStatus> Connectivity::check(shell::AppHandle& app, const ProbeTargets& targets) {
    auto before = snapshot();
    auto outcome = co_await probe_public_internet(targets);
    {
        // The lock is taken after the probes have finished, so it is not held across a suspension,
        // and this block ends before emit_if_changed locks again. The gateway flag is not touched.
        std::unique_lock lock(mutex_);
        public_ok_ = outcome.public_ok;
        probes_ok_ = std::move(outcome.probes_ok);
        last_checked_ = clock_.unix_s();
    }
    emit_if_changed(app, before);
    co_return snapshot();
}

Connectivity& connectivity() {
    static Connectivity record;
    return record;
}

asio::awaitable<void> monitor_round(shell::AppHandle& app, const MonitorDeps& deps) {
    co_await deps.sleep(deps.record.is_offline() ? std::chrono::seconds(20) : std::chrono::seconds(60));
    // Read after the sleep, so that session reports made meanwhile count. In "init" no session
    // result has been recorded yet, and the round ends without probing.
    const std::string state = deps.record.snapshot().state;
    if (state == "init") co_return;
    auto after = co_await deps.record.check(app, deps.targets);
    // Online with the internet gone, or offline with it back: only the gateway can tell which.
    if ((state == "online" && after.public_ok == false) || (state == "offline" && after.public_ok == true)) {
        // In the online case the check could not change the state, because the gateway flag still
        // says true; a failed session call is what moves it to "offline".
        co_await deps.recheck_session(app);
    }
}

asio::awaitable<ConnectivityStatus> connectivity_recheck(shell::AppHandle& app, const MonitorDeps& deps) {
    auto after = co_await deps.record.check(app, deps.targets);
    // An unknown gateway flag also asks for a session call, not just a failed one.
    if (after.public_ok == true && after.gateway_ok != true) co_await deps.recheck_session(app);
    // Taken anew, since the session call may have changed the record after the check returned.
    co_return deps.record.snapshot();
}

}  // namespace vx::online
