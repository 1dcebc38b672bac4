// Recorded gzip text can be torn, truncated or crafted: the re-sync reader must hand over only
// whole UTF-8 lines without their line ends, keep to its budgets (output, empty lines, the
// caller's stop) and report every fault it skipped.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/gzip_lines.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vx;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    GzipLinesLimits limits;
    limits.max_line_bytes = 1 << 20;
    limits.max_output_bytes = 64 << 20;
    limits.max_empty_lines = 64;
    // The caller stops the reading after 4,096 lines: no line may come after that.
    std::uint64_t lines = 0, empty = 0, after_stop = 0;
    bool stopped = false;
    limits.stop = [&]() -> std::optional<std::string_view> {
        if (lines < 4096) return std::nullopt;
        stopped = true;
        return "enough";
    };
    std::uint64_t total = 0;
    const auto outcome = read_gzip_lines_resync(
        bytes,
        [&](std::string_view line) {
            if (!line.empty() && (line.back() == '\n' || line.back() == '\r')) __builtin_trap();
            if (line.size() > limits.max_line_bytes || !is_utf8(line)) __builtin_trap();
            total += line.size();
            ++lines;
            if (line.empty()) ++empty;
            if (stopped) ++after_stop;
        },
        limits);
    if (empty > limits.max_empty_lines || after_stop > 0 || outcome.lines != lines) __builtin_trap();
    if (stopped != (outcome.stopped_by == std::optional<std::string>("enough"))) __builtin_trap();
    if (outcome.resyncs > 0 && !outcome.first_error) __builtin_trap();
    if (total > limits.max_output_bytes) __builtin_trap();
    return 0;
}
