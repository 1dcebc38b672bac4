// The premium poll: once a minute, while the aircraft domain is on, the active profile has
// premium enabled with a key for its provider and the page has reported its view box, one request
// to that provider; the aircraft merge into the registry and a frame goes to the page. A failure
// is logged and becomes the aircraft status's premiumLastError until a cycle succeeds or has
// nothing to poll.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "aircraft/premium_providers.hpp"
#include "core/app_state.hpp"
#include "net/poll_wait.hpp"

namespace vx::shell {
class AppHandle;
}

namespace vx::aircraft {

inline constexpr std::chrono::seconds kPremiumPollPeriod{60};

struct PremiumSelection {
    std::string provider;  // "aeroapi", "adsbx" or "radarbox"
    std::string key;       // trimmed, never empty
};

// Exactly "aeroapi" and "adsbx" choose those providers; any other value RadarBox.
std::optional<PremiumSelection> premium_selection(const core::Credentials& c);

// The task's client: no redirects (the key must not follow one to another host), no User-Agent
// of its own, each request with its own time-out.
Result<net::HttpClient> make_premium_client();

struct PremiumPollDeps {
    std::function<boost::asio::awaitable<Result<PremiumAnswer>>(const PremiumSelection&, const core::PremiumBox&)> fetch;
    std::function<void(std::vector<AircraftState>&)> merge;
    std::function<void()> emit_frame;
};

// One cycle, without the pause after it.
boost::asio::awaitable<void> premium_poll_cycle(shell::AppHandle& app, core::AppState& state, PremiumPollDeps& deps);

// Cycles for ever, 60 s apart, on the process-wide registry.
boost::asio::awaitable<void> premium_poll_task(shell::AppHandle& app, core::AppStatePtr state);
// The same with its seams given (tests).
boost::asio::awaitable<void> premium_poll_loop(shell::AppHandle& app, core::AppStatePtr state, PremiumPollDeps deps,
                                               net::Sleeper& sleeper);

}  // namespace vx::aircraft
