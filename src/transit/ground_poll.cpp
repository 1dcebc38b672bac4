#include "transit/ground_poll.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>

#include "base/log.hpp"
#include "core/runtime.hpp"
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

Spread pool_spread(asio::thread_pool& pool, unsigned helpers) {
    return [&pool, helpers](std::size_t n, const std::function<void(std::size_t)>& job) {
        if (n == 0) return;
        // What a helper touches lives as long as the last helper; the job itself only while some
        // index is left, and a helper that starts after the last one was taken never reads it.
        struct Shared {
            std::size_t n;
            const std::function<void(std::size_t)>* job;
            std::atomic<std::size_t> next{0}, done{0};
            std::mutex mutex;
            std::condition_variable all_done;
            std::exception_ptr failure;
        };
        auto shared = std::make_shared<Shared>();
        shared->n = n;
        shared->job = &job;
        auto work = [shared] {
            Shared& s = *shared;
            for (std::size_t i; (i = s.next.fetch_add(1)) < s.n;) {
                try {
                    (*s.job)(i);
                } catch (...) {
                    std::lock_guard lock(s.mutex);
                    if (!s.failure) s.failure = std::current_exception();
                }
                if (s.done.fetch_add(1) + 1 == s.n) {
                    std::lock_guard lock(s.mutex);
                    s.all_done.notify_all();
                }
            }
        };
        for (std::size_t h = 0; h < std::min<std::size_t>(helpers, n - 1); ++h) asio::post(pool, work);
        work();
        std::unique_lock lock(shared->mutex);
        shared->all_done.wait(lock, [&] { return shared->done.load() == n; });
        if (shared->failure) std::rethrow_exception(shared->failure);
    };
}

namespace {

void spread_or_run(const Spread& spread, std::size_t n, const std::function<void(std::size_t)>& job) {
    if (spread && n > 1) {
        spread(n, job);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) job(i);
}

std::size_t frame_head(char* buf, std::int64_t time) {
    std::memcpy(buf, R"({"time":)", 8);
    char* p = std::to_chars(buf + 8, buf + 28, time).ptr;
    std::memcpy(p, R"(,"vehicles":[)", 13);
    return static_cast<std::size_t>(p + 13 - buf);
}

}  // namespace

void write_ground_frame(std::string& out, std::int64_t time, const std::vector<const TransitVehicle*>& vehicles) {
    char head[48];
    out.append(head, frame_head(head, time));
    std::string piece;
    for (std::size_t k = 0; k < vehicles.size(); ++k) {
        piece.resize(vehicle_text_bound(*vehicles[k]));
        if (k) out += ',';
        out.append(piece.data(), format_vehicle(piece.data(), *vehicles[k]));
    }
    out.append("]}", 2);
}

void write_ground_frame(std::string& out, std::int64_t time, const std::vector<const HeldVehicle*>& vehicles,
                        const Spread& spread) {
    // Runs of this many vehicles: first each run's missing texts are written and its bytes counted,
    // then, with the frame's size known, each run's texts copied to their place.
    constexpr std::size_t kRun = 4096;
    const std::size_t n = vehicles.size(), runs = (n + kRun - 1) / kRun;
    const auto run_end = [&](std::size_t r) { return std::min(n, (r + 1) * kRun); };
    std::vector<std::size_t> at(runs + 1, 0);
    spread_or_run(spread, runs, [&](std::size_t r) {
        std::size_t bytes = 0;
        for (std::size_t k = r * kRun; k < run_end(r); ++k) {
            const HeldVehicle& h = *vehicles[k];
            if (h.text.empty()) {
                thread_local std::string scratch;
                const std::size_t bound = vehicle_text_bound(h.vehicle);
                if (scratch.size() < bound) scratch.resize(bound);
                h.text.assign(scratch.data(), format_vehicle(scratch.data(), h.vehicle));
            }
            bytes += h.text.size() + 1;  // with the comma before it
        }
        at[r + 1] = bytes;
    });
    char head[48];
    const std::size_t head_size = frame_head(head, time);
    const std::size_t start = out.size() + head_size;
    at[0] = start;
    for (std::size_t r = 1; r <= runs; ++r) at[r] += at[r - 1];
    // The first vehicle has no comma before it.
    const std::size_t body = runs ? at[runs] - start - 1 : 0;
    out.resize(start + body + 2);
    std::memcpy(out.data() + start - head_size, head, head_size);
    spread_or_run(spread, runs, [&](std::size_t r) {
        char* p = out.data() + at[r] - (r ? 1 : 0);
        for (std::size_t k = r * kRun; k < run_end(r); ++k) {
            if (k) *p++ = ',';
            const std::string& t = vehicles[k]->text;
            std::memcpy(p, t.data(), t.size());
            p += t.size();
        }
    });
    std::memcpy(out.data() + start + body, "]}", 2);
}

