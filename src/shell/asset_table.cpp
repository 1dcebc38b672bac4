/*
 * Finds embedded assets by key and decompresses their Brotli streams on each request, keeping no
 * decompressed copy.
 */
#include "shell/asset_table.hpp"

#include <brotli/decode.h>

#include <unordered_map>

namespace vx::shell {

const AssetRecord* find_asset(std::string_view key) {
    // Built once, on the first call, from views of the table's own keys, so no text is copied.
    // With duplicate keys, emplace keeps the first record.
    static const auto index = [] {
        std::unordered_map<std::string_view, const AssetRecord*> m;
        m.reserve(kAssetRecordCount * 2);
        for (std::size_t i = 0; i < kAssetRecordCount; ++i) m.emplace(kAssetRecords[i].key, &kAssetRecords[i]);
        return m;
    }();
    auto it = index.find(key);
    return it == index.end() ? nullptr : it->second;
}

std::optional<std::string> decompress(const AssetRecord& rec) {
    std::string out(rec.size, '\0');
    std::size_t out_size = out.size();
    auto res = BrotliDecoderDecompress(rec.compressed_size, rec.data, &out_size,
                                       reinterpret_cast<std::uint8_t*>(out.data()));
    // A stream that decodes cleanly but yields fewer bytes than the record states is refused too.
    if (res != BROTLI_DECODER_RESULT_SUCCESS || out_size != rec.size) return std::nullopt;
    return out;
}

std::optional<std::string> asset_bytes(std::string_view key) {
    const AssetRecord* rec = find_asset(key);
    if (!rec) return std::nullopt;
    return decompress(*rec);
}

}  // namespace vx::shell
