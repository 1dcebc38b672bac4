// gzip (RFC 1952) members in memory through zlib. The writer's header is fixed (no name, time 0,
// operating system "unknown"), so the same input gives the same bytes on every platform.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vx::gzip {

// One gzip member being compressed into memory.
class Writer {
public:
    explicit Writer(int level = 6);
    ~Writer();
    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Errors are zlib's own description.
    Result<void> write(std::string_view bytes);
    // Ends the member; the writer takes no more input afterwards.
    Result<std::string> finish();
    // Compressed bytes produced so far (the header included).
    std::size_t compressed_size() const { return out_.size(); }

private:
    Result<void> pump(int flush);
    std::unique_ptr<z_stream> z_;
    std::string out_;
    bool finished_ = false;
};

// The whole of `bytes` compressed as one member.
Result<std::string> compress(std::string_view bytes, int level = 6);

// Decompresses the first gzip member of `bytes`, keeping at most `max_out` bytes of output (what
// lies beyond is not read). Errors use the reader's fixed texts ("invalid gzip header", ...).
Result<std::string> decompress_member(std::string_view bytes, std::size_t max_out);
// The same, but a member that inflates past `max_out` is refused with kPastTheLimit the moment
// it passes, instead of being cut there.
Result<std::string> decompress_member_within(std::string_view bytes, std::size_t max_out);
inline constexpr std::string_view kPastTheLimit = "it decompresses to more than the limit";

// zlib's message for a failed inflate, as one of the fixed texts the readers report.
std::string_view inflate_fault_text(int rc, const z_stream& z);

inline constexpr std::string_view kInvalidHeader = "invalid gzip header";
inline constexpr std::string_view kCorruptDeflate = "corrupt deflate stream";
inline constexpr std::string_view kBadChecksum = "corrupt gzip stream does not have a matching checksum";
inline constexpr std::string_view kUnexpectedEof = "unexpected end of file";

}  // namespace vx::gzip
