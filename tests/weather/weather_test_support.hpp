// What the weather tests share: running a coroutine to its end, a canned HTTP answer, JSON from
// a reply's text, and one loopback stand-in per suite of tests against it.
#pragma once
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "net/http_client.hpp"
#include "support/fakeworld_process.hpp"

namespace vx::weather::test_support {

template <class T>
T run(boost::asio::awaitable<T> aw) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, boost::asio::detached);
    io.run();
    return std::move(*out);
}

inline net::HttpResult answer(int status, std::string body) {
    net::HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

inline boost::json::value parse(std::string_view text) { return *json::parse(text); }

// One stand-in process for all the tests of a suite, started with `Suite::world_args()`. Each
// test is skipped where the stand-in was not built (it serves no `Suite::kProbe`) and starts
// after the control paths `Suite::resets()` put the stand-in's feeds back to their defaults.
template <class Suite>
class StandInSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world_ = new vx::test::FakeworldProcess(Suite::world_args()); }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override {
        if (!world_->has(Suite::kProbe)) GTEST_SKIP() << "fakeworld not built";
        for (const std::string& path : Suite::resets()) world_->control(path);
    }

    static inline vx::test::FakeworldProcess* world_ = nullptr;
};

}  // namespace vx::weather::test_support
