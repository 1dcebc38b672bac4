/*
 * Checks the pieces that run around the start and the exit of the program: choosing the heap limit
 * of the web view and passing it through an environment variable, building the configuration on a
 * thread with a large stack, and the exit hook that waits a bounded time for the keep-awake
 * request to be released. Memory queries, builders, clock and sleep are passed in, so no test
 * depends on the machine's memory or really waits. ScopedSink collects the log lines for the tests
 * that compare them.
 */
#include "app/startup_steps.hpp"
#include "platform/memory.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace vx::app {
namespace {

constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t GiB = 1ull << 30;

TEST(HeapCeiling, HalfThePhysicalMemoryWithinItsBounds) {
    // Half the memory in MiB, kept within 2048 and 24576: 4 GiB + 2 MiB is 4098 MiB and gives
    // 2049, while 64 GiB would give 32768 and is cut to 24576. Less than one whole MiB counts as
    // unknown and gives 4096, but exactly one MiB is a known size and is raised to 2048.
    const struct {
        std::optional<std::uint64_t> total;
        std::uint64_t ceiling;
    } cases[] = {
        {16 * GiB, 8192},          {8 * GiB, 4096},  {4 * GiB, 2048},
        {2 * GiB, 2048},           {64 * GiB, 24576}, {4 * GiB + 2 * MiB, 2049},
        {std::nullopt, 4096},      {MiB - 1, 4096},   {MiB, 2048},
        {std::numeric_limits<std::uint64_t>::max(), 24576},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::heap_ceiling_mib(c.total), c.ceiling) << (c.total ? std::to_string(*c.total) : "none");
    }
}

// The sink captures this, so the destructor must restore the previous one before lines is
// destroyed. Two of these in one scope unwind correctly because they are destroyed in reverse
// order.
class ScopedSink {
public:
    ScopedSink() {
        previous_ = log::set_sink([this](std::string_view l) { lines.emplace_back(l); });
    }
    ~ScopedSink() { log::set_sink(std::move(previous_)); }
    std::vector<std::string> lines;

private:
    log::Sink previous_;
};

TEST(HeapCeiling, ReplacesTheVariableAndLogsBothFigures) {
    ::setenv(kWebViewArgumentsVariable, "--enable-features=Foo", 1);
    ScopedSink sink;
    int queries = 0;
    EXPECT_EQ(prepare_web_view_heap([&] {
                  ++queries;
                  return std::optional<std::uint64_t>(16 * GiB);
              }),
              8192u);
    // The memory is expected to be queried twice per call.
    EXPECT_EQ(queries, 2);
    // The earlier value "--enable-features=Foo" is gone: the variable is overwritten, not
    // extended.
    EXPECT_STREQ(std::getenv(kWebViewArgumentsVariable), "--js-flags=--max-old-space-size=8192");
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0], "[webview] JS heap ceiling 8192 MB (~50% of 16384 MB RAM)");
}

TEST(HeapCeiling, FailedQueriesGiveTheFallbackAndZeroMemory) {
    ScopedSink sink;
    EXPECT_EQ(prepare_web_view_heap([] { return std::optional<std::uint64_t>{}; }), 4096u);
    EXPECT_STREQ(std::getenv(kWebViewArgumentsVariable), "--js-flags=--max-old-space-size=4096");
    ASSERT_EQ(sink.lines.size(), 1u);
    // A failed query is logged as 0 MB while the ceiling is the fallback, so here the two figures
    // do not stand in the stated 50% relation.
    EXPECT_EQ(sink.lines[0], "[webview] JS heap ceiling 4096 MB (~50% of 0 MB RAM)");
}

TEST(ConfigurationThread, BuildsOnALargeStack) {
    auto config = build_configuration_on_thread([] {
        shell::AppConfig c;
        pthread_attr_t attr;
        std::size_t stack = 0;
        // This has to run inside the builder, because it asks for the stack of the thread that is
        // doing the build. If the query fails, stack stays 0 and the test fails.
        if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
            ::pthread_attr_getstacksize(&attr, &stack);
            ::pthread_attr_destroy(&attr);
        }
        // The version number merely carries the result of the stack check out of the thread.
        c.identity.version_major = stack >= kConfigThreadStackBytes ? 1 : 0;
        c.identity.product_name = "Vantorix";
        return c;
    });
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->identity.product_name, "Vantorix");
    EXPECT_EQ(config->identity.version_major, 1) << "the build ran on a stack smaller than 8 MiB";
}

