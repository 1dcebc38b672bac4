// Sealed blocks: the one encryption scheme of the files this program writes (recording
// containers, working files, and later the camera cache and the ships snapshot). A file carries a
// random salt and a random base nonce; its key is HKDF-SHA256 of the salt, a 32-byte input key
// material and a label naming the file kind; each block is AES-256-GCM under the base nonce
// combined with the block number, with the file's header bytes plus that number as associated
// data. A block therefore opens only in its own file, under its own header, at its own number.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vx::sealed {

using KeyMaterial = std::array<unsigned char, 32>;
using Key = std::array<unsigned char, 32>;
using Nonce = std::array<unsigned char, 12>;

inline constexpr std::size_t kTagLen = 16;
inline constexpr std::uint32_t kIndexBlock = 0xFFFFFFFFu;

inline constexpr std::string_view kLabelContainerV1 = "vantorix-recording-v1";
inline constexpr std::string_view kLabelContainerV2 = "vantorix-recording-v2";
inline constexpr std::string_view kLabelWorking = "vantorix-recwork-v1";

inline constexpr std::string_view kRandomUnavailable =
    "the OS random number generator is unavailable";
inline constexpr std::string_view kKeyDerivationFailed = "key derivation failed";
inline constexpr std::string_view kBadKeyMaterial = "bad key material";
inline constexpr std::string_view kEncryptionFailed = "encryption failed";
inline constexpr std::string_view kOpenFailed =
    "this recording could not be opened - the file has been modified, or it was not made by "
    "Vantorix.";

// The input key material that recording containers and working files share. It is a setting:
// the value of VANTORIX_RECORDING_KEY_MATERIAL (64 hex digits) when that is set and valid, else
// the built-in default, which every installation carries so that recordings open anywhere. The
// value is never logged or shown.
const KeyMaterial& recording_key_material();
// Replaces the setting for the rest of the process (the settings layer and tests).
void set_recording_key_material(const KeyMaterial& ikm);
const KeyMaterial& builtin_recording_key_material();
// 64 hex digits to key material; nothing when the text is anything else.
std::optional<KeyMaterial> key_material_from_hex(std::string_view hex);

// Where new salts and nonces come from. The default is the operating system's generator; tests
// inject a fixed one so that files come out byte for byte.
using RandomSource = std::function<Result<std::string>(std::size_t n)>;
Result<std::string> os_random_bytes(std::size_t n);

// HKDF-SHA256 (extract with the salt, expand with the label) to a 32-byte AES-256-GCM key. The
// salt is taken as it comes, of any length.
Result<Key> derive_key(std::string_view salt, const KeyMaterial& ikm, std::string_view label);
// The same with input key material of any length (the ships snapshot secret may be longer).
Result<Key> derive_key_from(std::string_view salt, std::string_view ikm, std::string_view label);
// The container's key: label "vantorix-recording-v1" for version 1, "-v2" for anything else.
Result<Key> derive_container_key(std::string_view salt, std::uint8_t version,
                                 const KeyMaterial& ikm = recording_key_material());

Nonce block_nonce(const Nonce& base, std::uint32_t block);
// 12 bytes to a nonce; nothing for any other length.
std::optional<Nonce> nonce_from_bytes(std::string_view bytes);

// Encrypts `buf` in place and appends the tag. Associated data: header bytes + block (LE32).
Result<void> seal_block(const Key& key, std::string_view header, std::uint32_t block,
                        const Nonce& nonce, std::string& buf);
// Authenticates and decrypts `buf` in place, cutting the tag; fails with kOpenFailed.
Result<void> open_block(const Key& key, std::string_view header, std::uint32_t block,
                        const Nonce& nonce, std::string& buf);

// The one-block form of the read-only format-1 container: the header alone is the associated data.
Result<void> seal_single_block(const Key& key, std::string_view header, const Nonce& nonce,
                               std::string& buf);
Result<void> open_single_block(const Key& key, std::string_view header, const Nonce& nonce,
                               std::string& buf);

// Little-endian integers as the file layouts store them.
void put_le32(std::string& out, std::uint32_t v);
void put_le64(std::string& out, std::uint64_t v);
std::uint32_t get_le32(const unsigned char* p);
std::uint64_t get_le64(const unsigned char* p);

}  // namespace vx::sealed
