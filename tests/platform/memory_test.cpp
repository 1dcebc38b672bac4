/*
 * Feeds literal meminfo text to the parser, then asks the running machine for its total once.
 */
#include "platform/memory.hpp"

#include <gtest/gtest.h>

namespace vx::platform {
namespace {

// The total is found on any line, even a last one without a newline. 99999999999999999999 does not
// fit in 64 bits and must give nothing, not a wrapped number.
TEST(Meminfo, ReadsTheTotalInBytes) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"MemTotal:       16303276 kB\nMemFree:         1000 kB\n", 16303276ull * 1024},
        {"MemFree:  5 kB\nMemTotal: 2048 kB", 2048ull * 1024},
        {"MemAvailable: 5 kB\n", std::nullopt},
        {"MemTotal: lots kB\n", std::nullopt},
        {"MemTotal: 12 MB\n", std::nullopt},
        {"MemTotal: 99999999999999999999 kB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_meminfo_total(c.text), c.bytes) << c.text;
}

TEST(Meminfo, ThisMachineReportsSomeMemory) {
    auto total = total_physical_memory();
    ASSERT_TRUE(total.has_value());
    EXPECT_GT(*total, 1ull << 20);
}

}  // namespace
}  // namespace vx::platform
