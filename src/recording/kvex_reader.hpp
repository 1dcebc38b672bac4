// Reading recording containers, one operation per depth: the header alone, the header and the
// checked index, or the whole decrypted body of a format-1 container. Every check runs in a fixed
// order and ends in a fixed text that callers pass on to the user unchanged. Containers are shared
// between people, so every length is checked before anything is allocated by it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/sealed_block.hpp"
#include "recording/kvex_format.hpp"

namespace vx::recording {

struct ContainerHeader {
    KvexHeader header;
    std::uint64_t header_len = 0;  // 7 + L: where segments may begin
    std::string header_bytes;      // the header block exactly as read: every block's AD prefix
};

struct ContainerSummary {
    KvexHeader header;
    std::uint64_t events = 0;
    std::uint32_t segments = 0;
    bool partial = false;
    std::uint8_t format_version = 0;
};

struct WholeContainer {
    KvexHeader header;
    std::uint64_t header_len = 0;
    std::string body;  // the decrypted format-1 body: gzip text of recorded lines
};

struct ParsedHeader {
    KvexHeader header;
    std::uint64_t header_len = 0;
};

Result<ContainerHeader> read_container_header(const std::filesystem::path& path);
Result<ParsedHeader> parse_container_header(std::string_view first_bytes);
Result<KvexIndex> read_container_index(const std::filesystem::path& path, const KvexHeader& header,
                                       std::string_view header_bytes,
                                       const sealed::KeyMaterial& ikm = sealed::recording_key_material());
// The index's own decoding from the sealed index block (the fuzz target drives this directly).
Result<KvexIndex> open_container_index(std::string sealed_index, const KvexHeader& header,
                                       std::string_view header_bytes, std::uint64_t index_offset,
                                       const sealed::KeyMaterial& ikm = sealed::recording_key_material());
Result<void> check_container_index(const std::vector<KvexSegment>& segments,
                                   std::uint64_t header_len, std::uint64_t index_offset);
// How far the index of a container whose index starts at `index_offset` may decompress.
std::size_t index_json_limit(std::uint64_t header_len, std::uint64_t index_offset);
Result<sealed::Nonce> decode_block_nonce(std::string_view text);
Result<WholeContainer> open_container_whole(const std::filesystem::path& path,
                                            const sealed::KeyMaterial& ikm = sealed::recording_key_material());
// A failed index still gives the header, with 0 events and 0 segments, and one log line.
Result<ContainerSummary> read_container_summary(const std::filesystem::path& path,
                                                const sealed::KeyMaterial& ikm = sealed::recording_key_material());

// Reads and opens one segment named by a checked index entry: its plaintext (gzip text).
Result<std::string> read_container_segment(const std::filesystem::path& path, const KvexSegment& segment,
                                           const sealed::Key& key, std::string_view header_bytes);

// A container being written under a temporary name beside its destination.
struct ContainerTempFile {
    std::filesystem::path temp_path;
    int fd = -1;
};
Result<ContainerTempFile> create_container_temp(const std::filesystem::path& dest);
// Renames the finished temporary file over the destination; on failure the temp file goes.
Result<void> commit_container_temp(ContainerTempFile& temp, const std::filesystem::path& dest);
// Closes and deletes a temporary file that will not be committed.
void discard_container_temp(ContainerTempFile& temp);

}  // namespace vx::recording
