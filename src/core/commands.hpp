// The command interface: argument kinds, the registry through which every domain declares its
// commands, and the dispatcher that matches a call to a command, decodes its arguments, runs it
// (on the calling thread, as a task on the runtime, or on the blocking pool) and replies once.
//
// A domain declares a command with its argument kinds and keys and a body:
//
//   reg.sync<Text, Bool>("set_domain_enabled", 1, {"domain", "enabled"},
//       [](CommandContext& c, std::string domain, bool on) -> Result<void> { ... });
//
// Bodies return Result<T> (T anything boost::json::value_from takes; Result<void> replies null).
// Async bodies return asio::awaitable<Result<T>>; blocking bodies are plain functions that run on
// the blocking pool.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/app_state.hpp"
#include "core/runtime.hpp"
#include "base/decode.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/call_args.hpp"
#include "shell/shell.hpp"

namespace vx::core {

namespace bj = boost::json;

// What every body is given besides its decoded arguments.
struct CommandContext {
    AppState& state;
    shell::AppHandle& app;
    Runtime& runtime;
};

enum class RunMode { sync, async, blocking };

// ---- argument kinds and protocol (shell/call_args.hpp) ----------------------------------------

using shell::Any;
using shell::Bool;
using shell::Int;
using shell::is_optional_kind;
using shell::Number;
using shell::Opt;
using shell::Record;
using shell::Size;
using shell::Text;
using shell::TextList;
using shell::UInt;
using shell::UInt32;

using shell::args_error;
using shell::bytes_payload_cause;
using shell::find_arg;
using shell::missing_key_cause;
using shell::take_arg;

// ---- replies ----------------------------------------------------------------------------------

// A reply that is JSON text already (a large value written without a value tree): passed on as
// it is. The body vouches that it is one JSON value.
struct JsonText {
    std::string text;
};

template <class T>
std::string result_text(const T& value) {
    if constexpr (std::is_same_v<T, bj::value>) {
        return json::to_text(value);
    } else {
        return json::to_text(bj::value_from(value));
    }
}

template <class T>
shell::Reply make_reply(Result<T>&& r) {
    if (!r) return shell::Reply::failure(r.error());
    if constexpr (std::is_void_v<T>) {
        return shell::Reply::success("null");
    } else if constexpr (std::is_same_v<T, JsonText>) {
        return shell::Reply::success(std::move(r->text));
    } else {
        return shell::Reply::success(result_text(*r));
    }
}
inline shell::Reply make_reply(Result<void>&& r) {
    if (!r) return shell::Reply::failure(r.error());
    return shell::Reply::success("null");
}

// ---- registry ---------------------------------------------------------------------------------

struct CommandEntry {
    std::string name;
    int subsystem = 0;
    RunMode mode = RunMode::sync;
    std::vector<std::string> keys;      // payload argument keys in decoding order
    std::vector<std::string> kinds;     // their kinds, for the table test and docs
    bool available = true;              // false: the owning subsystem is not built yet
    std::function<void(CommandContext&, shell::CallRecord&)> invoke;
};

template <class K> constexpr std::string_view kind_name();
template <> constexpr std::string_view kind_name<Text>() { return "text"; }
template <> constexpr std::string_view kind_name<Bool>() { return "boolean"; }
template <> constexpr std::string_view kind_name<Number>() { return "number"; }
template <> constexpr std::string_view kind_name<Int>() { return "integer"; }
template <> constexpr std::string_view kind_name<UInt>() { return "unsigned"; }
template <> constexpr std::string_view kind_name<UInt32>() { return "unsigned32"; }
template <> constexpr std::string_view kind_name<Size>() { return "size"; }
template <> constexpr std::string_view kind_name<TextList>() { return "text list"; }
template <> constexpr std::string_view kind_name<Any>() { return "any"; }

template <class K>
std::string kind_label() {
    if constexpr (is_optional_kind<K>::value) {
        return kind_label<typename K::inner>() + "?";
    } else if constexpr (requires { typename K::record; }) {
        if constexpr (requires { K::record::record_name; }) {
            return std::string(K::record::record_name);
        } else {
            return "record";
        }
    } else {
        return std::string(kind_name<K>());
    }
}

class CommandRegistry {
public:
    template <class... K>
    using Keys = std::array<std::string_view, sizeof...(K)>;

    template <class... K, class F>
    void sync(std::string_view name, int subsystem, Keys<K...> keys, F body) {
        add<K...>(name, subsystem, RunMode::sync, keys,
                  [body = std::move(body)](CommandContext& ctx, shell::CallRecord& call,
                                           std::string_view cmd, Keys<K...> ks) {
                      auto args = decode_all<K...>(call.payload, cmd, ks);
                      if (!args) return call.respond(shell::Reply::failure(args.error()));
                      call.respond(make_reply(std::apply(
                          [&](auto&&... a) { return body(ctx, std::move(a)...); }, std::move(*args))));
                  });
    }

