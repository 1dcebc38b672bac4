/*
 * Lets a poll loop wait for a time that another thread can cut short. sleep() races the sleeper
 * against a signal timer, while notify() sets a flag and has that timer cancelled. The flag serves
 * a notify() that finds no wait running. mutex_ guards the flag and the weak timer pointer and is
 * released before each co_await on a wait.
 */
#include "net/poll_wait.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace vx::net {

asio::awaitable<void> TimerSleeper::sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void PollWake::notify() {
    std::lock_guard lock(mutex_);
    pending_ = true;
    if (auto signal = waiting_.lock()) {
        // A timer is not thread-safe, so the cancel runs on its own executor. The weak pointer
        // makes a late cancel do nothing once the wait's timer is gone.
        asio::post(signal->get_executor(), [weak = waiting_] {
            if (auto s = weak.lock()) s->cancel();
        });
    }
}

asio::awaitable<void> PollWake::signalled(std::shared_ptr<asio::steady_timer> signal) {
    // Checked on the strand right before the wait begins: a cut posted earlier found no wait to end.
    {
        std::lock_guard lock(mutex_);
        if (pending_) co_return;
    }
    // A cancel arrives as an error. Thrown, it would count as a failed branch, and || would go on
    // waiting for the sleeper.
    boost::system::error_code ec;
    co_await signal->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> PollWake::sleep(Sleeper& sleeper, std::chrono::milliseconds d) {
    using namespace asio::experimental::awaitable_operators;
    auto signal = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                       asio::steady_timer::time_point::max());
    bool woken = false;
    {
        std::lock_guard lock(mutex_);
        woken = std::exchange(pending_, false);
        if (!woken) waiting_ = signal;
    }
    if (!woken) {
        // Whichever ends first cancels the other.
        co_await (sleeper.sleep(d) || signalled(signal));
        std::lock_guard lock(mutex_);
        waiting_.reset();
        pending_ = false;
    }
}

}  // namespace vx::net
