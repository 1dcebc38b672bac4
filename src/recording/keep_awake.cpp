/*
 * Keeps the machine awake while something records. A detached thread runs a check about every five
 * seconds: it looks for a jump in the clock that tells of a suspend, then asks for or gives back
 * the system's sleep inhibitor. Settings, shutdown and results pass through shared atomics. Parker
 * makes the wait between checks interruptible, and the global handle lets other threads wake it; a
 * flag must be stored before that wake, or the thread may miss it and wait a full interval.
 */
#include "recording/keep_awake.hpp"

#include <pthread.h>

#include <string_view>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "recording/recorder_signals.hpp"
#include "recording/recorder_state.hpp"

namespace vx::recording {

std::atomic<bool> keep_awake_shutdown{false};
std::atomic<bool> keep_awake_holding{false};
constinit KeepAwakeHandle keep_awake_handle;

// The token is the wait's predicate, so a spurious wake goes back to waiting. It is used up under
// the same lock, which means several unparks before one wait count as one.
bool Parker::park_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const bool woken = cv_.wait_for(lock, timeout, [this] { return token_; });
    token_ = false;
    return woken;
}

void Parker::unpark() {
    {
        std::lock_guard lock(mutex_);
        token_ = true;
    }
    cv_.notify_one();
}

bool KeepAwakeHandle::set(std::shared_ptr<Parker> parker) {
    std::lock_guard lock(mutex_);
    if (parker_ || !parker) return false;
    parker_ = std::move(parker);
    return true;
}

bool KeepAwakeHandle::is_set() const {
    std::lock_guard lock(mutex_);
    return parker_ != nullptr;
}

// Copies the pointer under the lock and wakes outside it, so the two mutexes are not held together
// here and the copy keeps the Parker alive for the call.
bool KeepAwakeHandle::unpark() const {
    std::shared_ptr<Parker> parker;
    {
        std::lock_guard lock(mutex_);
        parker = parker_;
    }
    if (!parker) return false;
    parker->unpark();
    return true;
}

}  // namespace vx::recording

namespace vx::recording {

std::atomic<bool> keep_awake_setting{true};
SleepGapCounters sleep_during_recording;

bool is_recording_active() {
    if (recording_enabled.load() && active_session()) return true;
    for (std::string_view domain : {"aircraft", "ships", "satellites", "ground"}) {
        if (!tracked_ids(domain).empty()) return true;
    }
    return false;
}

void KeepAwakeLoop::check() {
    const std::int64_t now = d_.clock->unix_ms();
    // The first check has no predecessor (previous_ms_ is 0) and counts nothing. With checks at
    // 100,000 and 190,000 ms the difference of 90,000 passes the limit: the gap is 90 s, logged as
    // (90 + 30) / 60 = 2 min.
    if (previous_ms_ > 0 && previous_active_ && now - previous_ms_ >= kSleepGapMs) {
        d_.counters->events.fetch_add(1);
        const std::int64_t gap = (now - previous_ms_) / 1000;
        d_.counters->last_gap_sec.store(gap);
        log::info("record",
                  "the machine slept {} min during an active recording — the system suspended despite the "
                  "keep-awake request (the recording has a gap for that period)",
                  (gap + 30) / 60);
    }
    const bool active = d_.recording_active ? d_.recording_active() : false;
    const bool needed = d_.setting->load() && active;
    // A failed hold leaves held_ false, so the next check tries again; failure_logged_ keeps those
    // retries quiet until a hold succeeds.
    if (needed != held_) {
        if (needed) {
            if (auto r = d_.inhibitor->hold(); r) {
                log::info("record", "asked the system to stay awake (recording active)");
                held_ = true;
                failure_logged_ = false;
            } else if (!failure_logged_) {
                log::info("record", "could not ask the system to stay awake (systemd-logind inhibitor failed: {})",
                          r.error());
                failure_logged_ = true;
            }
        } else {
            release();
        }
    }
    d_.holding->store(held_);
    previous_ms_ = now;
    previous_active_ = active;
}

void KeepAwakeLoop::release() {
    if (auto r = d_.inhibitor->release(); r) {
        log::info("record", "released the system-awake request (nothing is recording)");
    } else {
        log::info("record", "released the system-awake request (the clear call reported a failure)");
    }
    // Cleared even when the call failed, so release is not tried again and a later recording asks
    // for a new hold.
    held_ = false;
    failure_logged_ = false;
}

void KeepAwakeLoop::finish() {
    if (held_) release();
    d_.holding->store(false);
}

void start_keep_awake_thread() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto parker = std::make_shared<Parker>();
        // Set first, so that the exit hook can wake a thread that has only just started.
        keep_awake_handle.set(parker);
        try {
            std::thread([parker] {
                ::pthread_setname_np(::pthread_self(), "keep-awake");
                auto inhibitor = platform::make_logind_inhibitor();
                KeepAwakeLoop loop({inhibitor.get(), is_recording_active});
                while (!keep_awake_shutdown.load()) {
                    loop.check();
                    parker->park_for(kKeepAwakeCheckEvery);
                }
                loop.finish();
            }).detach();
        } catch (const std::system_error& e) {
            log::info("record", "could not start the keep-awake thread: {}", e.what());
        }
    });
}

void set_keep_awake(bool enabled) {
    const bool old = keep_awake_setting.exchange(enabled);
    if (old != enabled) log::info("record", "keep-awake setting -> {}", enabled ? "on" : "off");
    keep_awake_handle.unpark();
}

}  // namespace vx::recording
