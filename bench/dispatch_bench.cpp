// A small synchronous command through the dispatcher: name match, argument decoding, the body,
// result encoding and the reply, with no transport around it.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "app/command_table.hpp"
#include "core/commands.hpp"
#include "support/null_app.hpp"

namespace {

using namespace vx;
using namespace vx::core;
namespace bj = boost::json;

struct NullApp : test::NullApp {
    bool has_window(std::string_view) override { return true; }
};


void round_trip(benchmark::State& st, const Dispatcher& d, const std::string& name, const bj::value& payload) {
    Runtime rt(1, 1);  // sync commands never touch it
    AppState state;
    NullApp app;
    std::size_t bytes = 0;
    for (auto _ : st) {
        shell::CallRecord call{name, payload, [&bytes](shell::Reply r) { bytes += r.text.size(); }, "main"};
        benchmark::DoNotOptimize(d.dispatch(std::move(call), CommandContext{state, app, rt}));
    }
    benchmark::DoNotOptimize(bytes);
}

void BM_SyncEchoSmallTable(benchmark::State& st) {
    CommandRegistry reg;
    reg.sync<Text, Opt<Int>>("echo_text", 1, {"text", "count"},
                             [](CommandContext&, std::string text, std::optional<std::int64_t>) -> Result<std::string> {
                                 return text;
                             });
    const Dispatcher d(std::move(reg));
    round_trip(st, d, "echo_text", bj::parse(R"({"text":"hello","count":3})"));
}
BENCHMARK(BM_SyncEchoSmallTable);

// The full table: the matcher has more candidates of the same length to compare.
void BM_SyncWindowQueryFullTable(benchmark::State& st) {
    const Dispatcher d(app::build_command_table());
    round_trip(st, d, "is_window_fullscreen", bj::object{});
}
BENCHMARK(BM_SyncWindowQueryFullTable);

void BM_UnknownNameFullTable(benchmark::State& st) {
    const Dispatcher d(app::build_command_table());
    round_trip(st, d, "get_status_", bj::object{});
}
BENCHMARK(BM_UnknownNameFullTable);

}  // namespace
