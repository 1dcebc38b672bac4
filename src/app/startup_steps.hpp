// The steps of start-up and shutdown that stand alone: the web view's script-heap ceiling, the
// configuration thread, the fatal exits and the exit hook. Each takes its outside world (memory
// query, clock, sleeper, thread stack) as a parameter so that tests can drive it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "recording/keep_awake.hpp"
#include "shell/app_config.hpp"

namespace vx::app {

// The web view reads its extra browser arguments from this variable. WebKitGTK ignores it (it has
// no script-heap flag); it is still set so the process environment is the same on every platform.
inline constexpr const char* kWebViewArgumentsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr std::size_t kConfigThreadStackBytes = 8 * 1024 * 1024;
inline constexpr int kStartFailureExitCode = 101;
inline constexpr std::chrono::milliseconds kExitWaitBound{250};
inline constexpr std::chrono::milliseconds kExitWaitStep{5};

// "--js-flags=--max-old-space-size=<ceiling>"
std::string web_view_arguments(std::uint64_t ceiling_mib);
// Replaces any earlier value of the variable.
void set_web_view_arguments(std::uint64_t ceiling_mib);
// "JS heap ceiling <ceiling> MB (~50% of <ram> MB RAM)", logged under [webview].
std::string heap_ceiling_text(std::uint64_t ceiling_mib, std::uint64_t ram_mib);

using MemoryQuery = std::function<std::optional<std::uint64_t>()>;
// Computes the ceiling from a first memory query, sets the variable, then logs the ceiling with
// the figure of a second query. Returns the ceiling.
std::uint64_t prepare_web_view_heap(const MemoryQuery& query);
std::uint64_t prepare_web_view_heap();

// Blocks of this size or more get a mapping of their own, returned to the system when freed.
inline constexpr int kBackendMmapThreshold = 1 << 20;
// Sets malloc's fixed mapping threshold; called before any other thread exists.
void settle_backend_heap();

// Runs body on a new thread with the given stack size and waits for it to end. Fails with
// "unable to create thread with 8MiB stack: <system error>" when the thread cannot be started.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

// Builds the configuration on its own thread with an 8 MiB stack (the build is one very large
// routine). Fails when the thread cannot start or the build throws.
Result<shell::AppConfig> build_configuration_on_thread(
    const std::function<shell::AppConfig()>& build, std::size_t stack_bytes = kConfigThreadStackBytes);

// Writes the fatal line and returns the exit code of a failed start.
int fail_start(std::string_view message);

// What the exit hook works on; the product uses the process-wide keep-awake values, the system
// clock and a real sleep.
struct KeepAwakeRelease {
    std::atomic<bool>& shutdown;
    std::atomic<bool>& holding;
    const recording::KeepAwakeHandle& handle;
    const Clock& clock;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Tells the keep-awake thread to stop, wakes it, and waits (re-checking every 5 ms, at most
// 250 ms on the monotonic clock) until it has released the system-awake request.
void on_exit_requested(const KeepAwakeRelease& release);
void on_exit_requested();

}  // namespace vx::app
