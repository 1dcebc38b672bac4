/*
 * Turns the emergencies listed by each feed call into started and stopped tracking sessions. A
 * call passes through auto_record to the one process-wide recorder, whose run updates a table
 * keyed "domain/id" under a mutex, then ends and packages the expired sessions after letting the
 * mutex go. An entry with a session id stands for a running recording; one without remembers when
 * its object was last seen or last ended, until it is forgotten. adopt fills the same table from
 * sessions already in the registry, which it recognises by the label suffix that run appends.
 */
#include "recording/auto_record.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <set>

#include "base/log.hpp"
#include "core/runtime.hpp"
#include "shell/shell.hpp"

namespace vx::recording {

namespace bj = boost::json;

namespace {

// Gives a view into the argument, not a copy, so the result must not outlive the string it was cut
// from.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Folds ASCII letters only and ignores the locale; bytes of other characters have to match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Compares without regard to case or outer blanks, so " ABC12" and "abc12" are the same object. A
// blank id counts as not tracked.
bool is_tracked(const TrackingRegistry& registry, std::string_view domain, std::string_view id) {
    const std::string_view want = trim(id);
    if (want.empty()) return false;
    for (const auto& t : registry.tracked_ids(domain)) {
        if (iequals(trim(t), want)) return true;
    }
    return false;
}

}  // namespace

std::string_view emergency_reason(std::uint8_t kind) {
    switch (kind) {
        case 0: return "squawk 7500 (unlawful interference)";
        case 1: return "squawk 7600 (radio failure)";
        case 2: return "emergency squawk 7700";
        case 3: return "AIS-SART / MOB / EPIRB distress";
        default: return "emergency";
    }
}

// Both arrays are written even when empty, so the page can loop over them without a check.
bj::value auto_record_event_json(const AutoRecordEvent& e) {
    bj::object o;
    o["capReached"] = e.cap_reached;
    o["max"] = kAutoRecordMax;
    bj::array started;
    for (const auto& [label, why] : e.started) started.push_back(bj::object{{"label", label}, {"why", why}});
    o["started"] = std::move(started);
    bj::array stopped;
    for (const auto& id : e.stopped) stopped.push_back(bj::value(id));
    o["stopped"] = std::move(stopped);
    return o;
}

AutoRecorder::AutoRecorder(const Clock* clock, Submit package, PackagingOptions options)
    : clock_(clock), package_(std::move(package)), options_(std::move(options)) {}

std::size_t AutoRecorder::active() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [k, e] : entries_) n += e.session_id ? 1 : 0;
    return n;
}

// Sets the session as seen now and not missing, so its grace begins with the first run that does
// not list it. Blanks after the label are ignored when the suffix is compared.
std::size_t AutoRecorder::adopt(const TrackingRegistry& registry) {
    std::lock_guard lock(mutex_);
    const std::int64_t now = clock_->unix_s();
    std::size_t n = 0;
    for (const auto& s : registry.list()) {
        std::string_view label = s.object_label;
        while (!label.empty() && (label.back() == ' ' || label.back() == '\t')) label.remove_suffix(1);
        if (!label.ends_with(kAutoSuffix)) continue;
        // Must be spelled the way run builds its key, or run would not find the adopted entry.
        Entry& e = entries_[fmt::format("{}/{}", s.object_type, s.object_id)];
        e = Entry{s.id, now, 0, 0};
        ++n;
    }
    if (n) log::info("autorec", "adopted {} running emergency recording(s)", n);
    return n;
}