TEST(ConfigurationThread, FailuresAreReportedNotThrown) {
    // A stack larger than the address space cannot be reserved.
    auto no_thread = build_configuration_on_thread([] { return shell::AppConfig{}; },
                                                   std::size_t{1} << 62);
    ASSERT_FALSE(no_thread);
    // The text says 8MiB whatever size was asked for. The size check after it makes sure that a
    // reason follows the prefix.
    EXPECT_TRUE(no_thread.error().starts_with("unable to create thread with 8MiB stack: ")) << no_thread.error();
    EXPECT_GT(no_thread.error().size(), std::string_view("unable to create thread with 8MiB stack: ").size());

    // An exception that escaped the thread function would end the process, so it has to come back
    // as an error value.
    auto thrown = build_configuration_on_thread([]() -> shell::AppConfig { throw std::runtime_error("boom"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "the generated configuration failed during its creation: boom");

    ScopedSink sink;
    EXPECT_EQ(fail_start(no_thread.error()), 101);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0], no_thread.error());
}

// The exit hook against an injected clock: each sleep moves the clock by exactly its length.
struct ExitHarness {
    std::atomic<bool> shutdown{false};
    std::atomic<bool> holding{false};
    recording::KeepAwakeHandle handle;
    std::shared_ptr<recording::Parker> parker = std::make_shared<recording::Parker>();
    FakeClock clock;
    int sleeps = 0;
    int release_after = -1;  // the keep-awake thread clears `holding` after this many sleeps

    void run() {
        const auto start = clock.steady();
        on_exit_requested({shutdown, holding, handle, clock, [this](std::chrono::milliseconds d) {
                               ++sleeps;
                               clock.advance(d);
                               // sleeps is at least 1 here, so a release_after of -1 never matches
                               // and holding stays set.
                               if (sleeps == release_after) holding = false;
                           }});
        waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady() - start);
    }
    std::chrono::milliseconds waited{};
};

TEST(ExitHook, ReleasesTheKeepAwakeRequestWithinItsBound) {
    // The first case holds without a started thread and must not wait at all. The last one is
    // never released and stops after 50 steps, which must still lie within kExitWaitBound.
    const struct {
        const char* name;
        bool started, holding;
        int release_after;
        int sleeps;
    } cases[] = {
        {"never started", false, true, -1, 0},
        {"started, not holding", true, false, -1, 0},
        {"released after three steps", true, true, 3, 3},
        {"release slower than the bound", true, true, -1, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExitHarness h;
        if (c.started) {
            ASSERT_TRUE(h.handle.set(h.parker));
        }
        h.holding = c.holding;
        h.release_after = c.release_after;
        h.run();
        EXPECT_TRUE(h.shutdown.load());
        EXPECT_EQ(h.sleeps, c.sleeps);
        EXPECT_EQ(h.waited, c.sleeps * kExitWaitStep);
        EXPECT_LE(h.waited, kExitWaitBound);
        // The keep-awake thread was woken exactly when it had been started.
        EXPECT_EQ(h.parker->park_for(std::chrono::milliseconds(0)), c.started);
    }
}

TEST(KeepAwakeHandle, IsSetOnceAndAKeptUnparkWakesTheNextWait) {
    recording::KeepAwakeHandle handle;
    EXPECT_FALSE(handle.unpark());
    auto first = std::make_shared<recording::Parker>();
    EXPECT_TRUE(handle.set(first));
    // The second parker is refused and the first stays in place, as the wake-up of first below
    // shows.
    EXPECT_FALSE(handle.set(std::make_shared<recording::Parker>()));
    EXPECT_TRUE(handle.unpark());
    // Returns at once despite the hour, because the unpark came earlier and was kept. This wait
    // uses it up, so the next one finds nothing.
    EXPECT_TRUE(first->park_for(std::chrono::hours(1)));
    EXPECT_FALSE(first->park_for(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace vx::app
