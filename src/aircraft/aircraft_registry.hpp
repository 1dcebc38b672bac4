// The process-wide aircraft registry: the latest merged record per id (a HeldAircraft, every member
// of AircraftState in place) behind one reader-writer lock, a small type cache that remembers category and type per id for sources that
// do not report them, and the last-seen window that decides how long unheard aircraft stay.
// Lock order: registry before type cache, never the reverse; no lock is held across a wait.
#pragma once
#include <boost/unordered/unordered_flat_map.hpp>

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "aircraft/aircraft_state.hpp"
#include "aircraft/held_aircraft.hpp"
#include "base/clock.hpp"

namespace vx::aircraft {

inline constexpr std::size_t kTypeCacheLimit = 60'000;
inline constexpr std::size_t kRegistryCeiling = 120'000;
inline constexpr std::int64_t kRetentionFloorMs = 3'600'000;
inline constexpr std::int64_t kRetentionCeilingMs = 94'694'400'000;  // 1096 days

// The ids that per-object tracking follows.
struct TrackedSet {
    std::unordered_set<std::string> ids;
    static TrackedSet of(std::vector<std::string> ids);
};

// Exact match, or, for an id with capitals, its lower-cased form.
bool is_tracked_aircraft(const TrackedSet& tracked, std::string_view id);

// The window clamped to the registry's retention bounds.
std::int64_t clamp_retention(std::int64_t window_ms);

// Open addressing with the records inline, and the records compact with their texts in place: a
// merge of tens of thousands of records and the frame's pass over all of them would otherwise chase
// scattered nodes and heap blocks per aircraft. Looked up by any text of the id.
using AircraftMap = boost::unordered_flat_map<AircraftKey, HeldAircraft, AircraftKeyHash, AircraftKeyEqual>;

class AircraftRegistry {
public:
    // ceiling: the in-memory ceiling the prune evicts down to and a restore stops at.
    // window: where the last-seen window lives (the process-wide setting for the process's
    // registry); a registry of its own when none is given.
    explicit AircraftRegistry(const Clock& clock = system_clock(), std::size_t ceiling = kRegistryCeiling,
                              std::atomic<std::int64_t>* window = nullptr);

    // Merges one record: a position block no older than the stored one replaces it whole; every
    // descriptive field the record carries replaces the stored one.
    // One record from a source that adds few (a lookup, a refresh); the prune bounds what it adds.
    void upsert(AircraftState s);

    struct MergeCounts {
        std::size_t merged = 0;   // into entries already held
        std::size_t added = 0;    // new entries
        std::size_t refused = 0;  // new ids over the ceiling or over max_new
    };
    // Merges a feed's answer in order under one lock, as upsert would one by one, except that a new
    // id is refused while the registry holds `ceiling` entries or once max_new were added: a flood
    // of distinct ids cannot grow it between two prunes. Entries already held always merge.
    MergeCounts upsert_batch(std::vector<AircraftState>& records, std::size_t max_new = SIZE_MAX);
    // The same for reports by view, and for one report: the registry ends as it would with their
    // AircraftState forms, type cache included, without making them.
    MergeCounts upsert_batch(std::span<const AircraftReport> reports, std::size_t max_new = SIZE_MAX);
    void upsert(const AircraftReport& r);
    // Reports merged as upsert would one by one (no ceiling), under one lock: a stream's burst.
    void upsert_each(std::span<const AircraftReport> reports);
    void fill_type_from_cache(AircraftState& s) const;
    void cache_type_from_lookup(std::string_view address, std::string_view type_code);

    // Drops untracked entries past the retention and evicts the oldest over the ceiling.
    void prune(const TrackedSet& tracked);
    // Empties the registry except for tracked aircraft (matched by lower-cased key).
    void clear(const TrackedSet& tracked);
    // Whether a tracked id is missing or at least min_age_ms old. Takes the read lock.
    bool tracked_refresh_candidate(std::string_view id, std::int64_t now_ms,
                                   std::int64_t min_age_ms) const;
    // Inserts records for ids not present yet, in order, until the ceiling; returns how many.
    std::size_t insert_missing(std::vector<AircraftState> records);

    std::size_t size() const;
    // The held record as an AircraftState.
    std::optional<AircraftState> find(const std::string& id) const;
    std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> cached_type(
        const std::string& id) const;
    std::size_t type_cache_size() const;

    // Runs f on the map under the read lock; f must only copy what it needs, and must not call
    // back into the registry.
    template <class F>
    auto read(F&& f) const {
        std::shared_lock lock(mutex_);
        return f(static_cast<const AircraftMap&>(map_));
    }

    std::int64_t window_ms() const { return window_->load(); }
    void set_window_ms(std::int64_t ms) { window_->store(ms); }
    std::int64_t exchange_window_ms(std::int64_t ms) { return window_->exchange(ms); }

    const Clock& clock() const { return clock_; }

private:
    struct TypeEntry {
        InlineText<kHeldCodeBytes> category;
        InlineText<kHeldCodeBytes> ac_type;
    };

    // The steps of upsert with both locks held by the caller.
    // Learns the category and type the record carries, then fills what it lacks from the cache.
    void learn_and_fill_type_locked(AircraftState& s);
    void fill_type_locked(AircraftState& s) const;
    enum class Merged { merged, added, refused };
    Merged merge_locked(AircraftState& s, bool may_add, std::size_t ceiling);
    // The same two steps for a report: the category and type it is merged with, as views of the
    // report or of the cache entry, good until the cache changes again.
    struct FilledType {
        std::optional<std::string_view> category;
        std::optional<std::string_view> ac_type;
    };
    using TypeMap = boost::unordered_flat_map<AircraftKey, TypeEntry, AircraftKeyHash, AircraftKeyEqual>;
    // looked_up: what types_.find(r.id) gives now, when the caller has it.
    FilledType learn_and_fill_type_locked(const AircraftReport& r, const TypeMap::iterator* looked_up = nullptr);
    Merged merge_report_locked(const AircraftReport& r, bool may_add, std::size_t ceiling);
    MergeCounts merge_reports_locked(std::span<const AircraftReport> reports, std::size_t max_new,
                                     std::size_t ceiling);

    const Clock& clock_;
    const std::size_t ceiling_;
    mutable std::shared_mutex mutex_;
    AircraftMap map_;
    mutable std::shared_mutex type_mutex_;
    TypeMap types_;
    std::atomic<std::int64_t> own_window_ms_{0};
    std::atomic<std::int64_t>* window_;
};

// The one registry of the process.
AircraftRegistry& aircraft_registry();

// The operations the rest of the system calls, on the process-wide registry and hand-off.
void upsert_aircraft(AircraftState s);
void cache_type_from_lookup(std::string_view address, std::string_view type_code);
void prune_aircraft_registry();
// What the domain switch calls when aircraft is switched off.
void clear_untracked_aircraft();
TrackedSet tracked_aircraft_set();

}  // namespace vx::aircraft
