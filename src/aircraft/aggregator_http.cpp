#include "aircraft/aggregator_http.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "net/http_client.hpp"

namespace vx::aircraft {

asio::awaitable<void> TimerSleeper::sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::string status_line(int status) {
    const std::string_view phrase = net::reason_phrase(status);
    if (phrase.empty()) return fmt::format("{}", status);
    return fmt::format("{} {}", status, phrase);
}

}  // namespace vx::aircraft
