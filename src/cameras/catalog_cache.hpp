// The camera catalogue's offline copy, `catalog-cache.bin` in the data folder:
//
//   0  8   magic "VTXCATC1"
//   8  1   format version 1
//   9  16  salt (new for every save)
//   25 12  nonce (new for every save)
//   37 8   save time, Unix seconds, little-endian (0 before 1970)
//   45 n   AES-256-GCM ciphertext of the catalogue's compact text (object keys in byte order)
//   45+n 16 tag
//
// The whole 45-byte header is the associated data, so a change to any byte fails the open. The
// key is HKDF-SHA256 with the salt followed by this installation's own bytes as HKDF salt, the
// catalogue key material as input and a fixed 30-byte label as info: a copy from another
// installation does not open.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/sealed_block.hpp"

namespace vx::cameras {

inline constexpr std::string_view kCatalogCacheFile = "catalog-cache.bin";
inline constexpr std::string_view kCatalogCacheMagic = "VTXCATC1";
inline constexpr std::size_t kCatalogHeaderLen = 45;
inline constexpr std::string_view kCatalogKeyLabel = "vantorix-camera-catalog-v1-key";
static_assert(kCatalogKeyLabel.size() == 30);
// The file in the data folder that holds this installation's 32 random bytes (mode 0600).
inline constexpr std::string_view kInstallBytesFile = "install-id.bin";
inline constexpr std::string_view kCacheIntegrityText =
    "cache failed its integrity check (tampered, truncated, or written by another install)";

// The catalogue key material: VANTORIX_CATALOG_KEY_MATERIAL (64 hex digits) when set and valid,
// else the built-in default. Never logged or shown.
const sealed::KeyMaterial& catalog_key_material();
void set_catalog_key_material(const sealed::KeyMaterial& ikm);

// This installation's bytes, made once (32 random bytes) in the data root and kept for the run.
Result<std::string> install_specific_bytes(const std::filesystem::path& data_root);

Result<sealed::Key> derive_catalog_cache_key(std::string_view file_salt, std::string_view install_bytes,
                                             const sealed::KeyMaterial& ikm = catalog_key_material());

// The compact text with every object's keys in byte order.
std::string catalog_text(const boost::json::value& doc);

struct CacheSaveEnv {
    std::string install_bytes;
    std::int64_t now_unix = 0;
    sealed::RandomSource random = sealed::os_random_bytes;
};

// The file's bytes (exposed for tests and the benchmark).
Result<std::string> seal_catalog(const boost::json::value& doc, const CacheSaveEnv& env);
// Seals and writes the file atomically; logs "[catalog] cached {} bytes for offline use".
Result<void> save_catalog_cache(const std::filesystem::path& data_root, const boost::json::value& doc,
                                const CacheSaveEnv& env);

struct OpenedCatalog {
    boost::json::value doc;
    std::uint64_t saved_unix = 0;
};
Result<OpenedCatalog> load_catalog_cache(std::string_view file, std::string_view install_bytes);

}  // namespace vx::cameras
