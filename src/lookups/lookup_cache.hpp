// The look-ups' process-wide caches: one answer per key (a found record or "nothing found"),
// fresh for one lifetime when found and a shorter one when not, on the monotonic clock. The map
// is bounded: a full map first drops its stale entries, then an arbitrary one.
#pragma once
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace vx::lookups {

template <class V>
class LookupCache {
public:
    using Seconds = std::chrono::seconds;
    LookupCache(Seconds found_life, Seconds missing_life, std::size_t limit)
        : found_life_(found_life), missing_life_(missing_life), limit_(limit) {}

    // The fresh answer under key (itself optional: nothing found), or nothing when there is none.
    std::optional<std::optional<V>> fresh(const std::string& key, std::chrono::steady_clock::time_point now) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end() || !is_fresh(it->second, now)) return std::nullopt;
        return it->second.value;
    }

    void store(const std::string& key, std::optional<V> value, std::chrono::steady_clock::time_point now) {
        std::lock_guard lock(mutex_);
        if (entries_.size() >= limit_ && !entries_.contains(key)) {
            std::erase_if(entries_, [&](const auto& e) { return !is_fresh(e.second, now); });
            if (entries_.size() >= limit_) entries_.erase(entries_.begin());
        }
        entries_.insert_or_assign(key, Entry{std::move(value), now});
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    struct Entry {
        std::optional<V> value;
        std::chrono::steady_clock::time_point stored_at;
    };
    bool is_fresh(const Entry& e, std::chrono::steady_clock::time_point now) const {
        const auto elapsed = std::chrono::duration_cast<Seconds>(now - e.stored_at);
        return elapsed < (e.value ? found_life_ : missing_life_);
    }

    Seconds found_life_, missing_life_;
    std::size_t limit_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace vx::lookups
