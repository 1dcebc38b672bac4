// A loopback TLS gateway whose answers a test scripts one request at a time, and the camera
// gateway access wired to it with a scripted token source and a sleep that records and returns.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cameras/gateway_access.hpp"
#include "net/gateway_client.hpp"
#include "support/loopback_server.hpp"
#include "support/net_test_support.hpp"
#include "support/test_pki.hpp"

namespace vx::test {

struct ScriptedAnswer {
    int status = 200;
    std::string body;
    std::string raw;  // when set, written as it is instead of a response
};

class CameraGatewayStandIn {
public:
    CameraGatewayStandIn()
        : server_([this](const RecordedRequest&, Exchange& ex) { answer(ex); },
                  TlsIdentity{pki_.leaf_pem, pki_.leaf_key_pem}) {}

    // Answers in order; the last one repeats.
    void script(std::vector<ScriptedAnswer> answers) {
        std::lock_guard lock(mutex_);
        answers_.assign(answers.begin(), answers.end());
    }
    // Tokens handed out by successive asks; after the list, the last one again.
    void tokens(std::vector<std::optional<std::string>> t) {
        std::lock_guard lock(mutex_);
        tokens_.assign(t.begin(), t.end());
        asks_ = 0;
    }
    int asks() const {
        std::lock_guard lock(mutex_);
        return asks_;
    }
    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    std::string base_url() const { return server_.url("/v1"); }

    cameras::CameraGateway gateway() {
        return {[this]() -> std::optional<std::string> {
                    std::lock_guard lock(mutex_);
                    ++asks_;
                    if (tokens_.empty()) return std::nullopt;
                    auto t = tokens_.front();
                    if (tokens_.size() > 1) tokens_.pop_front();
                    return t;
                },
                [this](std::chrono::nanoseconds t) {
                    std::array<std::string_view, 1> roots{pki_.root_pem};
                    return net::build_gateway_client_trusting(t, roots);
                },
                [this] { return base_url(); },
                [this](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
                    {
                        std::lock_guard lock(mutex_);
                        sleeps_.push_back(d);
                    }
                    co_return;
                }};
    }

private:
    void answer(Exchange& ex) {
        ScriptedAnswer a;
        {
            std::lock_guard lock(mutex_);
            if (!answers_.empty()) {
                a = answers_.front();
                if (answers_.size() > 1) answers_.pop_front();
            }
        }
        if (!a.raw.empty()) {
            ex.write(a.raw);
            ex.close_after();
            return;
        }
        // Every exchange on a connection of its own: a closed connection is then a failure the
        // client reports, not one it retries on a fresh connection by itself.
        ex.close_after();
        if (a.status == 0) return;
        ex.respond(a.status, a.body, {{"Content-Type", "application/json"}, {"Connection", "close"}});
    }

    NoProxyEnvironment no_proxy_;
    TestPki pki_ = make_test_pki("Vantorix Camera Test Root");
    mutable std::mutex mutex_;
    std::deque<ScriptedAnswer> answers_{{200, R"({"cameras":[]})", ""}};
    std::deque<std::optional<std::string>> tokens_{std::optional<std::string>("tok-1")};
    std::vector<std::chrono::milliseconds> sleeps_;
    int asks_ = 0;
    LoopbackServer server_;
};

}  // namespace vx::test
