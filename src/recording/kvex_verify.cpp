/*
 * Proves that a container can be read back by taking a reader's steps in order: the header, then
 * the whole body for format 1, or else the index, the key and each segment in turn. The first
 * failure ends the run and its error is handed on. The header bytes read at the start go to the
 * index and to every segment, so all of them are opened against the same header.
 */
#include "recording/kvex_verify.hpp"

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/gzip_lines.hpp"
#include "recording/kvex_reader.hpp"

namespace vx::recording {
namespace {

// Bounds the decompression of one segment or body: far above what the packager writes (segments
// are cut at 8 MiB of compressed text) and low enough that a crafted one cannot run for hours.
constexpr std::uint64_t kMaxDecompressed = 4ull << 30;

std::uint64_t count_nonempty_lines(std::string_view gz, bool& fault) {
    std::uint64_t n = 0;
    GzipLinesLimits limits;
    limits.max_output_bytes = kMaxDecompressed;
    const auto outcome = read_gzip_lines_resync(
        gz, [&](std::string_view line) { n += line.empty() ? 0 : 1; }, limits);
    // Lines handed over before a fault stay in n, so callers must test fault before they use the
    // count.
    fault = outcome.first_error.has_value();
    return n;
}

}  // namespace

Result<std::uint64_t> verify_packaged_container(const std::filesystem::path& path,
                                                const sealed::KeyMaterial& ikm) {
    auto ch = read_container_header(path);
    if (!ch) return std::move(ch).take_error();
    if (ch->header.v == 1) {
        auto whole = open_container_whole(path, ikm);
        if (!whole) return std::move(whole).take_error();
        bool fault = false;
        const std::uint64_t n = count_nonempty_lines(whole->body, fault);
        if (fault) return err("the packaged contents would not decompress");
        if (n == 0) return err("the packaged contents are empty");
        return n;
    }
    auto index = read_container_index(path, ch->header, ch->header_bytes, ikm);
    if (!index) return std::move(index).take_error();
    auto salt = base64::decode(ch->header.kdf.salt);
    if (!salt) return err("this recording's header is corrupt (salt)");
    auto key = sealed::derive_container_key(*salt, ch->header.v, ikm);
    if (!key) return std::move(key).take_error();
    const std::uint32_t last = index->segments.back().i;
    std::uint64_t total = 0;
    for (const auto& seg : index->segments) {
        auto plain = read_container_segment(path, seg, *key, ch->header_bytes);
        if (!plain) return std::move(plain).take_error();
        // The other segments are still opened, just not decompressed. With segments 1 to 5 and
        // segment 1 marked meta, all five are opened while 1 and 5 are decompressed.
        if (seg.i == last || seg.meta) {
            bool fault = false;
            total += count_nonempty_lines(*plain, fault);
            if (fault) return err(fmt::format("segment {} would not decompress", seg.i));
        }
    }
    // total covers the decompressed segments alone, so it serves as a test for zero and the
    // declared count is returned.
    if (index->lines == 0 || total == 0) return err("the packaged contents are empty");
    return index->lines;
}

}  // namespace vx::recording
