// The one source of time for the backend, so that tests can move time by hand.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

namespace vx {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time in Unix milliseconds (UTC).
    virtual std::int64_t unix_ms() const = 0;
    // Monotonic time for intervals and deadlines.
    virtual std::chrono::steady_clock::time_point steady() const = 0;

    std::int64_t unix_s() const { return unix_ms() / 1000; }
};

// The process-wide real clock.
Clock& system_clock();

class FakeClock final : public Clock {
public:
    explicit FakeClock(std::int64_t unix_ms = 1'700'000'000'000) : ms_(unix_ms) {}
    std::int64_t unix_ms() const override { return ms_.load(); }
    std::chrono::steady_clock::time_point steady() const override {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms_.load()));
    }
    void set(std::int64_t unix_ms) { ms_.store(unix_ms); }
    void advance(std::chrono::milliseconds d) { ms_.fetch_add(d.count()); }

private:
    std::atomic<std::int64_t> ms_;
};

}  // namespace vx
