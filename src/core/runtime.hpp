// The shared asynchronous runtime: one io_context run by a few worker threads for every feed,
// poller and asynchronous command, and one blocking pool for file-heavy command bodies.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <thread>
#include <vector>

namespace vx {

namespace asio = boost::asio;

class Runtime {
public:
    Runtime(unsigned workers, unsigned blocking_threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::thread_pool& blocking() { return blocking_; }

    // Starts the worker threads (idempotent). The io_context is kept alive by a work guard.
    void start();
    // Stops the workers and joins them (used by tests; the product ends with the process).
    void stop();

    // Runs f() on the blocking pool and resumes the caller with its result. An exception thrown
    // by f propagates to the awaiting coroutine.
    template <class F>
    auto run_blocking(F f) -> asio::awaitable<decltype(f())> {
        using R = decltype(f());
        // Named, not a temporary in the co_await expression: g++ 12 moves the captures of such a
        // temporary from the wrong address (a double free).
        auto job = [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); };
        co_return co_await asio::co_spawn(blocking_, std::move(job), asio::use_awaitable);
    }

private:
    asio::io_context io_;
    asio::thread_pool blocking_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::vector<std::thread> workers_;
    unsigned worker_count_;
};

// The process-wide runtime (three workers, four blocking threads), created on first use.
Runtime& runtime();

}  // namespace vx
