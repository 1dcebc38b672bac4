// The hazard feeds' answers to reply text, each beside a bare read of the same body in the same
// run: USGS's day of 20,000 quakes and SWPC's aurora grid of 65,160 cells through the command's
// parse and reshape (`feed_reply`) beside a bare boost::json::parse (aurora goal: at most 1.5x,
// ambitious below 1x), and 500,000 FIRMS rows (VIIRS columns) through the CSV reader beside a bare
// line split of the same buffer, memchr over '\n' (goal: at most 3x), and beside both the floor of
// that reply, its bytes alone copied into a fresh buffer. The bodies are the stand-in's
// (tools/fakeworld/hazard_bodies.hpp). Reported, never asserted.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <cstring>
#include <ctime>
#include <map>

#include "base/json_writer.hpp"
#include "fakeworld/hazard_bodies.hpp"
#include "weather/fires.hpp"
#include "weather/hazard_feeds.hpp"

namespace {
namespace bj = boost::json;
namespace bodies = fakeworld::hazard_bodies;
using namespace vx::weather;

constexpr std::uint64_t kSeed = 42;

// Each body built once per size and shared by a case and its baseline.
const std::string& quakes_body(std::size_t n) {
    static std::map<std::size_t, std::string> made;
    auto [it, fresh] = made.try_emplace(n);
    if (fresh) it->second = bodies::quakes(kSeed, n, false);
    return it->second;
}
const std::string& aurora_body() {
    static const std::string body = bodies::aurora(false);
    return body;
}
const std::string& fires_body(std::size_t n) {
    static std::map<std::size_t, std::string> made;
    auto [it, fresh] = made.try_emplace(n);
    if (fresh) it->second = bodies::firms(kSeed, n, false);
    return it->second;
}

// The thread's CPU time in ms: on a machine shared with other work the wall clock also counts the
// time the thread waited for a core, the CPU clock only what it ran.
double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

template <class F>
double best_ms(F&& f, int times = 5) {
    double best = 1e12;
    for (int i = 0; i < times; ++i) {
        const double t0 = cpu_ms();
        f();
        best = std::min(best, cpu_ms() - t0);
    }
    return best;
}

double bare_parse_ms(const std::string& body) {
    return best_ms([&] {
        auto v = bj::parse(body);
        benchmark::DoNotOptimize(v);
    });
}

// The lines of the buffer as views, the least any reader of it does.
std::size_t bare_line_split(const std::string& buf) {
    const char* p = buf.data();
    const char* end = p + buf.size();
    std::size_t n = 0;
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!nl) nl = end;
        std::string_view line(p, static_cast<std::size_t>(nl - p));
        benchmark::DoNotOptimize(line);
        n += line.size();
        p = nl + 1;
    }
    return n;
}

std::size_t features_of(const std::string& reply) {
    std::size_t n = 0;
    for (std::size_t at = reply.find("\"Feature\""); at != std::string::npos; at = reply.find("\"Feature\"", at + 9)) ++n;
    return n;
}

// The reply case: CPU time per body, its ratio to the baseline's CPU time measured in the same
// process (best of five), the body's and the reply's sizes and the features kept.
template <class Reply>
void reply_case(benchmark::State& state, const std::string& body, Reply&& reply, double baseline_ms,
                const char* ratio_name) {
    double total_ms = 0;
    std::size_t reply_bytes = 0;
    std::size_t features = 0;
    for (auto _ : state) {
        const double t0 = cpu_ms();
        auto r = reply(body);
        total_ms += cpu_ms() - t0;
        if (!r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
        if (!reply_bytes) reply_bytes = r->size(), features = features_of(*r);
        benchmark::DoNotOptimize(r);
    }
    const double per = total_ms / static_cast<double>(state.iterations());
    state.counters[ratio_name] = per / baseline_ms;
    state.counters["baseline_ms"] = baseline_ms;
    state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
    state.counters["reply_MB"] = static_cast<double>(reply_bytes) / 1e6;
    state.counters["features"] = static_cast<double>(features);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_QuakesReply(benchmark::State& state) {
    const std::string& body = quakes_body(static_cast<std::size_t>(state.range(0)));
    reply_case(state, body, [](const std::string& b) { return feed_reply("usgs", b, &earthquakes_reply); },
               bare_parse_ms(body), "ratio_to_parse");
}

void BM_QuakesBareParse(benchmark::State& state) {
    const std::string& body = quakes_body(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(bj::parse(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_AuroraReply(benchmark::State& state) {
    const std::string& body = aurora_body();
    reply_case(state, body, [](const std::string& b) { return feed_reply("swpc", b, &aurora_reply); },
               bare_parse_ms(body), "ratio_to_parse");
}

void BM_AuroraBareParse(benchmark::State& state) {
    const std::string& body = aurora_body();
    for (auto _ : state) benchmark::DoNotOptimize(bj::parse(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_FiresReply(benchmark::State& state) {
    const std::string& body = fires_body(static_cast<std::size_t>(state.range(0)));
    const double split_ms = best_ms([&] { benchmark::DoNotOptimize(bare_line_split(body)); });
    reply_case(state, body, [](const std::string& b) { return fires_from_csv(b); }, split_ms, "ratio_to_split");
}

// The floor of any reply this size: the reply's bytes copied into a fresh buffer reserved the way
// the reply's is, one memcpy and the first touch of its pages, beside the same line split.
void BM_FiresReplyBytesAlone(benchmark::State& state) {
    const std::string& body = fires_body(static_cast<std::size_t>(state.range(0)));
    const std::string reply = *fires_from_csv(body);
    const double split_ms = best_ms([&] { benchmark::DoNotOptimize(bare_line_split(body)); });
    auto copy = [&](const std::string&) {
        std::string out;
        vx::json::reserve_text(out, reply.size());
        out.append(reply);
        return vx::Result<std::string>(std::move(out));
    };
    reply_case(state, body, copy, split_ms, "ratio_to_split");
}

void BM_FiresBareLineSplit(benchmark::State& state) {
    const std::string& body = fires_body(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(bare_line_split(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

}  // namespace

BENCHMARK(BM_QuakesReply)->Arg(20'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuakesBareParse)->Arg(20'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AuroraReply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AuroraBareParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FiresReply)->Arg(500'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FiresReplyBytesAlone)->Arg(500'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FiresBareLineSplit)->Arg(500'000)->Unit(benchmark::kMillisecond);
