/*
 * Runs the polling loop for aircraft feeds. With the layer on, a step fetches the hub and special
 * feeds of both aggregators through a limited set of workers, merges each answer into the registry
 * as it arrives and then publishes a frame; with the layer off, it asks just for the emergency
 * squawks and emits those aircraft directly. A step returns how long to wait for the next one,
 * longer after repeated failures. Workers share a Cycle and plain counters without locks, so they
 * must not run in parallel.
 */
#include "aircraft/adsb_tick.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "aircraft/aircraft_frame.hpp"
#include "aircraft/aircraft_signals.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "shell/shell.hpp"

namespace vx::aircraft {

// Also the coordinate table for the second aggregator: hub_by_code looks its codes up here, so
// removing an entry means checking kAggregatorBHubCodes too.
const std::array<Hub, 33> kAggregatorAHubs{{
    {"NYC", 40.6, -73.8},  {"ATL", 33.6, -84.4},  {"LAX", 34.0, -118.0}, {"ORD", 41.9, -87.6},
    {"GRU", -23.4, -46.5}, {"LHR", 51.5, -0.45},  {"FRA", 50.0, 8.5},    {"IST", 41.0, 28.8},
    {"DXB", 25.3, 55.4},   {"DEL", 28.6, 77.1},   {"SIN", 1.35, 103.9},  {"HND", 35.6, 140.0},
    {"SYD", -33.9, 151.2}, {"JNB", -26.1, 28.2},  {"CAI", 30.1, 31.4},   {"LOS", 6.6, 3.3},
    {"NBO", -1.3, 36.9},   {"CMN", 33.4, -7.6},   {"RUH", 24.9, 46.7},   {"ALA", 43.3, 76.9},
    {"BOG", 4.7, -74.1},   {"EZE", -34.8, -58.5}, {"MEX", 19.4, -99.1},  {"DEN", 39.9, -104.7},
    {"BKK", 13.7, 100.6},  {"CGK", -6.1, 106.7},  {"MNL", 14.5, 121.0},  {"HKG", 22.3, 114.2},
    {"PER", -31.9, 116.0}, {"AKL", -37.0, 174.8}, {"PEK", 40.1, 116.6},  {"SVO", 55.9, 37.4},
    {"THR", 35.7, 51.3},
}};

const std::array<std::string_view, 20> kAggregatorBHubCodes{
    "NYC", "ATL", "LAX", "ORD", "GRU", "LHR", "FRA", "IST", "DXB", "DEL",
    "SIN", "HND", "SYD", "JNB", "CAI", "RUH", "BOG", "BKK", "CGK", "MEX",
};

namespace {

enum class Aggregator { a, b };

struct SpecialFeed {
    std::string_view label;
    Aggregator aggregator;
    std::string_view path;
};

// The label's part before the colon matters: full_cycle picks the list, and so the in-flight
// limit, by its prefix, and source_of groups the counts by it.
constexpr std::array<SpecialFeed, 7> kSpecialFeeds{{
    {"aggregator-a:mil", Aggregator::a, "/v2/mil"},
    {"aggregator-a:pia", Aggregator::a, "/v2/pia"},
    {"aggregator-a:ladd", Aggregator::a, "/v2/ladd"},
    {"aggregator-b:mil", Aggregator::b, "/api/v2/mil"},
    {"aggregator-a:sq7700", Aggregator::a, "/v2/sqk/7700"},
    {"aggregator-a:sq7600", Aggregator::a, "/v2/sqk/7600"},
    {"aggregator-a:sq7500", Aggregator::a, "/v2/sqk/7500"},
}};

// Trailing slashes are removed because every path appended to the base starts with one.
std::string base_of(const AdsbEndpoints& e, Aggregator a) {
    std::string base = a == Aggregator::a ? e.aggregator_a : e.aggregator_b;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// The code must be in kAggregatorAHubs, because the search result is dereferenced without a test.
// All 20 entries of kAggregatorBHubCodes are.
const Hub& hub_by_code(std::string_view code) {
    return *std::find_if(kAggregatorAHubs.begin(), kAggregatorAHubs.end(),
                         [&](const Hub& h) { return h.code == code; });
}

// "aggregator-a:NYC" gives "aggregator-a"; a label without a colon is returned whole.
std::string_view source_of(std::string_view label) { return label.substr(0, label.find(':')); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace

// Drops a trailing ".0", so "34.0" becomes "34" while "-0.45" stays as it is. The sign test comes
// second because "-0.0" turns into "-0" only after the first step.
std::string format_coordinate(double d) {
    std::string out;
    json::append_plain_decimal(out, d);
    if (out.size() > 2 && out.compare(out.size() - 2, 2, ".0") == 0) out.resize(out.size() - 2);
    if (out == "-0") out = "0";
    return out;
}

// Yields 33 + 20 + 7 = 60 feeds. By label prefix, 39 of them belong to the first aggregator and 21
// to the second. Hubs become paths such as /v2/lat/40.6/lon/-73.8/dist/250.
std::vector<FeedEntry> adsb_feed_list(const AdsbEndpoints& endpoints) {
    const std::string a = base_of(endpoints, Aggregator::a);
    const std::string b = base_of(endpoints, Aggregator::b);
    std::vector<FeedEntry> feeds;
    feeds.reserve(kAggregatorAHubs.size() + kAggregatorBHubCodes.size() + kSpecialFeeds.size());
    for (const Hub& h : kAggregatorAHubs) {
        feeds.push_back({fmt::format("aggregator-a:{}", h.code),
                         fmt::format("{}/v2/lat/{}/lon/{}/dist/250", a, format_coordinate(h.lat),
                                     format_coordinate(h.lon))});
    }
    for (std::string_view code : kAggregatorBHubCodes) {
        const Hub& h = hub_by_code(code);
        feeds.push_back({fmt::format("aggregator-b:{}", code),
                         fmt::format("{}/api/v3/lat/{}/lon/{}/dist/250", b, format_coordinate(h.lat),
                                     format_coordinate(h.lon))});
    }
    for (const SpecialFeed& f : kSpecialFeeds) {
        feeds.push_back({std::string(f.label), (f.aggregator == Aggregator::a ? a : b) + std::string(f.path)});
    }
    return feeds;
}

// The order matters to emergency_sweep, which keeps the first record it meets for an id. The paths
// repeat the three sq entries of kSpecialFeeds and have to change with them.
std::vector<std::string> emergency_feed_urls(const AdsbEndpoints& endpoints) {
    const std::string a = base_of(endpoints, Aggregator::a);
    return {a + "/v2/sqk/7700", a + "/v2/sqk/7600", a + "/v2/sqk/7500"};
}

AdsbTick::AdsbTick(shell::AppHandle& app, core::AppStatePtr state, AdsbEndpoints endpoints, AdsbTickDeps deps)
    : app_(app), state_(std::move(state)), endpoints_(std::move(endpoints)), deps_(deps) {}

// The switch is read afresh at each step, so a change takes effect with the next step; full_cycle
// checks it again after its requests.
asio::awaitable<std::chrono::milliseconds> AdsbTick::step() {
    if (state_->aircraft_enabled.load()) co_return co_await full_cycle();
    co_return co_await emergency_sweep();
}

// The loop has no exit of its own: it ends when the coroutine is destroyed or a step throws.
asio::awaitable<void> AdsbTick::run() {
    for (;;) {
        const auto wait = co_await step();
        if (deps_.wake) {
            co_await deps_.wake->sleep(deps_.sleeper, wait);
        } else {
            co_await deps_.sleeper.sleep(wait);
        }
    }
}

// The state of one cycle's fan-out, shared by its workers so that one still waiting for a slow
// aggregator after the cycle went on finds it alive and sees that it was cut off.
struct AdsbTick::Cycle {
    struct List {
        std::vector<FeedEntry> feeds;
        // Index of the next feed to request, shared by the workers of this list.
        std::size_t next = 0;
        std::vector<FeedResult> results;
    };
    std::array<List, 2> lists;
    // Workers that have not finished yet; above 0 after the wait, it means the deadline came
    // first.
    std::size_t pending = 0;
    std::size_t records = 0;  // kept so far, against kMaxRecordsPerCycle
    std::size_t added = 0;    // new registry entries so far, against kMaxNewPerCycle
    std::size_t refused = 0;
    std::size_t answered = 0;    // feeds answered so far, failures included
    std::size_t first_round = 0; // the requests the cycle started with
    std::size_t feeds = 0;       // in both lists
    bool early_due = false;      // the early frame of a switch-on has yet to go out
    // Set once the cycle has gone on without its remaining workers; from then on they must not
    // touch the AdsbTick or the results.
    bool cut = false;
    // Serves as both deadline and completion signal: it expires on its own, or the last worker
    // cancels it.
    std::optional<asio::steady_timer> all_done;
};

// Each worker takes the next feed of its list as soon as its previous request completes, so a
// list keeps up to its limit in flight and its results come in completion order. Every answer is
// merged as it comes, so a cycle never holds more than the answers in flight. What it uses is held
// by value: a worker cut off by the deadline outlives the call that started it.
asio::awaitable<void> AdsbTick::cycle_worker(AdsbTick* self, std::shared_ptr<Cycle> cycle,
                                             std::shared_ptr<std::array<std::size_t, 2>> in_flight, AdsbFetch io,
                                             std::size_t which) {
    Cycle::List& run = cycle->lists[which];
    while (!cycle->cut && run.next < run.feeds.size()) {
        // The feed is claimed before the first suspension, so two workers cannot take the same
        // one. The reference stays good across the await because feeds is not changed after the
        // start and the worker holds the cycle.
        const FeedEntry& feed = run.feeds[run.next++];
        Result<std::vector<AircraftState>> outcome = err("request did not complete");
        // What the cycle may still keep. Requests in flight at the same time see the same
        // remainder: with 10 left, two of them can bring 20. The total can thus pass the maximum,
        // and the inner min stops the unsigned subtraction from wrapping. With no room left the
        // feed is still requested, but its records are dropped.
        const std::size_t room = kMaxRecordsPerCycle - std::min(cycle->records, kMaxRecordsPerCycle);
        ++(*in_flight)[which];
        // An exception is turned into an ordinary failed answer; if it escaped, neither in_flight
        // nor pending would be lowered, and the cycle would wait for its full deadline.
        try {
            outcome = co_await fetch_adsb_feed(io, feed.url, std::min(room, kMaxRecordsPerAnswer));
        } catch (const std::exception& e) {
            outcome = err(e.what());
        }
        // Lowered before the test for cut, so that a late worker still gives its slot back to the
        // following cycles.
        --(*in_flight)[which];
        if (cycle->cut) break;  // the cycle went on without it; its owner may be gone
        ++cycle->answered;
        // Due once as many answers are in as requests were started at first: with 6 initial
        // requests and 60 feeds, from the 6th answer to the 59th. If nothing could be published,
        // early_due stays set and the next answer tries again.
        const auto early_frame = [&] {
            // Not with the cycle's last answer: its own frame follows at once.
            if (cycle->early_due && cycle->answered >= cycle->first_round && cycle->answered < cycle->feeds &&
                self->publish_early_frame(cycle->answered))
                cycle->early_due = false;
        };
        if (!outcome) {
            run.results.push_back({feed.label, std::move(outcome).take_error()});
            early_frame();
            continue;
        }
        const std::size_t n = outcome->size();
        cycle->records += n;
        // Switched off meanwhile: the domain switch emptied the registry, nothing goes back.
        if (self->enabled()) {
            // No suspension lies between reading added here and raising it below, so unlike the
            // room for records this allowance is not handed out twice.
            const std::size_t max_new = kMaxNewPerCycle - std::min(cycle->added, kMaxNewPerCycle);
            const auto counts = self->deps_.registry.upsert_batch(*outcome, max_new);
            cycle->added += counts.added;
            cycle->refused += counts.refused;
        }
        // Recorded even when the layer was switched off and nothing was merged: the feed did
        // answer, and full_cycle judges failure by that.
        run.results.push_back({feed.label, n});
        early_frame();
    }
    // The last worker wakes fetch_both ahead of the deadline. After a cut nobody is waiting on the
    // timer any more.
    if (--cycle->pending == 0 && !cycle->cut) cycle->all_done->cancel();
}

asio::awaitable<std::pair<std::vector<AdsbTick::FeedResult>, std::vector<AdsbTick::FeedResult>>>
AdsbTick::fetch_both(const std::vector<FeedEntry>& a, const std::vector<FeedEntry>& b, bool early) {
    auto ex = co_await asio::this_coro::executor;
    auto cycle = std::make_shared<Cycle>();
    cycle->lists[0].feeds = a;
    cycle->lists[1].feeds = b;
    cycle->all_done.emplace(ex);
    cycle->all_done->expires_after(cycle_deadline_);
    const AdsbFetch io{deps_.http, deps_.sleeper, deps_.clock};
    // Lives outside the Cycle because requests cut off by one deadline still occupy their slots in
    // the next cycle.
    auto in_flight = in_flight_;

    const std::array<std::size_t, 2> limits{kAggregatorAInFlight, kAggregatorBInFlight};
    std::array<std::size_t, 2> workers{};
    for (std::size_t i = 0; i < 2; ++i) {
        // Requests of a cut-off cycle still in flight count against this one's limit.
        const std::size_t free = limits[i] - std::min(limits[i], (*in_flight)[i]);
        // With a limit of 4 and 1 request left over, 3 workers start, or 2 if the list has just 2
        // feeds. If leftovers hold every slot, the list gets no worker and no results this time.
        workers[i] = std::min(free, cycle->lists[i].feeds.size());
        cycle->pending += workers[i];
    }
    // pending, first_round and feeds are complete before the first worker is spawned; counted up
    // during spawning, pending could reach 0 while other workers had yet to start.
    cycle->first_round = cycle->pending;
    cycle->feeds = a.size() + b.size();
    cycle->early_due = early;
    for (std::size_t i = 0; i < 2; ++i) {
        for (std::size_t w = 0; w < workers[i]; ++w) asio::co_spawn(ex, cycle_worker(this, cycle, in_flight, io, i), asio::detached);
    }
    if (cycle->pending > 0) {
        // Cancelling completes the wait with an error code, which is the normal early end here, so
        // it is received and ignored; pending tells the two outcomes apart.
        boost::system::error_code ec;
        co_await cycle->all_done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (cycle->pending > 0) {
        // Set without a suspension after the test above, so no worker can slip an answer in
        // between.
        cycle->cut = true;
        log::info("adsb", "cycle published after {} s without {} answers still in flight", cycle_deadline_.count() / 1000,
                  cycle->pending);
    }
    if (cycle->refused > 0) {
        log::info("adsb", "{} new aircraft refused this cycle (registry ceiling {}, at most {} new per cycle)",
                  cycle->refused, kRegistryCeiling, kMaxNewPerCycle);
    }
    // Moving the results out is possible although cut-off workers still hold the cycle: they leave
    // their loop before touching the results.
    co_return std::make_pair(std::move(cycle->lists[0].results), std::move(cycle->lists[1].results));
}

// Returns whether a frame went out, which is what lets the worker clear early_due.
bool AdsbTick::publish_early_frame(std::size_t answered) {
    // Switched off meanwhile, or nothing merged yet: a later answer may still bring the frame.
    if (!enabled() || deps_.registry.size() == 0) return false;
    const FrameCounts counts =
        emit_aircraft_update(app_, deps_.registry, deps_.handoff, deps_.clock,
                             deps_.broadcast ? deps_.broadcast->prefs() : std::optional<AircraftBroadcastPrefs>{});
    log::info("adsb", "early frame of the switch-on: {} aircraft after {} answers", counts.frame_size, answered);
    return true;
}

// The first three failures keep the normal interval, and so does the fourth, at 1 times; the fifth
// waits 2 times, the sixth 3 times, up to the cap.
std::chrono::milliseconds AdsbTick::failure_wait() const {
    if (failures_ <= 3) return kTickInterval;
    const auto stretched = kTickInterval * static_cast<std::int64_t>(failures_ - 3);
    return std::min(stretched, kTickBackoffCap);
}

asio::awaitable<std::chrono::milliseconds> AdsbTick::full_cycle() {
    std::vector<FeedEntry> list_a;
    std::vector<FeedEntry> list_b;
    for (auto& f : adsb_feed_list(endpoints_)) {
        (f.label.starts_with("aggregator-b") ? list_b : list_a).push_back(std::move(f));
    }
    const std::size_t before = deps_.registry.size();
    // The first cycle after a switch-on (the chip, or the layer restored at start) sends an early
    // frame; every other cycle publishes once, at its end.
    const std::uint64_t switch_ons = state_->aircraft_switch_ons.load();
    // Comparing a counter instead of the on/off flag also catches a layer that was switched off
    // and on again between two cycles. The value is stored before the requests start, so a
    // switch-on during this cycle gives the next one an early frame.
    const bool early = switch_ons != switch_ons_seen_;
    switch_ons_seen_ = switch_ons;
    auto [results_a, results_b] = co_await fetch_both(list_a, list_b, early);

    std::vector<std::pair<std::string, std::size_t>> successes;
    std::vector<std::string> failures;
    std::size_t raw = 0;
    for (auto* results : {&results_a, &results_b}) {
        for (auto& r : *results) {
            // An answer with no aircraft in it is still a success; what counts is that the feed
            // answered.
            if (r.outcome) {
                successes.emplace_back(r.label, *r.outcome);
                raw += *r.outcome;
            } else {
                failures.push_back(fmt::format("{}: {}", r.label, r.outcome.error()));
            }
        }
    }

    if (successes.empty()) {
        // The feeds stay healthy while another source answered within the last 60 s.
        if (enabled()) {
            const std::int64_t now = deps_.clock.unix_ms();
            state_->aircraft_status.write([&](AircraftStatus& st) { refresh_feed_health(st, now); });
        }
        // Stops at the maximum, since wrapping round to 0 would end the back-off.
        if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
        const std::string text = fmt::format("all adsb sources failed ({})", join(failures, " | "));
        // The same text is logged again at every 20th failure in a row: if it starts with the
        // first, at 1, 20 and 40. A changed text is logged at once.
        if (!(last_tick_error_ == text && failures_ % 20 != 0)) {
            log::info("adsb", "fetch failed (#{}): {}", failures_, text);
            last_tick_error_ = text;
        }
        co_return failure_wait();
    }

    // The map sorts by source, so the log names the aggregators in the same order each time.
    std::map<std::string, std::uint64_t> per_source;
    for (const auto& [label, n] : successes) per_source[std::string(source_of(label))] += n;
    std::vector<std::string> rendered;
    for (const auto& [source, n] : per_source) rendered.push_back(fmt::format("{}={}", source, n));
    // Has to come before failures_ is reset, as it reports the length of the streak.
    if (failures_ > 0) log::info("adsb", "recovered via {} after {} failures", join(rendered, "+"), failures_);
    failures_ = 0;
    last_tick_error_.reset();

    // Switched off while the answers came: no frame and no count from a domain that is off.
    if (!enabled()) co_return kTickInterval;
    const FrameCounts counts =
        emit_aircraft_update(app_, deps_.registry, deps_.handoff, deps_.clock,
                             deps_.broadcast ? deps_.broadcast->prefs() : std::optional<AircraftBroadcastPrefs>{});
    // The registry can end up smaller than it began; the guard then reports 0 instead of a wrapped
    // unsigned difference.
    const std::uint64_t added = counts.registry_size > before ? counts.registry_size - before : 0;
    log::info("adsb", "tick: {} (raw {}, +{} new, merged total {})", join(rendered, " "), raw, added,
              counts.registry_size);
    // One of the feeds whose answers keep the aircraft health `ok` (with the sweep and OpenSky).
    const std::int64_t fetched_at = deps_.clock.unix_ms();
    state_->aircraft_status.write([&](AircraftStatus& st) {
        st.count = counts.frame_size;
        st.live_count = counts.live_count;
        note_feed_success(st, fetched_at);
    });
    co_return kTickInterval;
}

// Asks the feeds one after another and leaves the registry and the aircraft status alone. One good
// answer is enough for the sweep to succeed; an error is reported when all three fail.
asio::awaitable<std::chrono::milliseconds> AdsbTick::emergency_sweep() {
    std::vector<AircraftState> states;
    std::unordered_set<std::string> seen;
    bool any_ok = false;
    std::optional<std::string> error;
    const AdsbFetch io{deps_.http, deps_.sleeper, deps_.clock};
    for (const std::string& url : emergency_feed_urls(endpoints_)) {
        auto r = co_await fetch_adsb_feed(io, url);
        if (!r) {
            error = r.error();
            continue;
        }
        any_ok = true;
        for (auto& s : *r) {
            // An aircraft listed by several feeds is kept once, from the first that named it.
            if (seen.insert(s.id).second) states.push_back(std::move(s));
        }
    }

    if (any_ok) {
        last_sweep_error_.reset();
    } else {
        const std::string text = error.value_or("no answer");
        // A repeated identical error is logged once; a good sweep clears the memory, so the same
        // error is logged anew afterwards.
        if (last_sweep_error_ != text) {
            log::info("adsb", "emergency-only sweep failed while disabled: {}", text);
            last_sweep_error_ = text;
        }
        states.clear();
    }

    AircraftUpdate update{deps_.clock.unix_s(), std::move(states)};
    // The handoff is skipped when no feed answered, whereas the update below is sent in either
    // case, then with an empty list.
    if (any_ok) {
        const std::int64_t now = deps_.clock.unix_ms();
        std::vector<AircraftEmergencyCandidate> candidates;
        for (const auto& s : update.states) {
            if (auto c = emergency_candidate(now, s)) candidates.push_back(std::move(*c));
        }
        deps_.handoff.auto_record(app_, "aircraft", candidates);
    }
    (void)app_.emit_text(kAircraftUpdateEvent, aircraft_update_text(update));
    co_return kEmergencySweepInterval;
}

namespace {
// A function-local static gives wake_adsb_tick and the running task the same object, built on
// first use whichever of them comes first.
PollWake& adsb_tick_wake() {
    static PollWake wake;
    return wake;
}
}  // namespace

void wake_adsb_tick() { adsb_tick_wake().notify(); }

asio::awaitable<void> adsb_tick_task(shell::AppHandle& app, core::AppStatePtr state,
                                     std::shared_ptr<AggregatorHttp> http, AdsbEndpoints endpoints) {
    // The sleeper and the handoff pointer are locals on purpose: the dependencies refer to them
    // and to http, and this coroutine's frame keeps them alive while run() loops.
    TimerSleeper sleeper;
    auto handoff = aircraft_handoff();
    AdsbTick tick(app, std::move(state), std::move(endpoints),
                  AdsbTickDeps{*http, sleeper, system_clock(), aircraft_registry(), *handoff, &adsb_tick_wake(),
                               &aircraft_broadcast()});
    co_await tick.run();
}

}  // namespace vx::aircraft
