/*
 * Runs the cycle that turns stored credentials and the page's view box into one paid request, a
 * registry merge and a frame. The task builds the HTTP client and the three functions the cycle
 * calls, and the loop alternates cycle and pause. Switch, credentials and box are read afresh in
 * each cycle, so a change takes effect at the next one. Status changes are made inside a write and
 * sent to the page afterwards from the copy it returned.
 */
#include "aircraft/premium_poll.hpp"

#include <boost/json/value_from.hpp>

#include "aircraft/aircraft_frame.hpp"
#include "aircraft/aircraft_registry.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "shell/shell.hpp"

namespace vx::aircraft {
namespace {

void emit_status(shell::AppHandle& app, const AircraftStatus& copy) {
    (void)app.emit(kAircraftStatusEvent, boost::json::value_from(copy));
}

// Clears premiumLastError; the copy to announce when it held a text.
std::optional<AircraftStatus> clear_premium_error(core::AppState& state) {
    // An empty result tells the caller that nothing changed, so idle cycles send the page no
    // event.
    return state.aircraft_status.write([](AircraftStatus& s) -> std::optional<AircraftStatus> {
        if (!s.premium_last_error) return std::nullopt;
        s.premium_last_error.reset();
        return s;
    });
}

}  // namespace

std::optional<PremiumSelection> premium_selection(const core::Credentials& c) {
    if (!c.premium_enabled) return std::nullopt;
    PremiumSelection sel;
    const std::string* key = &c.radarbox_key;
    sel.provider = "radarbox";
    if (c.premium_provider == "aeroapi") {
        sel.provider = "aeroapi";
        key = &c.flightaware_key;
    } else if (c.premium_provider == "adsbx") {
        sel.provider = "adsbx";
        key = &c.rapid_api_adsbx_key;
    }
    sel.key = std::string(trim_space(*key));
    // A blank key counts as premium off: with "adsbx" chosen only that provider's key is looked
    // at, even if another one is filled in.
    if (sel.key.empty()) return std::nullopt;
    return sel;
}

Result<net::HttpClient> make_premium_client() { return net::HttpClient::builder().no_redirects().build(); }

asio::awaitable<void> premium_poll_cycle(shell::AppHandle& app, core::AppState& state, PremiumPollDeps& deps) {
    const bool enabled = state.aircraft_enabled.load();
    std::optional<PremiumSelection> selection =
        state.active_credentials.read([](const core::Credentials& c) { return premium_selection(c); });
    const std::optional<core::PremiumBox> box = state.premium_bbox.get();

    if (!enabled || !selection || !box) {
        if (auto copy = clear_premium_error(state)) emit_status(app, *copy);
        co_return;
    }
    // Built before the fetch because the selection is gone by the time the tag is logged.
    const std::string tag = "premium/" + selection->provider;
    auto asked = deps.fetch(*selection, *box);
    Result<PremiumAnswer> answer = co_await std::move(asked);
    // The fetch was given a reference to the selection, so the key may be dropped only once the
    // answer is here.
    selection.reset();
    if (!answer) {
        log::info(tag, "fetch failed: {}", answer.error());
        const AircraftStatus copy = state.aircraft_status.write([&](AircraftStatus& s) {
            s.premium_last_error = answer.error();
            return s;
        });
        emit_status(app, copy);
        co_return;
    }
    // Counted first, since merge takes the list by non-const reference and may change it.
    const std::size_t n = answer->records.size();
    deps.merge(answer->records);
    log::info(tag, "{} aircraft in view (credits cost {})", n, answer->cost);
    // Comes after the merge, so that the frame can show the new records.
    deps.emit_frame();
    if (auto copy = clear_premium_error(state)) emit_status(app, *copy);
}

asio::awaitable<void> premium_poll_loop(shell::AppHandle& app, core::AppStatePtr state, PremiumPollDeps deps,
                                        net::Sleeper& sleeper) {
    for (;;) {
        auto cycle = premium_poll_cycle(app, *state, deps);
        co_await std::move(cycle);
        // The pause starts when the cycle ends, so a 5 s request makes the next one begin 65 s
        // after the last.
        auto pause = sleeper.sleep(kPremiumPollPeriod);
        co_await std::move(pause);
    }
}

asio::awaitable<void> premium_poll_task(shell::AppHandle& app, core::AppStatePtr state) {
    auto client = make_premium_client();
    if (!client) {
        log::info("premium", "no HTTP client ({}); the premium poll is not started", client.error());
        co_return;
    }
    PremiumPollDeps deps;
    const PremiumEndpoints endpoints = PremiumEndpoints::from_table();
    // The coroutine reads client and endpoints from this function object, so deps must outlive
    // each fetch; the loop holds it by value.
    deps.fetch = [client = *client, endpoints](const PremiumSelection& sel,
                                               const core::PremiumBox& b) -> asio::awaitable<Result<PremiumAnswer>> {
        auto asked = fetch_premium_aircraft(client, endpoints, sel.provider, sel.key, b.west, b.south, b.east, b.north,
                                            system_clock());
        co_return co_await std::move(asked);
    };
    deps.merge = [](std::vector<AircraftState>& records) { aircraft_registry().upsert_batch(records); };
    deps.emit_frame = [&app] { emit_aircraft_update(app); };
    net::TimerSleeper sleeper;
    auto loop = premium_poll_loop(app, std::move(state), std::move(deps), sleeper);
    co_await std::move(loop);
}

}  // namespace vx::aircraft
