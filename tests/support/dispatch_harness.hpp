// A dispatcher with its runtime, state and scripted application handle, and a call helper that
// waits for the one reply.
#pragma once
#include <boost/json/value.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "core/commands.hpp"
#include "support/scripted_app.hpp"

namespace vx::testing {

struct DispatchHarness {
    explicit DispatchHarness(core::CommandRegistry reg, bool start_runtime = true)
        : dispatcher(std::move(reg)) {
        if (start_runtime) runtime.start();
    }
    ~DispatchHarness() { runtime.stop(); }

    core::CommandContext context() { return {state, app, runtime}; }

    // Delivers one call; the future holds its reply. handled is what the dispatcher returned.
    struct Pending {
        bool handled = false;
        std::shared_ptr<std::promise<shell::Reply>> promise;
        std::shared_future<shell::Reply> reply;
        std::shared_ptr<int> replies = std::make_shared<int>(0);

        bool replied() const { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
        // Waits for the reply; none after a long grace means the dispatcher lost the call.
        std::optional<shell::Reply> wait() const {
            if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
            return reply.get();
        }
    };

    Pending deliver(std::string name, shell::Payload payload) {
        Pending p;
        p.promise = std::make_shared<std::promise<shell::Reply>>();
        p.reply = p.promise->get_future().share();
        auto promise = p.promise;
        auto count = p.replies;
        shell::CallRecord call{std::move(name), std::move(payload),
                               [promise, count](shell::Reply r) {
                                   if ((*count)++ == 0) promise->set_value(std::move(r));
                               },
                               "main"};
        p.handled = dispatcher.dispatch(std::move(call), context());
        return p;
    }

    // The reply of a handled call ("<no reply>" / "<not handled>" otherwise), as the page sees
    // it: ok replies as their JSON text, failures as their sentence.
    struct Outcome {
        bool ok = false;
        std::string text;
    };
    Outcome call(std::string name, shell::Payload payload) {
        auto p = deliver(std::move(name), std::move(payload));
        if (!p.handled) return {false, "<not handled>"};
        auto r = p.wait();
        if (!r) return {false, "<no reply>"};
        return {r->ok, r->text};
    }
    Outcome call_json(std::string name, std::string_view payload_json) {
        return call(std::move(name), shell::Payload{boost::json::parse(payload_json)});
    }

    Runtime runtime{1, 1};
    core::AppState state;
    ScriptedApp app;
    core::Dispatcher dispatcher;
};

}  // namespace vx::testing
