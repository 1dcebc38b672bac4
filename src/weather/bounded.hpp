// Runs count jobs with at most `limit` in flight and collects their results in completion order.
// The workers share one strand, so the list and the counters need no lock.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

namespace vx::weather {

namespace asio = boost::asio;

// job(i) -> asio::awaitable<R>; it must not throw (an exception ends that job without a result).
template <class R, class F>
asio::awaitable<std::vector<R>> run_bounded(std::size_t count, std::size_t limit, F job) {
    if (count == 0) co_return std::vector<R>{};
    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    struct State {
        explicit State(decltype(strand) s) : done(s) {}
        std::size_t next = 0;
        std::size_t workers = 0;
        std::vector<R> out;
        asio::steady_timer done;
    };
    auto st = std::make_shared<State>(strand);
    st->out.reserve(count);
    auto shared_job = std::make_shared<F>(std::move(job));
    auto worker = [st, shared_job, count]() -> asio::awaitable<void> {
        while (st->next < count) {
            const std::size_t i = st->next++;
            try {
                auto one = (*shared_job)(i);
                st->out.push_back(co_await std::move(one));
            } catch (const std::exception&) {
            }
        }
        if (--st->workers == 0) st->done.cancel();
    };
    auto run = [st, worker, count, limit]() -> asio::awaitable<std::vector<R>> {
        st->done.expires_at(asio::steady_timer::time_point::max());
        st->workers = std::min(count, std::max<std::size_t>(1, limit));
        const std::size_t n = st->workers;
        for (std::size_t w = 0; w < n; ++w) asio::co_spawn(st->done.get_executor(), worker(), asio::detached);
        boost::system::error_code ec;
        while (st->workers > 0) co_await st->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return std::move(st->out);
    };
    co_return co_await asio::co_spawn(strand, run(), asio::use_awaitable);
}

}  // namespace vx::weather
