#include "aircraft/aircraft_frame.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <limits>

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

double recency_key(const AircraftState& s) {
    if (!s.time_pos || !(*s.time_pos > 0)) return std::numeric_limits<double>::infinity();
    return *s.time_pos;
}
}  // namespace

void cap_frame(std::vector<AircraftState>& frame, const TrackedSet& tracked, std::size_t cap) {
    if (frame.size() <= cap) return;
    struct Key {
        bool tracked;
        double recency;
        std::size_t index;
    };
    std::vector<Key> keys;
    keys.reserve(frame.size());
    for (std::size_t i = 0; i < frame.size(); ++i) {
        keys.push_back({is_tracked_aircraft(tracked, frame[i].id), recency_key(frame[i]), i});
    }
    std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(cap), keys.end(),
                      [](const Key& a, const Key& b) {
                          if (a.tracked != b.tracked) return a.tracked;
                          return a.recency > b.recency;
                      });
    std::vector<AircraftState> kept;
    kept.reserve(cap);
    for (std::size_t i = 0; i < cap; ++i) kept.push_back(std::move(frame[keys[i].index]));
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
    const std::int64_t now_ms = clock.unix_ms();
    const std::int64_t window = registry.window_ms();
    const TrackedSet tracked = TrackedSet::of(handoff.tracked_ids_for_domain("aircraft"));

    FrameCounts counts;
    std::vector<AircraftState> frame;
    std::vector<char> live;
    registry.read([&](const AircraftMap& map) {
        frame.reserve(map.size());
        live.reserve(map.size());
        for (const auto& [id, s] : map) {
            const auto age = age_ms(s, now_ms);
            const bool is_live_now = !age || *age < kLiveThresholdMs;
            if (is_live_now || *age <= window || is_tracked_aircraft(tracked, id)) {
                frame.push_back(s);
                live.push_back(is_live_now);
                if (is_live_now) ++counts.live_count;
            }
        }
        counts.registry_size = map.size();
    });
    counts.frame_size = frame.size();

    const std::int64_t time = clock.unix_s();

    // Tracking appends only the aircraft its running sessions follow, so the snapshot holds just
    // the live ones among them (in frame order): a copy of every live aircraft as a value would
    // cost about as much as parsing the whole answer again, for nothing the sessions keep.
    if (!tracked.ids.empty()) {
        bj::storage_ptr sp = arena_storage();
        bj::array live_states(sp);
        for (std::size_t i = 0; i < frame.size(); ++i) {
            if (live[i] && is_tracked_aircraft(tracked, frame[i].id)) live_states.push_back(bj::value_from(frame[i], sp));
        }
        bj::object snapshot(sp);
        snapshot.emplace("states", std::move(live_states));
        snapshot.emplace("time", time);
        handoff.ingest_tracked_snapshot("aircraft", snapshot, now_ms / 1000);
    }

    std::vector<AircraftEmergencyCandidate> candidates;
    for (const auto& s : frame) {
        if (!s.squawk && !s.emergency) continue;  // no candidate without either
        if (auto c = emergency_candidate(now_ms, s)) candidates.push_back(std::move(*c));
    }
    handoff.auto_record(app, "aircraft", candidates);

    cap_frame(frame, tracked, cap);
    AircraftUpdate update{time, std::move(frame)};
    handoff.record_aircraft_frame(update);
    (void)app.emit_text(kAircraftUpdateEvent, aircraft_update_text(update));
    return counts;
}

FrameCounts emit_aircraft_update(shell::AppHandle& app) {
    return emit_aircraft_update(app, aircraft_registry(), *aircraft_handoff(), system_clock());
}

}  // namespace vx::aircraft