    template <class... K, class F>
    void async(std::string_view name, int subsystem, Keys<K...> keys, F body) {
        add<K...>(name, subsystem, RunMode::async, keys,
                  [body = std::move(body)](CommandContext& ctx, shell::CallRecord& call,
                                           std::string_view cmd, Keys<K...> ks) {
                      spawn(ctx, std::move(call),
                            [body, ks, cmd = std::string(cmd)](CommandContext ctx,
                                                               shell::CallRecord call)
                                -> asio::awaitable<void> {
                                auto args = decode_all<K...>(call.payload, cmd, ks);
                                if (!args) {
                                    call.respond(shell::Reply::failure(args.error()));
                                    co_return;
                                }
                                auto r = co_await std::apply(
                                    [&](auto&&... a) { return body(ctx, std::move(a)...); },
                                    std::move(*args));
                                call.respond(make_reply(std::move(r)));
                            });
                  });
    }

    template <class... K, class F>
    void blocking(std::string_view name, int subsystem, Keys<K...> keys, F body) {
        add<K...>(name, subsystem, RunMode::blocking, keys,
                  [body = std::move(body)](CommandContext& ctx, shell::CallRecord& call,
                                           std::string_view cmd, Keys<K...> ks) {
                      spawn(ctx, std::move(call),
                            [body, ks, cmd = std::string(cmd)](CommandContext ctx,
                                                               shell::CallRecord call)
                                -> asio::awaitable<void> {
                                auto args = decode_all<K...>(call.payload, cmd, ks);
                                if (!args) {
                                    call.respond(shell::Reply::failure(args.error()));
                                    co_return;
                                }
                                // A named job: see Runtime::run_blocking.
                                auto job = [&ctx, &body, a = std::move(*args)]() mutable {
                                    return make_reply(std::apply(
                                        [&](auto&&... x) { return body(ctx, std::move(x)...); },
                                        std::move(a)));
                                };
                                auto reply = co_await ctx.runtime.run_blocking(std::move(job));
                                call.respond(std::move(reply));
                            });
                  });
    }

    // A command whose owning subsystem is not built yet: its arguments are decoded exactly as
    // the table says, then it answers "<name> is not available in this build".
    template <class... K>
    void unavailable(std::string_view name, int subsystem, RunMode mode, Keys<K...> keys);

    const std::vector<CommandEntry>& entries() const { return entries_; }

private:
    template <class... K>
    static Result<std::tuple<typename K::type...>> decode_all(const shell::Payload& payload,
                                                              std::string_view cmd, Keys<K...> keys) {
        std::tuple<std::optional<typename K::type>...> slots;
        std::optional<std::string> failure;
        std::size_t i = 0;
        auto one = [&](auto& slot, auto kind_tag) {
            using KK = typename decltype(kind_tag)::type;
            if (failure) return;
            auto r = take_arg<KK>(payload, cmd, keys[i++]);
            if (!r) {
                failure = r.error();
                return;
            }
            slot = std::move(*r);
        };
        std::apply([&](auto&... s) { (one(s, std::type_identity<K>{}), ...); }, slots);
        if (failure) return err(std::move(*failure));
        return std::apply([](auto&... s) { return std::tuple<typename K::type...>(std::move(*s)...); },
                          slots);
    }

    static void spawn(CommandContext& ctx, shell::CallRecord call,
                      std::function<asio::awaitable<void>(CommandContext, shell::CallRecord)> task);

    template <class... K, class Invoke>
    void add(std::string_view name, int subsystem, RunMode mode, Keys<K...> keys, Invoke invoke) {
        CommandEntry e;
        e.name = std::string(name);
        e.subsystem = subsystem;
        e.mode = mode;
        for (auto k : keys) e.keys.emplace_back(k);
        (e.kinds.push_back(kind_label<K>()), ...);
        e.invoke = [invoke = std::move(invoke), keys, n = std::string(name)](
                       CommandContext& ctx, shell::CallRecord& call) { invoke(ctx, call, n, keys); };
        entries_.push_back(std::move(e));
    }

    std::vector<CommandEntry> entries_;
};

// Matches calls against the fixed command table. Keeps no state between calls.
class Dispatcher {
public:
    explicit Dispatcher(CommandRegistry registry);

    // Handled: decoded, run and answered (also when the arguments were rejected). Not handled
    // (unknown name): nothing is replied; the shell answers "Command {} not found".
    bool dispatch(shell::CallRecord call, CommandContext ctx) const;

    const std::vector<CommandEntry>& entries() const { return registry_.entries(); }

private:
    CommandRegistry registry_;
    std::array<std::vector<const CommandEntry*>, 32> by_length_{};
};

template <class... K>
void CommandRegistry::unavailable(std::string_view name, int subsystem, RunMode mode,
                                  Keys<K...> keys) {
    const std::string message = std::string(name) + " is not available in this build";
    switch (mode) {
        case RunMode::sync:
            sync<K...>(name, subsystem, keys,
                       [message](CommandContext&, auto&&...) -> Result<void> { return err(message); });
            break;
        case RunMode::async:
            async<K...>(name, subsystem, keys,
                        [message](CommandContext&, auto&&...) -> asio::awaitable<Result<void>> {
                            co_return err(message);
                        });
            break;
        case RunMode::blocking:
            blocking<K...>(name, subsystem, keys,
                           [message](CommandContext&, auto&&...) -> Result<void> { return err(message); });
            break;
    }
    entries_.back().available = false;
}

}  // namespace vx::core
