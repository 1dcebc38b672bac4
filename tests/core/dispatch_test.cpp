/*
 * Checks the path from a payload to the reply text: decoding each argument kind, matching names,
 * looking up keys, and answering from sync, async and blocking bodies. Each test fills a registry,
 * hands it to a DispatchHarness, sends JSON or raw bytes and compares exact strings. The echo
 * commands return their decoded argument as JSON, so a wrong decode shows up in the reply. The
 * last test starts the runtime late to make visible what happens before any worker runs.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <stdexcept>
#include <string>

#include "core/commands.hpp"
#include "base/decode.hpp"
#include "support/dispatch_harness.hpp"

namespace vx::dispatch_test {

namespace bj = boost::json;
using namespace core;
using testing::DispatchHarness;

// A record argument with its own decoder, as a domain would declare one.
struct Pair {
    static constexpr std::string_view record_name = "Pair";
    std::int64_t a = 0;
};

// The unused tag parameter lets decoders for different record types share one name, since C++
// cannot overload on the return type alone. The checks run from shape to presence to type: [3]
// fails as a sequence, {} as a missing field, and only then is the value of a decoded. Other
// members are not looked at, so {"a":3,"extra":true} gives a = 3.
Result<Pair> decode_record(const bj::value& v, std::type_identity<Pair>) {
    const auto* o = v.if_object();
    if (!o) return err(decode::invalid_type(v, "struct Pair"));
    const auto* a = o->if_contains("a");
    if (!a) return err(decode::missing_field("a"));
    auto n = decode::i64(*a);
    // The field's own error goes up unchanged, so the caller sees the cause without a mention of
    // the record.
    if (!n) return std::move(n).take_error();
    return Pair{*n};
}

namespace {

// This overload must be declared before the optional template below. Pair lives outside this
// unnamed namespace, so argument-dependent lookup would not find the function here when
// echo_opt_record instantiates that template.
bj::value to_json(const Pair& p) { return bj::object{{"a", p.a}}; }
// A plain JSON value comes back as it is; being a non-template, this overload wins over the
// generic one.
bj::value to_json(const bj::value& v) { return v; }
template <class T>
bj::value to_json(const T& v) { return bj::value_from(v); }
// More specialised than the template above, so it is chosen for optionals. An empty optional
// becomes null, which is why a missing key and an explicit null give the same reply.
template <class T>
bj::value to_json(const std::optional<T>& v) { return v ? to_json(*v) : bj::value(nullptr); }

// One command per kind, answering with what its body received.
template <class K>
void echo(CommandRegistry& reg, std::string_view name) {
    // The body takes auto, so the kind K decides the C++ type it receives and overload resolution
    // picks the matching to_json. Every echo command uses the key "v", which lets one loop build
    // all payloads.
    reg.sync<K>(name, 1, {"v"}, [](CommandContext&, auto v) -> Result<bj::value> { return to_json(v); });
}

CommandRegistry kinds_registry() {
    CommandRegistry reg;
    echo<Text>(reg, "echo_text");
    echo<Bool>(reg, "echo_bool");
    echo<Number>(reg, "echo_number");
    echo<Int>(reg, "echo_int");
    echo<UInt>(reg, "echo_uint");
    echo<UInt32>(reg, "echo_uint32");
    echo<Size>(reg, "echo_size");
    echo<TextList>(reg, "echo_list");
    echo<Any>(reg, "echo_any");
    echo<Record<Pair>>(reg, "echo_record");
    echo<Opt<Int>>(reg, "echo_opt_int");
    echo<Opt<Text>>(reg, "echo_opt_text");
    echo<Opt<Record<Pair>>>(reg, "echo_opt_record");
    return reg;
}

constexpr const char* kAbsent = "";  // the key "v" is not in the payload

struct KindCase {
    const char* command;
    const char* value;     // JSON text of "v", or kAbsent
    bool ok;
    const char* expected;  // the reply's JSON text, or the argument error's cause
};

// The expected texts separate two faults. "Invalid type" means the wrong JSON kind, "invalid
// value" an integer outside the range: 9223372036854775808 is 2^63, one above the i64 maximum, and
// 4294967296 is 2^32, one above u32. Int refuses 2.0 although it is whole, while Number takes
// integers and may round them, as 18446744073709551615 comes back as 1.8446744073709552e19. A bad
// list element is reported by its own fault, without its index.
TEST(Dispatch, DecodesEveryKindOrNamesTheFault) {
    const KindCase cases[] = {
        {"echo_text", R"("hi")", true, R"("hi")"},
        {"echo_text", R"("")", true, R"("")"},
        {"echo_text", "1", false, "invalid type: integer `1`, expected a string"},
        {"echo_text", "null", false, "invalid type: null, expected a string"},
        {"echo_text", kAbsent, false, "command echo_text missing required key v"},
        {"echo_bool", "false", true, "false"},
        {"echo_bool", R"("true")", false, R"(invalid type: string "true", expected a boolean)"},
        {"echo_bool", "0", false, "invalid type: integer `0`, expected a boolean"},
        {"echo_number", "1", true, "1.0"},
        {"echo_number", "-2.5", true, "-2.5"},
        {"echo_number", "18446744073709551615", true, "1.8446744073709552e19"},
        {"echo_number", R"("1")", false, R"(invalid type: string "1", expected f64)"},
        {"echo_number", "true", false, "invalid type: boolean `true`, expected f64"},
        {"echo_int", "-5", true, "-5"},
        {"echo_int", "9223372036854775807", true, "9223372036854775807"},
        {"echo_int", "9223372036854775808", false, "invalid value: integer `9223372036854775808`, expected i64"},
        {"echo_int", "1.5", false, "invalid type: floating point `1.5`, expected i64"},
        {"echo_int", "2.0", false, "invalid type: floating point `2.0`, expected i64"},
        {"echo_int", "[1]", false, "invalid type: sequence, expected i64"},
        {"echo_uint", "18446744073709551615", true, "18446744073709551615"},
        {"echo_uint", "-1", false, "invalid value: integer `-1`, expected u64"},
        {"echo_uint32", "4294967295", true, "4294967295"},
        {"echo_uint32", "4294967296", false, "invalid value: integer `4294967296`, expected u32"},
        {"echo_uint32", "-1", false, "invalid value: integer `-1`, expected u32"},
        {"echo_size", "0", true, "0"},
        {"echo_size", "-3", false, "invalid value: integer `-3`, expected usize"},
        {"echo_size", "{}", false, "invalid type: map, expected usize"},
        {"echo_list", R"(["a","b"])", true, R"(["a","b"])"},
        {"echo_list", "[]", true, "[]"},
        {"echo_list", R"("a")", false, R"(invalid type: string "a", expected a sequence)"},
        {"echo_list", R"(["a",1])", false, "invalid type: integer `1`, expected a string"},
        {"echo_list", "null", false, "invalid type: null, expected a sequence"},
        {"echo_any", "null", true, "null"},
        {"echo_any", R"({"x":[1,"y"]})", true, R"({"x":[1,"y"]})"},
        {"echo_any", kAbsent, false, "command echo_any missing required key v"},
        {"echo_record", R"({"a":3,"extra":true})", true, R"({"a":3})"},
        {"echo_record", "{}", false, "missing field `a`"},
        {"echo_record", "[3]", false, "invalid type: sequence, expected struct Pair"},
        {"echo_record", "null", false, "invalid type: null, expected struct Pair"},
        // Optional: a missing key and null are both none; anything else must decode.
        {"echo_opt_int", kAbsent, true, "null"},
        {"echo_opt_int", "null", true, "null"},
        {"echo_opt_int", "7", true, "7"},
        {"echo_opt_int", R"("7")", false, R"(invalid type: string "7", expected i64)"},
        {"echo_opt_text", kAbsent, true, "null"},
        {"echo_opt_text", "false", false, "invalid type: boolean `false`, expected a string"},
        {"echo_opt_record", kAbsent, true, "null"},
        {"echo_opt_record", "null", true, "null"},
        {"echo_opt_record", R"({"a":1})", true, R"({"a":1})"},
        {"echo_opt_record", R"({"b":1})", false, "missing field `a`"},
    };
    DispatchHarness h(kinds_registry());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.value);
        // The JSON text is spliced in as it stands, so 7 gives {"v":7}; an empty value text leaves
        // the key out and sends {}.
        const std::string payload = std::string(c.value).empty() ? "{}" : std::string(R"({"v":)") + c.value + "}";
        auto r = h.call_json(c.command, payload);
        EXPECT_EQ(r.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(r.text, c.expected);
        } else {
            // Failing rows list only the cause, and the common prefix is added here. For echo_int
            // with 1.5 the full text is "invalid args `v` for command `echo_int`: invalid type:
            // floating point `1.5`, expected i64".
            EXPECT_EQ(r.text, "invalid args `v` for command `" + std::string(c.command) + "`: " + c.expected);
        }
    }
}

TEST(Dispatch, MatchesNamesExactlyAndLeavesUnknownOnesUnanswered) {
    DispatchHarness h(kinds_registry());
    // The same payload works under the exact name, so the refusals below can only come from the
    // name.
    EXPECT_TRUE(h.call_json("echo_bool", R"({"v":true})").ok);
    for (std::string name : std::vector<std::string>{"Echo_bool", "ECHO_BOOL", "echo_bool ", " echo_bool", "echo_boo", "echo_bools", "",
                             "echo-bool", std::string(40, 'e')}) {
        SCOPED_TRACE("[" + name + "]");
        // deliver() is used here because an unknown name gets no reply to wait for. Dispatch
        // returns false and leaves the callback alone, so answering is up to the caller.
        auto p = h.deliver(name, bj::parse(R"({"v":true})"));
        EXPECT_FALSE(p.handled);
        EXPECT_FALSE(p.replied());
    }
}

TEST(Dispatch, TakesArgumentsByKeyFromAnObjectOnly) {
    CommandRegistry reg;
    // Kinds, keys and body parameters pair up by position: Text with firstName and a, Int with
    // count and b. The order of members in the payload does not matter, as the first row below
    // shows by sending count first.
    reg.sync<Text, Int>("two_args", 1, {"firstName", "count"},
                        [](CommandContext&, std::string a, std::int64_t b) -> Result<std::string> {
                            return a + ":" + std::to_string(b);
                        });
    reg.sync<>("no_args", 1, {}, [](CommandContext&) -> Result<std::string> { return std::string("ran"); });
    // The body ignores its argument and returns void, so a "null" reply means only that decoding
    // succeeded.
    reg.sync<Opt<Text>>("opt_only", 1, {"note"},
                        [](CommandContext&, std::optional<std::string>) -> Result<void> { return ok(); });
    DispatchHarness h(std::move(reg));

    struct Case {
        const char* command;
        const char* payload;
        const char* expected;
    };
    const Case cases[] = {
        // Unused members are ignored, also ones named like the injected parameters.
        {"two_args", R"({"count":2,"firstName":"a","state":1,"app":{},"other":null})", R"("a:2")"},
        // Only the first bad argument is reported.
        {"two_args", R"({"firstName":1,"count":"x"})",
         "invalid args `firstName` for command `two_args`: invalid type: integer `1`, expected a string"},
        {"two_args", R"({"count":"x"})",
         "invalid args `firstName` for command `two_args`: command two_args missing required key firstName"},
        {"two_args", R"({"firstName":"a","count":"x"})",
         R"(invalid args `count` for command `two_args`: invalid type: string "x", expected i64)"},
        // Keys are camelCase exactly; other spellings are not seen.
        {"two_args", R"({"first_name":"a","FirstName":"a","count":1})",
         "invalid args `firstName` for command `two_args`: command two_args missing required key firstName"},
        // A payload that is not an object has no keys at all.
        {"two_args", R"(["a",1])",
         "invalid args `firstName` for command `two_args`: command two_args missing required key firstName"},
        {"two_args", R"("a")",
         "invalid args `firstName` for command `two_args`: command two_args missing required key firstName"},
        {"opt_only", "[1]", "null"},
        {"no_args", R"([1,2])", R"("ran")"},
        {"no_args", "null", R"("ran")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.payload);
        // Only the text is compared. A successful string reply is JSON and keeps its quotes,
        // "a:2", while an error is plain text without them.
        EXPECT_EQ(h.call_json(c.command, c.payload).text, c.expected);
    }

    // A raw byte body: every argument, optional ones included, fails; commands without
    // arguments never look at the payload.
    const shell::Bytes bytes{'{', '}'};
    // These two bytes would read as an empty object if they were parsed, yet the error speaks of a
    // bytes payload and not of a missing key. That is also why the optional note fails below
    // instead of becoming none.
    EXPECT_EQ(h.call("two_args", bytes).text,
              "invalid args `firstName` for command `two_args`: command two_args expected a value for key "
              "firstName but the IPC call used a bytes payload");
    EXPECT_EQ(h.call("opt_only", bytes).text,
              "invalid args `note` for command `opt_only`: command opt_only expected a value for key note but "
              "the IPC call used a bytes payload");
    auto r = h.call("no_args", bytes);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, R"("ran")");
}

// An error returned by the body is passed on word for word, in all modes. A thrown exception gets
// a prefix that depends on where the body ran: "command failed: " for sync, "command task failed:
// " for async and blocking. Void results reply with null.
TEST(Dispatch, RepliesOnceWithResultNullOrTheBodysOwnText) {
    CommandRegistry reg;
    reg.sync<>("sync_void", 1, {}, [](CommandContext&) -> Result<void> { return ok(); });
    reg.sync<>("sync_fails", 1, {}, [](CommandContext&) -> Result<int> { return err("disk is full"); });
    reg.sync<>("sync_throws", 1, {}, [](CommandContext&) -> Result<int> { throw std::runtime_error("boom"); });
    reg.async<>("async_void", 1, {}, [](CommandContext&) -> asio::awaitable<Result<void>> { co_return ok(); });
    reg.async<>("async_fails", 1, {},
                [](CommandContext&) -> asio::awaitable<Result<bool>> { co_return err("gateway said no"); });
    reg.async<>("async_throws", 1, {}, [](CommandContext&) -> asio::awaitable<Result<bool>> {
        throw std::runtime_error("kaput");
        // Never reached, but needed: without a co_return the lambda would not be a coroutine, and
        // the exception would leave the call itself instead of travelling through the awaitable.
        co_return true;
    });
    reg.blocking<Int>("blocking_sum", 1, {"n"}, [](CommandContext&, std::int64_t n) -> Result<std::int64_t> {
        return n + 1;
    });
    // Both arguments arrive by value, so the body can append to head in place. With rest =
    // ["b","c"] it appends "+b" and then "+c".
    reg.blocking<Text, TextList>("blocking_join", 1, {"head", "rest"},
                                 [](CommandContext&, std::string head, std::vector<std::string> rest)
                                     -> Result<std::string> {
                                     for (const auto& r : rest) head += "+" + r;
                                     return head;
                                 });
    reg.blocking<>("blocking_void", 1, {}, [](CommandContext&) -> Result<void> { return ok(); });
    reg.blocking<>("blocking_throws", 1, {}, [](CommandContext&) -> Result<int> {
        throw std::runtime_error("bad block");
    });
    DispatchHarness h(std::move(reg));

    struct Case {
        const char* command;
        const char* payload;
        bool ok;
        const char* text;
    };
    const Case cases[] = {
        {"sync_void", "{}", true, "null"},
        {"sync_fails", "{}", false, "disk is full"},
        {"sync_throws", "{}", false, "command failed: boom"},
        {"async_void", "{}", true, "null"},
        {"async_fails", "{}", false, "gateway said no"},
        {"async_throws", "{}", false, "command task failed: kaput"},
        {"blocking_sum", R"({"n":41})", true, "42"},
        {"blocking_sum", R"({"n":"x"})", false,
         R"(invalid args `n` for command `blocking_sum`: invalid type: string "x", expected i64)"},
        // Arguments that own memory travel to the blocking pool intact.
        {"blocking_join", R"({"head":"a long first argument that does not fit in place","rest":["b","c"]})", true,
         R"("a long first argument that does not fit in place+b+c")"},
        {"blocking_void", "{}", true, "null"},
        {"blocking_throws", "{}", false, "command task failed: bad block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto p = h.deliver(c.command, bj::parse(c.payload));
        EXPECT_TRUE(p.handled);
        auto r = p.wait();
        // wait() gives an optional, and the fatal assertion stops the test before the lines below
        // dereference an empty one.
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->ok, c.ok);
        EXPECT_EQ(r->text, c.text);
        // The count is checked beside the text because a second reply would not show in the first
        // one's content.
        EXPECT_EQ(*p.replies, 1);
    }
}

// For an async command even the decoding belongs to the task. Dispatch reports it as handled once
// the name is found, and a bad argument surfaces later through the reply.
TEST(Dispatch, AsyncCommandsDecodeAndRejectInsideTheirTask) {
    CommandRegistry reg;
    reg.async<Number>("async_half", 1, {"x"},
                      [](CommandContext&, double x) -> asio::awaitable<Result<double>> { co_return x / 2; });
    reg.sync<Number>("sync_half", 1, {"x"}, [](CommandContext&, double x) -> Result<double> { return x / 2; });
    // The runtime stays stopped so that the order can be observed. With a worker running, an async
    // reply could arrive before the checks below and make them depend on timing.
    DispatchHarness h(std::move(reg), /*start_runtime=*/false);

    // With no worker running yet, a sync command is answered before dispatch returns and an
    // async one, good or bad, only once its task runs.
    auto sync_bad = h.deliver("sync_half", bj::parse(R"({"x":"a"})"));
    EXPECT_TRUE(sync_bad.replied());
    auto bad = h.deliver("async_half", bj::parse(R"({"x":"a"})"));
    auto good = h.deliver("async_half", bj::parse(R"({"x":3})"));
    EXPECT_TRUE(bad.handled);
    EXPECT_TRUE(good.handled);
    // Both calls are handled but silent, the faulty one too: its argument error does not exist
    // yet.
    EXPECT_FALSE(bad.replied());
    EXPECT_FALSE(good.replied());

    // The waits must come after this start, since only now can the two queued tasks run. The bad
    // one then reports its argument error and the good one 3 / 2 = 1.5.
    h.runtime.start();
    auto r = bad.wait();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->text, R"(invalid args `x` for command `async_half`: invalid type: string "a", expected f64)");
    r = good.wait();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, "1.5");
}

}  // namespace
}  // namespace vx::dispatch_test
