// The process-wide values shared by the recorder's keep-awake thread and the exit hook: the
// thread holds the system-awake request while a recording runs, and the exit hook gives it a
// short chance to release that request before the process ends.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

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

}  // namespace vx::recording
