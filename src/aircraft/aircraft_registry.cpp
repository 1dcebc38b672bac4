/*
 * Keeps two tables under separate locks: the aircraft now held, and a type cache that remembers
 * category and type code by id even after an aircraft has left. Each upsert first passes the
 * incoming record through the type cache, which learns what it carries and lends what it lacks,
 * and then merges it into the held entry or adds a new one. Methods ending in _locked take no lock
 * themselves and rely on the caller's. Pruning and clearing shrink only the aircraft table and
 * spare tracked ids. The free functions at the end apply all this to the one process-wide
 * registry.
 */
#include "aircraft/aircraft_registry.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "aircraft/aircraft_signals.hpp"
#include "aircraft/aircraft_handoff.hpp"
#include "base/log.hpp"

namespace vx::aircraft {

// Ids are stored exactly as given, and duplicates collapse into one.
TrackedSet TrackedSet::of(std::vector<std::string> ids) {
    TrackedSet t;
    t.ids.reserve(ids.size());
    for (auto& id : ids) t.ids.insert(std::move(id));
    return t;
}

// The set is tried with the id as spelled, then in lower case, but the set's own ids are not
// folded: "ABC123" matches a stored "abc123", while "abc123" does not match a stored "ABC123". The
// second look-up is skipped when lowering would change nothing.
bool is_tracked_aircraft(const TrackedSet& tracked, std::string_view id) {
    if (tracked.ids.empty()) return false;
    const std::string key(id);
    if (tracked.ids.count(key)) return true;
    const bool has_capital = std::any_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    return has_capital && tracked.ids.count(ascii_lower(key));
}

// Whatever window is set, pruning works with a value between the floor and the ceiling, so a very
// small window cannot empty the table at once.
std::int64_t clamp_retention(std::int64_t window_ms) {
    return std::clamp(window_ms, kRetentionFloorMs, kRetentionCeilingMs);
}

// A null window makes the registry use its own. A window passed in is not owned and is read again
// at each prune, so it must outlive the registry.
AircraftRegistry::AircraftRegistry(const Clock& clock, std::size_t ceiling, std::atomic<std::int64_t>* window)
    : clock_(clock), ceiling_(ceiling), window_(window ? window : &own_window_ms_) {}

// Needs type_mutex_ held, shared being enough as the cache is only read. Fields the record already
// has are never overwritten.
void AircraftRegistry::fill_type_locked(AircraftState& s) const {
    if (s.category && s.ac_type) return;
    auto it = types_.find(std::string_view(s.id));
    if (it == types_.end()) return;
    if (!s.category) s.category = it->second.category.optional();
    if (!s.ac_type) s.ac_type = it->second.ac_type.optional();
}

void AircraftRegistry::fill_type_from_cache(AircraftState& s) const {
    // Tested before locking so that a complete record costs no lock.
    if (s.category && s.ac_type) return;
    std::shared_lock lock(type_mutex_);
    fill_type_locked(s);
}

// Needs type_mutex_ held exclusively. The record wins over the cache: with a cached category A3
// and type A320, a record carrying only type B738 changes the cached type to B738 and receives
// category A3. Once the cache is full, new ids are not learnt, but known ones are still updated.
void AircraftRegistry::learn_and_fill_type_locked(AircraftState& s) {
    if (!s.category && !s.ac_type) return fill_type_locked(s);
    // One look-up for both steps: what the record carries is learnt, what it lacks is filled from
    // the same entry (a new entry holds only what the record carries, so it fills nothing).
    auto it = types_.find(std::string_view(s.id));
    if (it != types_.end()) {
        if (s.category) it->second.category = s.category;
        if (s.ac_type) it->second.ac_type = s.ac_type;
        if (!s.category) s.category = it->second.category.optional();
        if (!s.ac_type) s.ac_type = it->second.ac_type.optional();
    } else if (types_.size() < kTypeCacheLimit) {
        TypeEntry entry;
        entry.category = s.category;
        entry.ac_type = s.ac_type;
        types_.emplace(AircraftKey(s.id), std::move(entry));
    }
}

// Needs mutex_ held exclusively. The limits apply to new ids only: an aircraft already held is
// merged even when the table is at or over the ceiling.
AircraftRegistry::Merged AircraftRegistry::merge_locked(AircraftState& s, bool may_add, std::size_t ceiling) {
    auto it = map_.find(std::string_view(s.id));
    if (it == map_.end()) {
        if (!may_add || map_.size() >= ceiling) return Merged::refused;
        map_.emplace(AircraftKey(s.id), HeldAircraft(s));
        return Merged::added;
    }
    it->second.merge(s);
    return Merged::merged;
}

// With no ceiling here the table can grow past ceiling_; the next prune brings it back.
void AircraftRegistry::upsert(AircraftState s) {
    std::unique_lock lock(mutex_);
    std::unique_lock type_lock(type_mutex_);
    learn_and_fill_type_locked(s);
    (void)merge_locked(s, /*may_add=*/true, /*ceiling=*/SIZE_MAX);
}

// Records are changed in place, as missing types are filled in. An id that occurs twice in the
// batch counts as added once and merged once, so it uses up only one of max_new.
AircraftRegistry::MergeCounts AircraftRegistry::upsert_batch(std::vector<AircraftState>& records,
                                                             std::size_t max_new) {
    MergeCounts counts;
    // Registry before type cache, as everywhere.
    std::unique_lock lock(mutex_);
    std::unique_lock type_lock(type_mutex_);
    // The held entries of a large table lie far apart: each is looked up a few records ahead and
    // its lines asked for, so that the merge finds them in the cache instead of waiting on each.
    constexpr std::size_t kAhead = 8;
    // The address serves only as a prefetch hint. An entry added later may move the others, but
    // the merge looks its entry up again, so an outdated hint costs time and not correctness.
    const auto ask = [&](std::size_t i) {
        if (i >= records.size()) return;
        const auto it = map_.find(std::string_view(records[i].id));
        if (it == map_.end()) return;
        const char* p = reinterpret_cast<const char*>(&*it);
        for (std::size_t at = 0; at < sizeof(*it); at += 64) __builtin_prefetch(p + at);
    };
    // Covers the first eight records; from there the main loop asks for one more per step. With 10
    // records this asks for 0 to 7, then steps 0 and 1 ask for 8 and 9, and later steps fall past
    // the end and return.
    for (std::size_t i = 0; i < kAhead; ++i) ask(i);
    for (std::size_t i = 0; i < records.size(); ++i) {
        ask(i + kAhead);
        AircraftState& s = records[i];
        learn_and_fill_type_locked(s);
        switch (merge_locked(s, counts.added < max_new, ceiling_)) {
            case Merged::merged: ++counts.merged; break;
            case Merged::added: ++counts.added; break;
            case Merged::refused: ++counts.refused; break;
        }
    }
    return counts;
}

// The views returned point into the report or into a cache entry, so they must be used before
// type_mutex_ is released or the cache changes. looked_up, if not null, must be a still valid
// result for this id, and may be the end iterator; null means look it up here.
AircraftRegistry::FilledType AircraftRegistry::learn_and_fill_type_locked(const AircraftReport& r,
                                                                         const TypeMap::iterator* looked_up) {
    std::optional<std::string_view> category = r.category;
    std::optional<std::string_view> ac_type = r.ac_type;
    if (types_.empty() && !category && !ac_type) return {};
    const auto find = [&] { return looked_up ? *looked_up : types_.find(r.id); };
    if (!category && !ac_type) {
        if (auto t = find(); t != types_.end()) {
            if (t->second.category) category = *t->second.category;
            if (t->second.ac_type) ac_type = *t->second.ac_type;
        }
    } else if (auto t = find(); t != types_.end()) {
        TypeEntry& e = t->second;
        // Compared first so that a repeated, unchanged value does not rewrite the stored one.
        if (category && !(e.category == *category)) e.category.emplace(*category);
        if (ac_type && !(e.ac_type == *ac_type)) e.ac_type.emplace(*ac_type);
        if (!category && e.category) category = *e.category;
        if (!ac_type && e.ac_type) ac_type = *e.ac_type;
    } else if (types_.size() < kTypeCacheLimit) {
        // A new entry holds only what the report carries, so it fills nothing.
        TypeEntry entry;
        if (category) entry.category.emplace(*category);
        if (ac_type) entry.ac_type.emplace(*ac_type);
        types_.emplace(AircraftKey(r.id), std::move(entry));
    }
    return {category, ac_type};
}

AircraftRegistry::Merged AircraftRegistry::merge_report_locked(const AircraftReport& r, bool may_add,
                                                               std::size_t ceiling) {
    // The type is learnt before the table is consulted, so even a report that is then refused
    // leaves its type in the cache.
    const auto [category, ac_type] = learn_and_fill_type_locked(r);
    auto it = map_.find(r.id);
    if (it == map_.end()) {
        if (!may_add || map_.size() >= ceiling) return Merged::refused;
        map_.emplace(AircraftKey(r.id), HeldAircraft(r, category, ac_type));
        return Merged::added;
    }
    it->second.merge(r, category, ac_type);
    return Merged::merged;
}

void AircraftRegistry::upsert(const AircraftReport& r) {
    std::unique_lock lock(mutex_);
    std::unique_lock type_lock(type_mutex_);
    (void)merge_report_locked(r, /*may_add=*/true, /*ceiling=*/SIZE_MAX);
}

AircraftRegistry::MergeCounts AircraftRegistry::upsert_batch(std::span<const AircraftReport> reports,
                                                             std::size_t max_new) {
    std::unique_lock lock(mutex_);
    std::unique_lock type_lock(type_mutex_);
    return merge_reports_locked(reports, max_new, ceiling_);
}

// Unlike the batch form, neither the number of new aircraft nor the table size is limited, and no
// counts are returned.
void AircraftRegistry::upsert_each(std::span<const AircraftReport> reports) {
    std::unique_lock lock(mutex_);
    std::unique_lock type_lock(type_mutex_);
    (void)merge_reports_locked(reports, SIZE_MAX, SIZE_MAX);
}

// Needs both locks held exclusively for the whole call: the iterators kept between the two passes
// over a block stay usable only because nobody else can change the tables.
AircraftRegistry::MergeCounts AircraftRegistry::merge_reports_locked(std::span<const AircraftReport> reports,
                                                                     std::size_t max_new, std::size_t ceiling) {
    MergeCounts counts;
    // The held entries are looked up a block of reports at a time, their lines asked for, and
    // then merged into: the look-ups of a block miss the cache together instead of one after the
    // other. What a look-up found is merged into unless an entry was added meanwhile (which may
    // have moved the entries, or added the one it missed).
    constexpr std::size_t kBlock = 16;
    // The type cache's entries are looked up the same way, and used while no entry was added.
    std::array<AircraftMap::iterator, kBlock> found;
    std::array<TypeMap::iterator, kBlock> typed;
    for (std::size_t start = 0; start < reports.size(); start += kBlock) {
        // The last block may be short: 40 reports go as 16, 16 and 8.
        const std::size_t n = std::min(kBlock, reports.size() - start);
        const bool any_types = !types_.empty();
        for (std::size_t k = 0; k < n; ++k) {
            const std::string_view id = reports[start + k].id;
            const auto it = map_.find(id);
            found[k] = it;
            typed[k] = any_types ? types_.find(id) : types_.end();
            if (it == map_.end()) continue;
            const char* p = reinterpret_cast<const char*>(&*it);
            // Starts at the second cache line, since the look-up has just read the key at the
            // start of the entry.
            for (std::size_t at = 64; at < sizeof(*it); at += 64) __builtin_prefetch(p + at);
        }
        // Nothing is erased during the merge, so an unchanged size proves that no entry was added
        // and the iterators found above still hold.
        const std::size_t size = map_.size();
        const std::size_t types_size = types_.size();
        for (std::size_t k = 0; k < n; ++k) {
            const AircraftReport& r = reports[start + k];
            Merged m;
            // If a block holds a new id twice, both look-ups miss. The first report adds the
            // entry, and the second goes through merge_report_locked, which looks again, finds it
            // and merges, instead of adding a duplicate.
            if (found[k] != map_.end() && map_.size() == size) {
                // Nothing to learn or fill (OpenSky's reports while the cache is empty): no call.
                const FilledType t =
                    !r.category && !r.ac_type && types_.empty()
                        ? FilledType{}
                        : learn_and_fill_type_locked(r, any_types && types_.size() == types_size ? &typed[k] : nullptr);
                found[k]->second.merge(r, t.category, t.ac_type);
                m = Merged::merged;
            } else {
                m = merge_report_locked(r, counts.added < max_new, ceiling);
            }
            switch (m) {
                case Merged::merged: ++counts.merged; break;
                case Merged::added: ++counts.added; break;
                case Merged::refused: ++counts.refused; break;
            }
        }
    }
    return counts;
}

// Both parts are normalised first, so " A1B2C3" with "b738 " is stored as a1b2c3 and B738. The
// looked-up type only fills a gap: one learnt from a record or report stays. Blank input is
// ignored.
void AircraftRegistry::cache_type_from_lookup(std::string_view address, std::string_view type_code) {
    const std::string key = ascii_lower(trim_white(address));
    const std::string value = ascii_upper(trim_white(type_code));
    if (key.empty() || value.empty()) return;
    {
        // The two locks are taken one after the other and never together, so starting with the
        // type cache here cannot deadlock with the upserts, which hold the registry lock first.
        std::unique_lock lock(type_mutex_);
        auto it = types_.find(std::string_view(key));
        if (it != types_.end()) {
            if (!it->second.ac_type) it->second.ac_type.emplace(value);
        } else {
            // A full cache gives up whichever entry comes first in hash order, neither the oldest
            // nor the least used, so a looked-up type always finds room.
            if (types_.size() >= kTypeCacheLimit && !types_.empty()) types_.erase(types_.begin());
            TypeEntry entry;
            entry.ac_type.emplace(value);
            types_.emplace(AircraftKey(key), std::move(entry));
        }
    }
    std::unique_lock lock(mutex_);
    auto it = map_.find(std::string_view(key));
    // Tested again under this lock, because a merge may have set the type since the cache was
    // updated.
    if (it != map_.end() && !it->second.ac_type) it->second.ac_type.emplace(value);
}

// Works in two stages: first entries older than the retention go, then, if the table is still over
// the ceiling, the oldest of the rest. Tracked aircraft are exempt from both.
void AircraftRegistry::prune(const TrackedSet& tracked) {
    const std::int64_t now = clock_.unix_ms();
    std::unique_lock lock(mutex_);
    const std::size_t before = map_.size();
    const std::int64_t retention = clamp_retention(window_->load());

    boost::unordered::erase_if(map_, [&](const AircraftMap::value_type& entry) {
        // An entry without a usable age is kept at this stage, as is one whose age exactly equals
        // the retention.
        auto age = age_ms(entry.second, now);
        return age && *age > retention && !is_tracked_aircraft(tracked, entry.first);
    });
    const std::size_t after_retention = map_.size();
    if (after_retention <= ceiling_) return;

    std::vector<std::pair<std::int64_t, const AircraftKey*>> ages;
    ages.reserve(map_.size());
    for (const auto& [id, s] : map_) {
        if (is_tracked_aircraft(tracked, id)) continue;
        // An unknown age, or a position time ahead of the clock, counts as 0, which puts the entry
        // among the last to be evicted. The key pointers hold only while the table is not changed.
        ages.emplace_back(std::max<std::int64_t>(age_ms(s, now).value_or(0), 0), &id);
    }
    std::stable_sort(ages.begin(), ages.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // Tracked aircraft can keep the table over the ceiling: with a ceiling of 100 and 110 entries
    // left, 105 of them tracked, only the 5 untracked ones go and 105 remain.
    const std::size_t n = std::min(ages.size(), after_retention - ceiling_);
    std::vector<std::string> doomed;
    doomed.reserve(n);
    // The ids are copied out because erasing destroys the keys that the pointers refer to.
    for (std::size_t i = 0; i < n; ++i) doomed.emplace_back(ages[i].second->view());
    ages.clear();
    for (const auto& id : doomed) map_.erase(std::string_view(id));
    if (n > 0) {
        log::info("aircraft",
                  "{} past the retention window, {} evicted over the {} in-memory ceiling ({} of {} "
                  "remaining; evicted rows stay in aircraft-lastseen.json)",
                  before - after_retention, n, ceiling_, map_.size(), before);
    }
}

// The type cache is left alone, so aircraft that return after a clear still get their known
// category and type.
void AircraftRegistry::clear(const TrackedSet& tracked) {
    std::unique_lock lock(mutex_);
    const std::size_t before = map_.size();
    if (tracked.ids.empty()) {
        map_.clear();
        log::info("aircraft", "state cleared ({} entries dropped)", before);
        return;
    }
    boost::unordered::erase_if(map_, [&](const AircraftMap::value_type& entry) {
        return !tracked.ids.count(ascii_lower(entry.first));
    });
    log::info("aircraft", "state cleared ({} entries dropped, {} kept for an active recording)",
              before - map_.size(), map_.size());
}

// An aircraft not held at all is a candidate, and a blank id never is. One held without a usable
// age counts as 0 ms old, so it qualifies only if min_age_ms is 0 or less.
bool AircraftRegistry::tracked_refresh_candidate(std::string_view id, std::int64_t now_ms,
                                                 std::int64_t min_age_ms) const {
    const std::string key = ascii_lower(trim_white(id));
    if (key.empty()) return false;
    std::shared_lock lock(mutex_);
    auto it = map_.find(std::string_view(key));
    if (it == map_.end()) return true;
    const std::int64_t age = std::max<std::int64_t>(age_ms(it->second, now_ms).value_or(0), 0);
    return age >= min_age_ms;
}

// Held entries are never touched, so newer live data wins over these records, and of two records
// with the same id the first is kept. Types are neither learnt nor filled here.
std::size_t AircraftRegistry::insert_missing(std::vector<AircraftState> records) {
    std::unique_lock lock(mutex_);
    std::size_t inserted = 0;
    for (auto& r : records) {
        // Stops rather than skips, as no later record could be added either.
        if (map_.size() >= ceiling_) break;
        if (map_.contains(std::string_view(r.id))) continue;
        map_.emplace(AircraftKey(r.id), HeldAircraft(r));
        ++inserted;
    }
    return inserted;
}

std::size_t AircraftRegistry::size() const {
    std::shared_lock lock(mutex_);
    return map_.size();
}

// Returns a copy built under the lock, so the caller can use it freely while the table changes.
// The id must be spelled as it is held.
std::optional<AircraftState> AircraftRegistry::find(const std::string& id) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(std::string_view(id));
    if (it == map_.end()) return std::nullopt;
    return it->second.to_state(id);
}

// An empty outer result means the id is not in the cache; an empty inner one means that field is
// not known yet.
std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>
AircraftRegistry::cached_type(const std::string& id) const {
    std::shared_lock lock(type_mutex_);
    auto it = types_.find(std::string_view(id));
    if (it == types_.end()) return std::nullopt;
    return std::make_pair(it->second.category.optional(), it->second.ac_type.optional());
}

std::size_t AircraftRegistry::type_cache_size() const {
    std::shared_lock lock(type_mutex_);
    return types_.size();
}

AircraftRegistry& aircraft_registry() {
    // Lives as long as the process; its last-seen window is the one the domain switches set.
    static AircraftRegistry* registry =
        new AircraftRegistry(system_clock(), kRegistryCeiling, &aircraft_last_seen_window_ms);
    return *registry;
}

// A snapshot of the sessions running now. It is taken before prune or clear locks the registry, so
// the hand-off is never called with that lock held. The default hand-off yields an empty set, and
// then nothing is exempt.
TrackedSet tracked_aircraft_set() {
    return TrackedSet::of(aircraft_handoff()->tracked_ids_for_domain("aircraft"));
}

void upsert_aircraft(AircraftState s) { aircraft_registry().upsert(std::move(s)); }

void cache_type_from_lookup(std::string_view address, std::string_view type_code) {
    aircraft_registry().cache_type_from_lookup(address, type_code);
}

void prune_aircraft_registry() { aircraft_registry().prune(tracked_aircraft_set()); }

void clear_untracked_aircraft() { aircraft_registry().clear(tracked_aircraft_set()); }

}  // namespace vx::aircraft
