/*
 * Runs commands by name and makes sure each spawned task answers at most once. The dispatcher
 * files the registry's entries by name length at construction; a call then looks only through
 * names as long as its own and invokes the match. Async and blocking entries come back here
 * through spawn, which wraps the responder and starts the coroutine on the runtime.
 */
#include "core/commands.hpp"

#include <boost/asio.hpp>

#include <fmt/format.h>

namespace vx::core {

void CommandRegistry::spawn(CommandContext& ctx, shell::CallRecord call,
                            std::function<asio::awaitable<void>(CommandContext, shell::CallRecord)> task) {
    // The responder is made one-shot here, so that a task that fails after it replied cannot
    // reply twice.
    auto replied = std::make_shared<std::atomic<bool>>(false);
    shell::Responder inner = std::move(call.respond);
    shell::Responder once = [replied, inner](shell::Reply r) {
        if (!replied->exchange(true)) inner(std::move(r));
    };
    call.respond = once;
    // The task's coroutine reads captures such as the body and keys from the closure, not from its
    // own frame, so the closure must live until the coroutine ends.
    auto holder = std::make_shared<decltype(task)>(std::move(task));
    asio::co_spawn(
        ctx.runtime.executor(),
        [holder, ctx, call = std::move(call)]() mutable -> asio::awaitable<void> {
            co_await (*holder)(ctx, std::move(call));
        },
        [once](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                once(shell::Reply::failure(fmt::format("command task failed: {}", ex.what())));
            } catch (...) {
                once(shell::Reply::failure("command task failed"));
            }
        });
}

Dispatcher::Dispatcher(CommandRegistry registry) : registry_(std::move(registry)) {
    for (const auto& e : registry_.entries()) {
        // Names of 32 characters or more get no bucket, and dispatch returns false for them.
        if (e.name.size() < by_length_.size()) by_length_[e.name.size()].push_back(&e);
    }
}

bool Dispatcher::dispatch(shell::CallRecord call, CommandContext ctx) const {
    const std::string& name = call.name;
    if (name.size() >= by_length_.size()) return false;
    for (const CommandEntry* e : by_length_[name.size()]) {
        if (e->name == name) {
            try {
                e->invoke(ctx, call);
            } catch (const std::exception& ex) {
                if (call.respond) call.respond(shell::Reply::failure(fmt::format("command failed: {}", ex.what())));
            }
            return true;
        }
    }
    return false;
}

}  // namespace vx::core
