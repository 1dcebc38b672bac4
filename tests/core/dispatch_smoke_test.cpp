/*
 * Sends one command of each registration style through a Dispatcher and compares the exact reply
 * text. The test fills a registry, starts a runtime for the async and blocking bodies, and moves
 * the registry into the dispatcher. call() then turns the reply callback into a blocking wait.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>

#include "core/commands.hpp"
#include "support/null_app.hpp"

namespace vx::core {
namespace {

using test::NullApp;


// The callback refers to a promise on this stack frame, so the function returns only once the
// reply is in or dispatch has refused the name.
shell::Reply call(const Dispatcher& d, CommandContext ctx, std::string name, bj::value payload) {
    std::promise<shell::Reply> p;
    auto f = p.get_future();
    bool handled = d.dispatch({name, payload, [&p](shell::Reply r) { p.set_value(std::move(r)); }, "main"}, ctx);
    // Nobody replies to a refused name, so waiting on the future would never end.
    if (!handled) return shell::Reply::failure("Command " + name + " not found");
    return f.get();
}

TEST(DispatchSmoke, SyncAsyncAndBlockingBodiesReply) {
    CommandRegistry reg;
    reg.sync<Text, Opt<Int>>("echo_sync", 1, {"a", "b"},
                             [](CommandContext&, std::string a, std::optional<std::int64_t> b) -> Result<bj::value> {
                                 return bj::value{{"a", a}, {"b", b ? bj::value(*b) : bj::value(nullptr)}};
                             });
    reg.async<Number>("echo_async", 1, {"x"}, [](CommandContext&, double x) -> asio::awaitable<Result<double>> {
        co_return x * 2;
    });
    reg.blocking<>("blocking_void", 1, {}, [](CommandContext&) -> Result<void> { return ok(); });
    reg.unavailable<Text>("not_built", 6, RunMode::async, {"k"});
    Runtime rt(1, 1);
    rt.start();
    AppState state;
    NullApp app;
    Dispatcher d(std::move(reg));
    CommandContext ctx{state, app, rt};

    auto r = call(d, ctx, "echo_sync", bj::parse(R"({"a":"x","b":null})"));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, R"({"a":"x","b":null})");
    r = call(d, ctx, "echo_sync", bj::parse(R"({"b":1})"));
    EXPECT_EQ(r.text, "invalid args `a` for command `echo_sync`: command echo_sync missing required key a");
    r = call(d, ctx, "echo_async", bj::parse(R"({"x":2})"));
    // The body returns the double 2 * 2, which stays recognisable as a float: 4.0, not 4.
    EXPECT_EQ(r.text, "4.0");
    r = call(d, ctx, "blocking_void", bj::array{});
    EXPECT_EQ(r.text, "null");
    // Arguments are decoded before availability is reported.
    r = call(d, ctx, "not_built", bj::parse(R"({"k":1})"));
    EXPECT_EQ(r.text, "invalid args `k` for command `not_built`: invalid type: integer `1`, expected a string");
    r = call(d, ctx, "not_built", bj::parse(R"({"k":"v"})"));
    EXPECT_EQ(r.text, "not_built is not available in this build");
    EXPECT_EQ(call(d, ctx, "Echo_sync", {}).text, "Command Echo_sync not found");
    rt.stop();
}

}  // namespace
}  // namespace vx::core
