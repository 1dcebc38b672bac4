// The embedded front end: a constant table of Brotli streams generated at build time from
// frontend-dist/ and the vendored libraries.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vx::shell {

struct AssetRecord {
    const char* key;  // absolute path, "/index.html"
    const unsigned char* data;
    std::size_t compressed_size;
    std::size_t size;
};

extern const AssetRecord kAssetRecords[];
extern const std::size_t kAssetRecordCount;
// "'sha256-<base64>'" of every inline script of the embedded pages (the import map), computed when
// the table is built; ends with a null pointer.
extern const char* const kInlineScriptHashes[];

// The record with exactly this key, in constant time.
const AssetRecord* find_asset(std::string_view key);
// The decompressed bytes of one record; none when its stream is damaged.
std::optional<std::string> decompress(const AssetRecord& record);
// The decompressed bytes of the record with this key.
std::optional<std::string> asset_bytes(std::string_view key);

}  // namespace vx::shell
