/*
 * Sizes the web view's script heap, fixes malloc's mapping threshold, builds the configuration on
 * a thread with a large stack, and at exit waits briefly for the keep-awake thread. The heap and
 * malloc steps change the whole process, through its environment and mallopt. The configuration
 * travels from its builder thread through locals of the blocked caller, which reads them after the
 * join. The exit hook reaches the keep-awake thread through two atomics and a handle.
 */
#include "app/startup_steps.hpp"

#include <malloc.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "base/log.hpp"
#include "platform/memory.hpp"

namespace vx::app {

std::string web_view_arguments(std::uint64_t ceiling_mib) {
    return fmt::format("--js-flags=--max-old-space-size={}", ceiling_mib);
}

void set_web_view_arguments(std::uint64_t ceiling_mib) {
    ::setenv(kWebViewArgumentsVariable, web_view_arguments(ceiling_mib).c_str(), 1);
}

// The 50% is fixed wording, not worked out from the two arguments, so it has to be kept in step
// with heap_ceiling_mib by hand.
std::string heap_ceiling_text(std::uint64_t ceiling_mib, std::uint64_t ram_mib) {
    return fmt::format("JS heap ceiling {} MB (~50% of {} MB RAM)", ceiling_mib, ram_mib);
}

std::uint64_t prepare_web_view_heap(const MemoryQuery& query) {
    const std::uint64_t ceiling = platform::heap_ceiling_mib(query());
    set_web_view_arguments(ceiling);
    log::line("webview", heap_ceiling_text(ceiling, platform::physical_memory_mib(query())));
    return ceiling;
}

std::uint64_t prepare_web_view_heap() { return prepare_web_view_heap(platform::total_physical_memory); }

void settle_backend_heap() {
    // Left to itself, malloc raises its mapping threshold to the largest block freed (up to
    // 32 MB), and from then on serves the live layers' large per-tick buffers (the ships
    // emitter's lists over 300,000 rows, frame texts) from its arenas, which keep the pages after
    // the free. A fixed threshold maps every block of 1 MB or more and unmaps it when freed.
    ::mallopt(M_MMAP_THRESHOLD, kBackendMmapThreshold);
}

namespace {
// arg points at the caller's std::function, which stays alive because the caller blocks in
// pthread_join. An exception leaving this function would end the process, so a body has to catch
// its own.
void* thread_entry(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
}

std::string thread_start_error(int code) {
    return fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(code));
}
}  // namespace

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
    pthread_attr_t attr;
    if (int rc = ::pthread_attr_init(&attr); rc != 0) return err(thread_start_error(rc));
    int rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    if (rc == 0) {
        rc = ::pthread_create(&thread, &attr, thread_entry,
                              const_cast<void*>(static_cast<const void*>(&body)));
    }
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return err(thread_start_error(rc));
    ::pthread_setname_np(thread, "vx-config");
    ::pthread_join(thread, nullptr);
    return ok();
}

Result<shell::AppConfig> build_configuration_on_thread(const std::function<shell::AppConfig()>& build,
                                                       std::size_t stack_bytes) {
    std::optional<shell::AppConfig> config;
    std::string failure;
    auto started = run_on_thread_with_stack(stack_bytes, [&] {
        try {
            config = build();
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown error";
        }
    });
    if (!started) return std::move(started).take_error();
    // Success is judged by the optional and not by the failure text, because an exception's what()
    // may be empty.
    if (!config) {
        return err(fmt::format("the generated configuration failed during its creation: {}", failure));
    }
    return std::move(*config);
}

int fail_start(std::string_view message) {
    log::raw(message);
    return kStartFailureExitCode;
}

void on_exit_requested(const KeepAwakeRelease& r) {
    // Set before the wake-up, so that the woken thread already finds the flag true.
    r.shutdown.exchange(true, std::memory_order_seq_cst);
    if (!r.handle.unpark()) return;
    // If the holder never lets go and time moves only by the sleeps, this makes 250 / 5 = 50
    // sleeps and returns. With a fake clock the sleeper must advance it, or the deadline is not
    // reached.
    const auto deadline = r.clock.steady() + kExitWaitBound;
    while (r.holding.load()) {
        if (r.clock.steady() >= deadline) return;
        r.sleep(kExitWaitStep);
    }
}

void on_exit_requested() {
    on_exit_requested({recording::keep_awake_shutdown, recording::keep_awake_holding,
                       recording::keep_awake_handle, system_clock(),
                       [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }});
}

}  // namespace vx::app
