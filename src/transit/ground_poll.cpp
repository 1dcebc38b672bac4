#include "transit/ground_poll.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <atomic>

#include "base/log.hpp"
#include "core/user_prefs.hpp"

namespace vx::transit {

namespace asio = boost::asio;
namespace bj = boost::json;

std::shared_ptr<GroundVehicles> ground_vehicles() {
    static const auto map = std::make_shared<GroundVehicles>();
    return map;
}

bj::value ground_frame_to_value(const GroundFrame& frame) {
    bj::object o;
    o["time"] = frame.time;
    bj::array vs;
    vs.reserve(frame.vehicles.size());
    for (const TransitVehicle& v : frame.vehicles) vs.push_back(vehicle_to_value(v));
    o["vehicles"] = std::move(vs);
    return o;
}

void write_ground_frame(std::string& out, std::int64_t time, const std::vector<const TransitVehicle*>& vehicles) {
    out.reserve(out.size() + 64 + vehicles.size() * 220);
    json::Writer w(out);
    w.begin_object();
    w.key("time"), w.integer(time);
    w.key("vehicles");
    w.begin_array();
    for (const TransitVehicle* v : vehicles) write_vehicle(w, *v);
    w.end_array();
    w.end_object();
}

std::vector<TransitVehicle> vehicles_snapshot(const GroundVehicles& map) {
    std::vector<TransitVehicle> out;
    out.reserve(map.vehicles.size());
    for (const auto& [id, v] : map.vehicles) out.push_back(v);
    return out;
}

FeedPlan plan_feeds(const AgencyKeys& keys) {
    FeedPlan plan;
    for (const TransitAgency& a : transit_agency_table()) {
        for (const VehicleFeed& f : a.realtimeFeeds) plan.feeds.push_back({&f, f.url, std::nullopt});
        const auto key = agency_key_for(keys, a);
        if (!key) continue;
        if (!a.keyedFeeds.empty()) plan.keyed_agencies.push_back(a.id);
        for (const VehicleFeed& f : a.keyedFeeds) {
            PlacedRequest p = place_agency_key(a.id, f.url, key);
            plan.feeds.push_back({&f, std::move(p.url), std::move(p.header)});
        }
    }
    return plan;
}

Result<net::HttpClient> ground_http_client(std::shared_ptr<net::HttpTransport> transport) {
    auto b = net::HttpClient::builder();
    b.timeout(std::chrono::seconds(15)).no_redirects().user_agent("");
    if (transport) b.transport(std::move(transport));
    return b.build();
}

namespace {

json::SharedTextPool& frame_texts() {
    static auto* pool = new json::SharedTextPool();
    return *pool;
}

using FeedResult = Result<std::vector<TransitVehicle>>;

// Every feed at once; resumes when the last one has answered.
asio::awaitable<std::vector<FeedResult>> fetch_all(const FeedPlan& plan, SubwayStateMap& subway,
                                                   const CycleDeps& deps) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<FeedResult> results(plan.feeds.size(), FeedResult(err(std::string("not fetched"))));
    if (plan.feeds.empty()) co_return results;
    auto all_done = std::make_shared<asio::steady_timer>(ex);
    auto left = std::make_shared<std::atomic<std::size_t>>(plan.feeds.size());
    for (std::size_t i = 0; i < plan.feeds.size(); ++i) {
        const PlannedFeed& p = plan.feeds[i];
        asio::co_spawn(
            ex,
            [&, i, p]() -> asio::awaitable<void> {
                results[i] = co_await fetch_vehicle_feed(deps.client, p.url, *p.feed, p.header, subway, *deps.clock);
            },
            [left](std::exception_ptr) { left->fetch_sub(1); });
    }
    // The fetches finish on any worker thread; the cycle looks every 5 ms (the timer is touched by
    // this coroutine alone).
    boost::system::error_code ec;
    while (left->load() != 0) {
        all_done->expires_after(std::chrono::milliseconds(5));
        co_await all_done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return results;
}

}  // namespace

asio::awaitable<std::size_t> run_ground_cycle(core::AppState& state, GroundVehicles& map, SubwayStateMap& subway,
                                              const CycleDeps& deps) {
    const auto root = state.data_root.get();
    const core::UserPrefs prefs = core::load_user_prefs(root);
    const FeedPlan plan = plan_feeds(prefs.transit_agency_keys);
    std::vector<FeedResult> results = co_await fetch_all(plan, subway, deps);

    std::size_t ok = 0, failed = 0;
    std::string summary;
    std::optional<std::string> last_error;
    {
        std::unique_lock lock(map.mutex);
        // Room for this cycle's vehicles at once (the first cycle would otherwise move the table's
        // records on every growth); mostly the same ones as last cycle's, so the larger of the two.
        std::size_t incoming = 0;
        for (const FeedResult& r : results)
            if (r) incoming += r->size();
        map.vehicles.reserve(std::max(map.vehicles.size(), incoming));
        for (std::size_t i = 0; i < results.size(); ++i) {
            const std::string& tag = plan.feeds[i].feed->tag;
            if (!summary.empty()) summary += ' ';
            if (results[i]) {
                ++ok;
                summary += fmt::format("{}={}", tag, results[i]->size());
                for (TransitVehicle& v : *results[i]) {
                    TransitVehicle& slot = map.vehicles.try_emplace(v.id).first->second;
                    slot = std::move(v);
                }
            } else {
                ++failed;
                summary += tag + "=ERR";
                const std::string text = redact_keys(results[i].error(), prefs.transit_agency_keys);
                last_error = fmt::format("{}: {}", tag, text);
                log::info("ground", "{} FAILED: {}", tag, text);
            }
        }
        const std::int64_t cutoff = deps.clock->unix_s() - 300;
        boost::unordered::erase_if(map.vehicles, [cutoff](const auto& kv) { return kv.second.lastUpdate < cutoff; });
        // The subway memory keeps only vehicles still in the map (looked up there; the map stays
        // locked meanwhile, taken always before the memory's lock).
        std::unique_lock subway_lock(subway.mutex);
        const std::size_t before = subway.entries.size();
        std::erase_if(subway.entries, [&](const auto& kv) { return !map.vehicles.contains(kv.first); });
        const std::size_t after = subway.entries.size();
        if (before - after > 50) log::info("ground", "subway_state pruned: {} -> {}", before, after);
    }
    std::string keyed;
    if (!plan.keyed_agencies.empty()) {
        keyed = " keyed=[";
        for (std::size_t i = 0; i < plan.keyed_agencies.size(); ++i) keyed += (i ? "," : "") + plan.keyed_agencies[i];
        keyed += "]";
    }
    log::info("ground", "cycle: {}/{} feeds ok{} \xe2\x80\x94 {}", ok, ok + failed, keyed, summary);

    if (!state.ground_enabled.load()) clear_ground_vehicles(map, deps.handoff->tracked_ids_for_domain("ground"));

    // The frame's text is written from the map itself; the value form only for what records it.
    auto text = frame_texts().acquire();
    std::size_t count = 0;
    GroundFrame tracked_frame;
    bj::value recorded;
    const bool record = deps.handoff->wants_ground_frame();
    const auto tracked_ids = deps.handoff->tracked_ids_for_domain("ground");
    const std::int64_t now_s = deps.clock->unix_s();
    {
        std::shared_lock lock(map.mutex);
        std::vector<const TransitVehicle*> all;
        all.reserve(map.vehicles.size());
        for (const auto& [id, v] : map.vehicles) all.push_back(&v);
        count = all.size();
        write_ground_frame(*text, now_s, all);
        tracked_frame.time = now_s;
        for (const std::string& id : tracked_ids)
            if (auto it = map.vehicles.find(id); it != map.vehicles.end()) tracked_frame.vehicles.push_back(it->second);
        if (record) recorded = ground_frame_to_value(GroundFrame{now_s, vehicles_snapshot(map)});
    }
    state.ground_status.write([&](GroundStatus& s) {
        s.count = count;
        s.last_fetch_at = deps.clock->unix_ms();
        s.feeds_ok = ok;
        s.feeds_failed = failed;
        s.last_error = last_error;
    });
    if (record) deps.handoff->record_ground_frame(recorded);
    deps.handoff->ingest_tracked_snapshot("ground", ground_frame_to_value(tracked_frame), now_s);
    if (deps.emit) deps.emit(std::move(text));
    co_return count;
}

asio::awaitable<void> ground_poll_loop_with(core::AppStatePtr state, std::shared_ptr<GroundVehicles> map,
                                            std::shared_ptr<SubwayStateMap> subway, CycleDeps deps, Sleep sleep) {
    for (;;) {
        if (state->ground_enabled.load() || deps.handoff->is_object_tracked("ground"))
            (void)co_await run_ground_cycle(*state, *map, *subway, deps);
        co_await sleep(std::chrono::seconds(30));
    }
}

net::PollWake& ground_poll_wake() {
    static net::PollWake wake;
    return wake;
}

asio::awaitable<void> ground_poll_loop(shell::AppHandle& app, core::AppStatePtr state,
                                       std::shared_ptr<GroundVehicles> map, std::shared_ptr<SubwayStateMap> subway) {
    auto client = ground_http_client();
    if (!client) {
        log::info("ground", "fatal: cannot build the HTTP client: {}", client.error());
        co_return;
    }
    CycleDeps deps{*client, &system_clock(), core::transit_handoff(), nullptr};
    deps.emit = [&app](std::shared_ptr<const std::string> text) { (void)app.emit_text("ground-update", std::move(text)); };
    Sleep sleep = [](std::chrono::seconds d) -> asio::awaitable<void> {
        net::TimerSleeper timer;
        co_await ground_poll_wake().sleep(timer, d);
    };
    co_await ground_poll_loop_with(std::move(state), std::move(map), std::move(subway), std::move(deps), sleep);
}

}  // namespace vx::transit
