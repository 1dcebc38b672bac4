// What the online services' tests share: an application handle that keeps every emitted event,
// and a switchable HTTP(S) stand-in on loopback.
#pragma once
#include <boost/json.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_server.hpp"
#include "support/null_app.hpp"

namespace vx::test {

struct CapturingApp : NullApp {
    Result<void> emit(std::string_view event, const boost::json::value& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), payload);
        return ok();
    }
    std::vector<std::pair<std::string, boost::json::value>> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
    // The states carried by the connectivity events taken so far.
    std::vector<std::string> states() {
        std::vector<std::string> out;
        for (auto& [name, payload] : taken()) {
            if (name == "connectivity-status") out.emplace_back(payload.at("state").as_string());
        }
        return out;
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, boost::json::value>> events;
};

// Answers a request with (status, body); status 0 drops the connection without an answer.
struct Answer {
    int status = 200;
    std::string body;
};

inline void give(Exchange& ex, const Answer& a) {
    if (a.status == 0) {
        ex.close_after();
        return;
    }
    ex.respond(a.status, a.body, {{"Content-Type", "application/json"}});
}

}  // namespace vx::test
