// A sleeper for a poll loop's waits, so that a test can move time without a real timer, and the
// wake that cuts a wait short.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>

namespace vx::net {

namespace asio = boost::asio;

class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual asio::awaitable<void> sleep(std::chrono::milliseconds d) = 0;
};

// Waits on a steady timer of the awaiting coroutine's executor; no worker thread is held.
class TimerSleeper final : public Sleeper {
public:
    asio::awaitable<void> sleep(std::chrono::milliseconds d) override;
};

// Cuts a poll loop's wait short from any thread (a domain was switched on, so the user should not
// wait out the idle interval). A notify() that comes while the loop is busy ends its next wait at
// once, so none is lost. The loop must run on one strand: the cut is posted to it.
class PollWake {
public:
    void notify();
    // The sleeper's wait of `d`, or less when notify() comes before or during it.
    asio::awaitable<void> sleep(Sleeper& sleeper, std::chrono::milliseconds d);

private:
    asio::awaitable<void> signalled(std::shared_ptr<asio::steady_timer> signal);

    std::mutex mutex_;
    bool pending_ = false;
    std::weak_ptr<asio::steady_timer> waiting_;  // the running wait's signal, on the loop's strand
};

}  // namespace vx::net