std::vector<TransitVehicle> vehicles_snapshot(const GroundVehicles& map) {
    std::vector<TransitVehicle> out;
    out.reserve(map.vehicles.size());
    for (const auto& [id, held] : map.vehicles) out.push_back(held.vehicle);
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
using FeedBody = Result<std::string>;

// Every feed at once; resumes when the last one has answered.
asio::awaitable<std::vector<FeedBody>> fetch_all(const FeedPlan& plan, const CycleDeps& deps) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<FeedBody> bodies(plan.feeds.size(), FeedBody(err(std::string("not fetched"))));
    if (plan.feeds.empty()) co_return bodies;
    auto all_done = std::make_shared<asio::steady_timer>(ex);
    auto left = std::make_shared<std::atomic<std::size_t>>(plan.feeds.size());
    for (std::size_t i = 0; i < plan.feeds.size(); ++i) {
        const PlannedFeed& p = plan.feeds[i];
        asio::co_spawn(
            ex,
            [&, i, p]() -> asio::awaitable<void> {
                bodies[i] = co_await fetch_feed_body(deps.client, p.url, *p.feed, p.header);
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
    co_return bodies;
}

// The answered bodies decoded and converted, spread over the cycle's threads, largest first.
std::vector<FeedResult> decode_all(const FeedPlan& plan, std::vector<FeedBody>& bodies, SubwayStateMap& subway,
                                   const CycleDeps& deps) {
    const std::int64_t now = deps.clock->unix_s();
    std::vector<FeedResult> results(bodies.size(), FeedResult(err(std::string("not fetched"))));
    std::vector<std::size_t> order(bodies.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto size = [&](std::size_t i) { return bodies[i] ? bodies[i]->size() : 0; };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return size(a) > size(b); });
    spread_or_run(deps.spread, order.size(), [&](std::size_t k) {
        const std::size_t i = order[k];
        if (!bodies[i]) {
            results[i] = err(bodies[i].error());
            return;
        }
        results[i] = vehicles_from_body(*bodies[i], *plan.feeds[i].feed, subway, now);
        *bodies[i] = std::string();
    });
    return results;
}

// Equal to the bit, so that a kept text stays the record's (0.0 and -0.0 are written apart).
bool same_number(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }
bool same_number(const std::optional<double>& a, const std::optional<double>& b) {
    return a.has_value() == b.has_value() && (!a || same_number(*a, *b));
}
bool same_record(const TransitVehicle& a, const TransitVehicle& b) {
    return a.id == b.id && a.lastUpdate == b.lastUpdate && same_number(a.lat, b.lat) && same_number(a.lon, b.lon) &&
           same_number(a.bearing, b.bearing) && same_number(a.speed, b.speed) && a.tripId == b.tripId &&
           a.routeId == b.routeId && a.agency == b.agency && a.agencyId == b.agencyId && a.mode == b.mode &&
           same_number(a.prevStopLat, b.prevStopLat) && same_number(a.prevStopLon, b.prevStopLon) &&
           a.transitStartedAt == b.transitStartedAt && a.transitSeconds == b.transitSeconds && a.stopName == b.stopName;
}

// Every answered vehicle into the table (locked by the caller), the later of two with one id
// winning. Those it holds already are found, spread by feed, and compared while their record is
// at hand; the changed ones are overwritten in place (their text dropped), spread by record, so
// no record moves and the table's layout stays. Then the new ones are added one after the other,
// in feed and entity order. The table ends laid out, and so the frame ordered, as if every
// vehicle had been added in that order.
void merge_vehicles(GroundVehicles& map, std::vector<FeedResult>& results, const Spread& spread) {
    struct Found {
        HeldVehicle* slot = nullptr;
        bool same = false;
    };
    const std::uint64_t cycle = ++map.merges;
    std::atomic<bool> repeated{false};
    std::vector<std::vector<Found>> held(results.size());
    spread_or_run(spread, results.size(), [&](std::size_t i) {
        if (!results[i]) return;
        held[i].resize(results[i]->size());
        for (std::size_t k = 0; k < held[i].size(); ++k) {
            const TransitVehicle& v = (*results[i])[k];
            auto it = map.vehicles.find(v.id);
            if (it == map.vehicles.end()) continue;
            HeldVehicle& h = it->second;
            // A record found twice in one cycle (an id repeated, in one feed or two).
            if (std::atomic_ref<std::uint64_t>(h.found_in).exchange(cycle, std::memory_order_relaxed) == cycle)
                repeated.store(true, std::memory_order_relaxed);
            held[i][k] = {&h, same_record(h.vehicle, v)};
        }
    });
    // A record is overwritten by one part alone, with its id's vehicles in their order; parts of a
    // few thousand, so that a thread the machine holds back holds up little. The records lie all
    // over the table: each is asked for a few steps before it is read. With an id repeated, an
    // unchanged vehicle may follow a changed one of its id: then every found one is looked at.
    const bool all = repeated.load();
    constexpr std::size_t kPartSize = 4096, kAhead = 8;
    std::size_t found = 0;
    for (std::size_t i = 0; i < held.size(); ++i)
        for (const Found& f : held[i]) found += f.slot && (all || !f.same);
    const std::size_t parts = std::max<std::size_t>(1, found / kPartSize);
    std::vector<std::vector<std::pair<HeldVehicle*, TransitVehicle*>>> by_part(parts);
    for (auto& p : by_part) p.reserve(found / parts * 5 / 4);
    for (std::size_t i = 0; i < results.size(); ++i)
        for (std::size_t k = 0; k < held[i].size(); ++k)
            if (const Found& f = held[i][k]; f.slot && (all || !f.same))
                by_part[(reinterpret_cast<std::uintptr_t>(f.slot) / sizeof(HeldVehicle)) % parts].emplace_back(
                    f.slot, &(*results[i])[k]);
    if (found) {
        spread_or_run(spread, parts, [&](std::size_t part) {
            const auto& mine = by_part[part];
            for (std::size_t j = 0; j < mine.size(); ++j) {
                if (j + kAhead < mine.size()) {
                    const char* ahead = reinterpret_cast<const char*>(mine[j + kAhead].first);
                    for (std::size_t line = 0; line < sizeof(HeldVehicle); line += 64) __builtin_prefetch(ahead + line);
                }
                auto [slot, v] = mine[j];
                if (same_record(slot->vehicle, *v)) continue;
                slot->vehicle = std::move(*v);
                slot->text.clear();
            }
        });
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (!results[i]) continue;
        for (std::size_t k = 0; k < held[i].size(); ++k) {
            if (held[i][k].slot) continue;
            TransitVehicle& v = (*results[i])[k];
            HeldVehicle& slot = map.vehicles.try_emplace(v.id).first->second;
            slot.vehicle = std::move(v);
            slot.text.clear();
        }
    }
}

}  // namespace

asio::awaitable<std::size_t> run_ground_cycle(core::AppState& state, GroundVehicles& map, SubwayStateMap& subway,
                                              const CycleDeps& deps) {
    const auto root = state.data_root.get();
    const core::UserPrefs prefs = core::load_user_prefs(root);
    const FeedPlan plan = plan_feeds(prefs.transit_agency_keys);
    std::vector<FeedBody> bodies = co_await fetch_all(plan, deps);
    std::vector<FeedResult> results = decode_all(plan, bodies, subway, deps);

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
        merge_vehicles(map, results, deps.spread);
        for (std::size_t i = 0; i < results.size(); ++i) {
            const std::string& tag = plan.feeds[i].feed->tag;
            if (!summary.empty()) summary += ' ';
            if (results[i]) {
                ++ok;
                summary += fmt::format("{}={}", tag, results[i]->size());
            } else {
                ++failed;
                summary += tag + "=ERR";
                const std::string text = redact_keys(results[i].error(), prefs.transit_agency_keys);
                last_error = fmt::format("{}: {}", tag, text);
                log::info("ground", "{} FAILED: {}", tag, text);
            }
        }
        const std::int64_t cutoff = deps.clock->unix_s() - 300;
        boost::unordered::erase_if(map.vehicles,
                                   [cutoff](const auto& kv) { return kv.second.vehicle.lastUpdate < cutoff; });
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
        std::vector<const HeldVehicle*> all;
        all.reserve(map.vehicles.size());
        for (const auto& [id, v] : map.vehicles) all.push_back(&v);
        count = all.size();
        write_ground_frame(*text, now_s, all, deps.spread);
        tracked_frame.time = now_s;
        for (const std::string& id : tracked_ids)
            if (auto it = map.vehicles.find(id); it != map.vehicles.end())
                tracked_frame.vehicles.push_back(it->second.vehicle);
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
    deps.spread = pool_spread(runtime().blocking(), 4);
    deps.emit = [&app](std::shared_ptr<const std::string> text) { (void)app.emit_text("ground-update", std::move(text)); };
    Sleep sleep = [](std::chrono::seconds d) -> asio::awaitable<void> {
        net::TimerSleeper timer;
        co_await ground_poll_wake().sleep(timer, d);
    };
    co_await ground_poll_loop_with(std::move(state), std::move(map), std::move(subway), std::move(deps), sleep);
}

}  // namespace vx::transit
