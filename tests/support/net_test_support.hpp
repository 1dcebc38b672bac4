// Helpers shared by the tests of network clients.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"

#include "support/log_capture.hpp"

namespace vx::test {

// Runs one coroutine to completion on a private io_context and returns its value.
template <class T>
T run_awaitable(boost::asio::awaitable<T> aw) {
    boost::asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failure;
    // Result<T> has no empty state, so the value is kept by a wrapper rather than the handler.
    auto wrapper = [](boost::asio::awaitable<T> inner, std::optional<T>& slot) -> boost::asio::awaitable<void> {
        slot.emplace(co_await std::move(inner));
    };
    boost::asio::co_spawn(io, wrapper(std::move(aw), out), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

// Sets (or, with nullopt, removes) an environment variable for the guard's lifetime.
class EnvVar {
public:
    EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~EnvVar() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Clears every proxy variable so that loopback tests go direct whatever the machine sets.
class NoProxyEnvironment {
public:
    NoProxyEnvironment() {
        for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                              "no_proxy", "NO_PROXY"}) {
            vars_.emplace_back(std::make_unique<EnvVar>(n, std::nullopt));
        }
    }

private:
    std::vector<std::unique_ptr<EnvVar>> vars_;
};


}  // namespace vx::test
