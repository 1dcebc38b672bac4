// The one reader of recorded gzip text: a run of gzip members laid end to end, each holding
// newline-separated JSON lines. Every line goes to a consumer; a damaged member keeps the lines
// before the damage, and reading resumes at the next member header found after the member's start.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

struct GzipLinesOutcome {
    // The first fault met; absent when the whole buffer read cleanly. One of "invalid gzip
    // header", "corrupt deflate stream", "corrupt gzip stream does not have a matching checksum",
    // "unexpected end of file", "stream did not contain valid UTF-8", or one of the limit texts.
    std::optional<std::string> first_error;
    // How many times reading restarted at a later member header after a fault.
    std::uint64_t resyncs = 0;
    // Decompressed bytes handed on, and whether reading stopped at max_output_bytes.
    std::uint64_t output_bytes = 0;
    bool output_limit_hit = false;
    // Lines handed to the consumer, empty ones included.
    std::uint64_t lines = 0;
    // The reason `stop` gave when it ended the reading.
    std::optional<std::string> stopped_by;
};

// Bounds for text that comes from outside (containers are shared between people).
struct GzipLinesLimits {
    // A longer line is a fault of its member ("a recorded line is too long").
    std::size_t max_line_bytes = 0x8000000;  // 128 MiB, the largest chunk a working file holds
    // Decompressed bytes over the whole buffer; reaching it ends the reading with the fault
    // "the recorded data decompresses to more than the limit".
    std::uint64_t max_output_bytes = UINT64_MAX;
    // Empty lines over the whole buffer: a writer of recordings never makes one, and a run of
    // newlines inflates a thousandfold. One past it ends the reading with the fault
    // "the recorded data holds too many empty lines".
    std::uint64_t max_empty_lines = 65536;
    // Asked between blocks of decoded output (every 8 KiB at most): a reason ends the reading
    // with that fault and `stopped` set (the caller no longer wants the text, or its consumer
    // has seen enough to refuse it).
    std::function<std::optional<std::string_view>()> stop;
};

inline constexpr std::string_view kLineTooLong = "a recorded line is too long";
inline constexpr std::string_view kOutputTooLarge = "the recorded data decompresses to more than the limit";
inline constexpr std::string_view kTooManyEmptyLines = "the recorded data holds too many empty lines";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Called once per line in stream order, empty lines included, without its CR/LF ending; the view
// lives only during the call.
using LineConsumer = std::function<void(std::string_view line)>;

GzipLinesOutcome read_gzip_lines_resync(std::string_view buffer, const LineConsumer& consumer,
                                        const GzipLinesLimits& limits = {});

// Lines handed to consumers on this thread since it started, over every reading: what a
// reading cost, for tests that bound the work a hostile file causes.
std::uint64_t gzip_lines_handed_on_this_thread();

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_utf8(std::string_view bytes);

}  // namespace vx
