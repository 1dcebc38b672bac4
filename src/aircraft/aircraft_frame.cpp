#include "aircraft/aircraft_frame.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "aircraft/aircraft_state.hpp"
#include "base/json_writer.hpp"
#include "shell/shell.hpp"

namespace vx::aircraft {
namespace bj = boost::json;

namespace {
bj::storage_ptr arena_storage() { return bj::make_shared_resource<bj::monotonic_resource>(); }

json::SharedTextPool& frame_texts() {
    static auto* pool = new json::SharedTextPool();
    return *pool;
}

double recency_key(const std::optional<double>& time_pos) {
    if (!time_pos || !(*time_pos > 0)) return std::numeric_limits<double>::infinity();
    return *time_pos;
}

// The order of a frame over the cap: the first `cap` indices, tracked first, then newest position
// first. id(i) and time_pos(i) read the i-th aircraft of the frame.
template <class Id, class TimePos>
std::vector<std::size_t> capped_order(std::size_t n, const TrackedSet& tracked, std::size_t cap, Id id,
                                      TimePos time_pos) {
    struct Key {
        bool tracked;
        double recency;
        std::size_t index;
    };
    std::vector<Key> keys;
    keys.reserve(n);
    for (std::size_t i = 0; i < n; ++i) keys.push_back({is_tracked_aircraft(tracked, id(i)), recency_key(time_pos(i)), i});
    std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(cap), keys.end(),
                      [](const Key& a, const Key& b) {
                          if (a.tracked != b.tracked) return a.tracked;
                          return a.recency > b.recency;
                      });
    std::vector<std::size_t> order(cap);
    for (std::size_t i = 0; i < cap; ++i) order[i] = keys[i].index;
    return order;
}
}  // namespace

void cap_frame(std::vector<AircraftState>& frame, const TrackedSet& tracked, std::size_t cap) {
    if (frame.size() <= cap) return;
    const auto order = capped_order(
        frame.size(), tracked, cap, [&](std::size_t i) -> std::string_view { return frame[i].id; },
        [&](std::size_t i) { return frame[i].time_pos; });
    std::vector<AircraftState> kept;
    kept.reserve(cap);
    for (std::size_t i : order) kept.push_back(std::move(frame[i]));
    frame = std::move(kept);
}

std::shared_ptr<const std::string> aircraft_update_text(const AircraftUpdate& update) {
    // Written straight as text into a buffer of an earlier frame: tens of thousands of records
    // with no value tree in between and no allocation per number or text.
    auto text = frame_texts().acquire();
    append_aircraft_update(*text, update.time, update.states);
    return text;
}

FrameCounts emit_aircraft_update(shell::AppHandle& app, AircraftRegistry& registry,
                                 AircraftHandoff& handoff, const Clock& clock, std::size_t cap) {
    return emit_aircraft_update(app, registry, handoff, clock, std::nullopt, cap);
}