// With the switch off the table is left as it is: running sessions go on, and no grace is counted
// until a later enabled call.
std::optional<AutoRecordEvent> AutoRecorder::run(TrackingRegistry* registry, std::string_view domain,
                                                 const std::vector<EmergencyCandidate>& candidates, bool enabled) {
    if (!enabled || !registry) return std::nullopt;
    AutoRecordEvent event;
    std::vector<std::string> stops;
    {
        std::lock_guard lock(mutex_);
        const std::int64_t now = clock_->unix_s();
        // Counted here because active() would lock the mutex this thread already holds.
        std::size_t active = 0;
        for (const auto& [k, e] : entries_) active += e.session_id ? 1 : 0;
        bool limit_hit = false;
        for (const auto& c : candidates) {
            if (c.domain != domain) continue;
            if (c.id.size() > kMaxTrackedIdBytes) continue;
            const std::string key = fmt::format("{}/{}", domain, c.id);
            auto it = entries_.find(key);
            if (it != entries_.end()) {
                // Also the mark for the sweep below, which takes last_seen equal to now as "listed
                // in this call".
                it->second.last_seen = now;
                if (it->second.session_id) {
                    it->second.missing_since = 0;
                    continue;
                }
                // Zero means never ended. After an end at 1000 a call at 1599 still skips the
                // object, and one at 1600 may start it again.
                if (it->second.last_ended != 0 && now - it->second.last_ended < kAutoRecordCoolDownS) continue;
            }
            // Somebody else's session already covers the object. The entry gets no session id, so
            // the sweep will not stop that session.
            if (is_tracked(*registry, domain, c.id)) {
                if (it == entries_.end()) entries_.emplace(key, Entry{std::nullopt, now, 0, 0});
                continue;
            }
            // Comes after the refresh of running entries, so recordings already under way are
            // still marked as seen when the limit is reached.
            if (active >= kAutoRecordMax) {
                limit_hit = true;
                continue;
            }
            const std::string_view trimmed = trim(c.label);
            const std::string label = printable_text(trimmed.empty() ? std::string_view(c.id) : trimmed);
            std::string session_label(trim(label));
            // adopt finds running emergency recordings by this suffix. The event carries the label
            // without it being added.
            if (!session_label.ends_with(kAutoSuffix)) session_label += kAutoSuffix;
            auto started = registry->start(domain, c.id, session_label, std::nullopt);
            // No session is noted on failure, so the next call that lists the object tries again.
            if (!started) {
                log::info("autorec", "could not start a recording for {} {}: {}", domain, printable_text(c.id),
                          started.error());
                continue;
            }
            entries_[key] = Entry{started->id, now, 0, 0};
            ++active;
            event.started.emplace_back(label, std::string(emergency_reason(c.kind)));
        }
        // Limits the notice to one per 600 s, however often the limit turns objects away.
        if (limit_hit && now - last_cap_message_ >= kAutoRecordCapMessageS) {
            last_cap_message_ = now;
            event.cap_reached = true;
        }

        std::set<std::string> running;
        // Listed after the starts above; otherwise a session begun in this call would look as if
        // it had ended.
        for (const auto& s : registry->list()) running.insert(s.id);
        const std::string prefix = fmt::format("{}/", domain);
        std::vector<std::string> forget;
        for (auto& [key, e] : entries_) {
            // The candidates cover a single domain, so objects of other domains would wrongly
            // appear missing here.
            if (!key.starts_with(prefix)) continue;
            if (!e.session_id) {
                const std::int64_t later = std::max(e.last_ended, e.last_seen);
                // Keys are collected first, because erasing inside the loop would invalidate its
                // iterator.
                if (later != 0 && now - later >= kAutoRecordForgetS) forget.push_back(key);
            } else if (!running.count(*e.session_id)) {
                // The session ended by other means, which starts the cool-down just as a grace
                // stop does.
                e.session_id.reset();
                e.last_ended = now;
                e.missing_since = 0;
            } else if (e.last_seen == now) {
            } else if (e.missing_since == 0) {
                // The grace runs from the first call that misses the object: missing since 1000,
                // it is stopped by the first call at 1600 or later that still misses it.
                e.missing_since = now;
            } else if (now - e.missing_since >= kAutoRecordGraceS) {
                stops.push_back(*e.session_id);
                event.stopped.push_back(*e.session_id);
                e.session_id.reset();
                e.last_ended = now;
                e.missing_since = 0;
            }
        }
        for (const auto& k : forget) entries_.erase(k);
    }

    // The sessions end now (under the registry's lock); their packaging leaves the feed's task.
    for (const auto& id : stops) {
        auto ended = registry->end(id);
        if (!ended) {
            log::info("autorec", "could not stop {}: {}", id, ended.error());
            continue;
        }
        // The job owns the ended session and a copy of the options, since it may run after this
        // function has returned.
        auto job = [e = std::move(*ended), options = options_] {
            const StopOutcome outcome = package_tracking_session(e.session, e.sessions_folder, options);
            log::info("autorec", "grace expired, saved {}: {}", e.session.id, stop_outcome_debug(outcome));
        };
        if (package_) package_(std::move(job));
        else job();
    }

    if (event.started.empty() && event.stopped.empty() && !event.cap_reached) return std::nullopt;
    for (const auto& [label, why] : event.started) log::info("autorec", "\xE2\x8F\xBA {} \xE2\x80\x94 {}", label, why);
    if (event.cap_reached) {
        log::info("autorec", "emergency auto-record limit reached ({} concurrent); further triggers skipped", kAutoRecordMax);
    }
    return event;
}

std::atomic<bool> auto_record_emergencies{false};

AutoRecorder& auto_recorder() {
    static AutoRecorder recorder(&tracking_clock(), [](std::function<void()> job) {
        asio::post(runtime().blocking(), std::move(job));
    });
    return recorder;
}

void auto_record(shell::AppHandle& app, std::string_view domain, const std::vector<EmergencyCandidate>& candidates) {
    // Relaxed order is enough because the flag publishes no other data.
    if (!auto_record_emergencies.load(std::memory_order_relaxed)) return;
    auto registry = tracking_registry();
    auto event = auto_recorder().run(registry.get(), domain, candidates, true);
    if (event) (void)app.emit(kAutoRecordEvent, auto_record_event_json(*event));
}

void adopt_auto_recordings(const TrackingRegistry& registry) { (void)auto_recorder().adopt(registry); }

}  // namespace vx::recording
