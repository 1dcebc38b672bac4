// The process-wide values shared by the recorder's keep-awake thread and the exit hook: the
// thread holds the system-awake request while a recording runs, and the exit hook gives it a
// short chance to release that request before the process ends.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.hpp"
#include "platform/sleep_inhibitor.hpp"

namespace vx::recording {

// Where the keep-awake thread waits between its checks. An unpark that comes while the thread is
// not waiting is kept, so the next wait returns at once.
class Parker {
public:
    // Waits until unparked or until the timeout passes; true when unparked.
    bool park_for(std::chrono::milliseconds timeout);
    void unpark();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool token_ = false;
};

// The keep-awake thread's handle: empty until the recorder starts that thread.
class KeepAwakeHandle {
public:
    constexpr KeepAwakeHandle() = default;
    // Only the first call counts; later ones return false and change nothing.
    bool set(std::shared_ptr<Parker> parker);
    bool is_set() const;
    // Wakes the thread from its timed wait; false when it was never started.
    bool unpark() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Parker> parker_;
};

// Set to true once by the exit hook and never cleared.
extern std::atomic<bool> keep_awake_shutdown;
// True while the keep-awake thread holds the system-awake request.
extern std::atomic<bool> keep_awake_holding;
extern KeepAwakeHandle keep_awake_handle;

// The user's keep-awake setting (on at start).
extern std::atomic<bool> keep_awake_setting;

// Sleep gaps seen while something recorded, since program start; never reset.
struct SleepGapCounters {
    std::atomic<std::uint64_t> events{0};
    std::atomic<std::int64_t> last_gap_sec{0};
};
extern SleepGapCounters sleep_during_recording;

// A check 61 s or more after the previous one, while recording, means the machine slept.
inline constexpr std::int64_t kSleepGapMs = 61'000;
inline constexpr std::chrono::milliseconds kKeepAwakeCheckEvery{5000};

// One keep-awake decision per check: count a sleep gap, then hold or release the inhibitor so
// that it is held exactly while something records and the setting is on.
class KeepAwakeLoop {
public:
    struct Deps {
        platform::SleepInhibitor* inhibitor = nullptr;
        std::function<bool()> recording_active;
        const Clock* clock = &system_clock();
        std::atomic<bool>* setting = &keep_awake_setting;
        SleepGapCounters* counters = &sleep_during_recording;
        std::atomic<bool>* holding = &keep_awake_holding;
    };
    explicit KeepAwakeLoop(Deps deps) : d_(std::move(deps)) {}
    void check();
    // At shutdown: gives back a held request and publishes that nothing is held.
    void finish();
    bool held() const { return held_; }

private:
    void release();
    Deps d_;
    std::int64_t previous_ms_ = 0;
    bool previous_active_ = false;
    bool held_ = false;
    bool failure_logged_ = false;
};

// True while a session records (switch on and a session active) or a per-object tracking
// session runs.
bool is_recording_active();
// Starts the "keep-awake" thread once; a later call does nothing.
void start_keep_awake_thread();
// Stores the setting and wakes the thread so the request follows it at once.
void set_keep_awake(bool enabled);

}  // namespace vx::recording