FrameCounts emit_aircraft_update(shell::AppHandle& app, AircraftRegistry& registry, AircraftHandoff& handoff,
                                 const Clock& clock, const std::optional<AircraftBroadcastPrefs>& prefs,
                                 std::size_t cap) {
    const std::int64_t now_ms = clock.unix_ms();
    const std::int64_t window = registry.window_ms();
    const TrackedSet tracked = TrackedSet::of(handoff.tracked_ids_for_domain("aircraft"));
    const std::int64_t time = clock.unix_s();
    const bool recorded = handoff.wants_aircraft_frame();

    FrameCounts counts;
    // Tracking is given only the aircraft its running sessions follow, so the snapshot holds just
    // the live ones among them (in frame order): a copy of every live aircraft as a value would
    // cost about as much as parsing the whole answer again, for nothing the sessions keep.
    bj::storage_ptr sp = tracked.ids.empty() ? bj::storage_ptr() : arena_storage();
    bj::array live_states(sp);
    std::vector<AircraftEmergencyCandidate> candidates;
    AircraftUpdate update{time, {}};
    auto text = frame_texts().acquire();

    // The text is written from the held records themselves, under the read lock (a merge waits for
    // it), with no copy of them in between; the hand-off is called once the lock is let go.
    registry.read([&](const AircraftMap& map) {
        using Entry = AircraftMap::value_type;
        std::vector<const Entry*> frame;
        frame.reserve(map.size());
        for (const Entry& entry : map) {
            const std::string_view id = entry.first;
            const HeldAircraft& h = entry.second;
            const auto age = age_ms(h, now_ms);
            const bool is_live_now = !age || *age < kLiveThresholdMs;
            if (!(is_live_now || *age <= window || is_tracked_aircraft(tracked, id))) continue;
            frame.push_back(&entry);
            if (!is_live_now) continue;
            ++counts.live_count;
            if (!tracked.ids.empty() && is_tracked_aircraft(tracked, id)) {
                live_states.push_back(bj::value_from(h.to_state(id), sp));
            }
            if (auto c = emergency_candidate(now_ms, id, h)) candidates.push_back(std::move(*c));
        }
        counts.registry_size = map.size();
        counts.frame_size = frame.size();

        if (frame.size() > cap) {
            const auto order = capped_order(
                frame.size(), tracked, cap, [&](std::size_t i) -> std::string_view { return frame[i]->first; },
                [&](std::size_t i) { return frame[i]->second.time_pos.optional(); });
            std::vector<const Entry*> kept(cap);
            for (std::size_t i = 0; i < cap; ++i) kept[i] = frame[order[i]];
            frame = std::move(kept);
        }

        if (recorded) {
            update.states.reserve(frame.size());
            for (const Entry* e : frame) update.states.push_back(e->second.to_state(e->first));
        }

        // The page is sent only what it keeps of the frame; everyone above has seen all of it.
        if (prefs && !prefs->filter_active) {
            std::vector<BroadcastItem> items;
            items.reserve(frame.size());
            for (const Entry* e : frame) {
                const HeldAircraft& h = e->second;
                const auto t = h.time_pos.optional();
                items.push_back({e->first, t && std::isfinite(*t) ? t : std::nullopt,
                                 (h.squawk || h.emergency) && emergency_kind(*h.squawk, *h.emergency).has_value(),
                                 h.lat, h.lon});
            }
            const auto order = aircraft_broadcast_order(items, now_ms, prefs, tracked);
            std::vector<const Entry*> sent(order.size());
            for (std::size_t i = 0; i < order.size(); ++i) sent[i] = frame[order[i]];
            frame = std::move(sent);
        }

        text->reserve(aircraft_update_reserve(frame.size()));
        json::Writer w(*text);
        w.begin_object();
        w.key("time");
        w.integer(time);
        w.key("states");
        w.begin_array();
        // Each record is written in one piece on the stack, then appended.
        char scratch[4096];
        std::string large;
        for (const Entry* e : frame) {
            const std::size_t bound = json_bound(e->first, e->second);
            char* buf = scratch;
            if (bound > sizeof scratch) {
                large.resize(bound);
                buf = large.data();
            }
            w.raw(std::string_view(buf, format_json(buf, e->first, e->second)));
        }
        w.end_array();
        w.end_object();
    });

    if (!tracked.ids.empty()) {
        bj::object snapshot(sp);
        snapshot.emplace("states", std::move(live_states));
        snapshot.emplace("time", time);
        handoff.ingest_tracked_snapshot("aircraft", snapshot, now_ms / 1000);
    }
    handoff.auto_record(app, "aircraft", candidates);
    if (recorded) handoff.record_aircraft_frame(update);
    (void)app.emit_text(kAircraftUpdateEvent, std::move(text));
    return counts;
}

FrameCounts emit_aircraft_update(shell::AppHandle& app) {
    return emit_aircraft_update(app, aircraft_registry(), *aircraft_handoff(), system_clock(),
                                aircraft_broadcast().prefs());
}

}  // namespace vx::aircraft
