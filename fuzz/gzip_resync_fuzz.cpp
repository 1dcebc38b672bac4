// Recorded gzip text can be torn, truncated or crafted: the re-sync reader must hand over only
// whole UTF-8 lines without their line ends, and report every fault it skipped.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/gzip_lines.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vx;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    GzipLinesLimits limits;
    limits.max_line_bytes = 1 << 20;
    limits.max_output_bytes = 64 << 20;
    std::uint64_t total = 0;
    const auto outcome = read_gzip_lines_resync(
        bytes,
        [&](std::string_view line) {
            if (!line.empty() && (line.back() == '\n' || line.back() == '\r')) __builtin_trap();
            if (line.size() > limits.max_line_bytes || !is_utf8(line)) __builtin_trap();
            total += line.size();
        },
        limits);
    if (outcome.resyncs > 0 && !outcome.first_error) __builtin_trap();
    if (total > limits.max_output_bytes) __builtin_trap();
    return 0;
}
