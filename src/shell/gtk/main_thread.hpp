// Running work on the GTK main thread from any thread.
#pragma once
#include <functional>
#include <future>
#include <type_traits>

namespace vx::shell::gtk {

// Records the calling thread as the one that runs the GTK main loop.
void mark_main_thread();
bool on_main_thread();

// Queues fn on the main loop at default priority (ahead of redraws), even from the main thread.
void post_to_main(std::function<void()> fn);

// Runs f on the main thread and returns its result: at once when called there, otherwise queued
// and waited for. The main thread never waits on another thread, so this cannot deadlock.
template <class F>
auto call_on_main(F f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (on_main_thread()) return f();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto result = task->get_future();
    post_to_main([task] { (*task)(); });
    return result.get();
}

}  // namespace vx::shell::gtk
