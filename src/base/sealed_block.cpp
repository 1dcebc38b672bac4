/*
 * Derives file keys with HKDF and encrypts or decrypts buffers in place with AES-256-GCM through
 * OpenSSL's EVP interface. A caller obtains key material, derives a key from it and the file's
 * salt, makes a nonce for each block and then seals or opens that block. The public seal and open
 * functions differ in what they authenticate beside the data and share two internal GCM routines.
 * The key material setting is the one piece of shared state, loaded on first use under a mutex.
 */
#include "base/sealed_block.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/log.hpp"

namespace vx::sealed {
namespace {

// The shared default. Any fixed 32 bytes serve; changing them makes every existing recording
// unreadable, so they never change.
constexpr KeyMaterial kBuiltinRecording = {
    0x5b, 0x2e, 0x91, 0xc4, 0x07, 0xd8, 0x3a, 0x6f, 0xe2, 0x14, 0x88, 0x5d, 0xb9, 0x40, 0x73, 0x1c,
    0xaf, 0x36, 0x0e, 0xd1, 0x62, 0x9b, 0x4c, 0xf5, 0x27, 0x80, 0xbe, 0x19, 0x6a, 0xc3, 0x55, 0xe8};

// The separate flag is needed because any 32 bytes, zeros included, are valid key material, so the
// value alone cannot show whether it has been loaded.
struct Setting {
    std::mutex mutex;
    KeyMaterial value{};
    bool loaded = false;
};

Setting& setting() {
    static Setting s;
    return s;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// With a block number the result is the header plus four bytes: a 100-byte header and block 258
// give 104 bytes ending in 02 01 00 00. Sealing and opening must build identical bytes, or the tag
// check fails.
std::string associated_data(std::string_view header, std::optional<std::uint32_t> block) {
    std::string ad(header);
    if (block) put_le32(ad, *block);
    return ad;
}

// On success buf grows by the 16-byte tag. After a failure it may be partly encrypted and has no
// tag, which is why the callers clear it.
bool gcm_seal(const Key& key, const Nonce& nonce, std::string_view ad, std::string& buf) {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
        return false;
    int n = 0;
    // A null output pointer tells EVP that the input is associated data: authenticated but not
    // encrypted. It has to go in before the first byte of the text.
    if (!ad.empty() &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(ad.data()),
                          static_cast<int>(ad.size())) != 1)
        return false;
    auto* p = reinterpret_cast<unsigned char*>(buf.data());
    // EVP lengths are int: large buffers go through in pieces (GCM is a stream mode).
    std::size_t done = 0;
    while (done < buf.size()) {
        // A 2.5 GiB buffer takes steps of 1, 1 and 0.5 GiB. Each call writes as many bytes as it
        // reads, so input and output can share the same position.
        const int step = static_cast<int>(std::min<std::size_t>(buf.size() - done, 1u << 30));
        if (EVP_EncryptUpdate(ctx.get(), p + done, &n, p + done, step) != 1) return false;
        done += static_cast<std::size_t>(step);
    }
    // The tag exists once the final call has run, so the order of these two calls matters.
    if (EVP_EncryptFinal_ex(ctx.get(), nullptr, &n) != 1) return false;
    unsigned char tag[kTagLen];
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, tag) != 1) return false;
    buf.append(reinterpret_cast<const char*>(tag), kTagLen);
    return true;
}

// Expects ciphertext followed by its tag; exactly 16 bytes is a valid empty block. On failure buf
// keeps its full length but may already be overwritten, so its contents must not be used.
bool gcm_open(const Key& key, const Nonce& nonce, std::string_view ad, std::string& buf) {
    if (buf.size() < kTagLen) return false;
    const std::size_t len = buf.size() - kTagLen;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
        return false;
    int n = 0;
    if (!ad.empty() &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(ad.data()),
                          static_cast<int>(ad.size())) != 1)
        return false;
    auto* p = reinterpret_cast<unsigned char*>(buf.data());
    std::size_t done = 0;
    while (done < len) {
        const int step = static_cast<int>(std::min<std::size_t>(len - done, 1u << 30));
        if (EVP_DecryptUpdate(ctx.get(), p + done, &n, p + done, step) != 1) return false;
        done += static_cast<std::size_t>(step);
    }
    // The tag is read from the last 16 bytes, which the loop left untouched. It must be set before
    // the final call, because that call does the comparison; until it succeeds the decrypted bytes
    // are unverified.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, p + len) != 1) return false;
    if (EVP_DecryptFinal_ex(ctx.get(), nullptr, &n) != 1) return false;
    buf.resize(len);
    return true;
}

}  // namespace

const KeyMaterial& builtin_recording_key_material() { return kBuiltinRecording; }

std::optional<KeyMaterial> key_material_from_hex(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    KeyMaterial out{};
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = nibble(hex[2 * i]);
        const int lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Two digits make one byte, high half first: "3a" gives hi 3 and lo 10, so 3 * 16 + 10 =
        // 58.
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return out;
}

const KeyMaterial& recording_key_material() {
    Setting& s = setting();
    std::lock_guard lock(s.mutex);
    // The environment is read at most once. Later changes to the variable have no effect, and a
    // malformed value falls back to the default with a log line that leaves the value out.
    if (!s.loaded) {
        s.value = kBuiltinRecording;
        if (const char* env = std::getenv("VANTORIX_RECORDING_KEY_MATERIAL"); env && *env) {
            if (auto parsed = key_material_from_hex(env)) {
                s.value = *parsed;
            } else {
                log::info("kvex", "VANTORIX_RECORDING_KEY_MATERIAL is not 64 hex digits; the "
                                  "built-in key material is used");
            }
        }
        s.loaded = true;
    }
    return s.value;
}

void set_recording_key_material(const KeyMaterial& ikm) {
    Setting& s = setting();
    std::lock_guard lock(s.mutex);
    s.value = ikm;
    // Marking the setting as loaded keeps a later first read from replacing this value with the
    // one from the environment.
    s.loaded = true;
}

Result<std::string> os_random_bytes(std::size_t n) {
    std::string out(n, '\0');
    // A request for zero bytes succeeds with an empty string without touching the generator.
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        return err(std::string(kRandomUnavailable));
    return out;
}

Result<Key> derive_key(std::string_view salt, const KeyMaterial& ikm, std::string_view label) {
    return derive_key_from(salt, std::string_view(reinterpret_cast<const char*>(ikm.data()), ikm.size()), label);
}

Result<Key> derive_key_from(std::string_view salt, std::string_view ikm, std::string_view label) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) return err(std::string(kKeyDerivationFailed));
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so this one can be released at once,
    // before the check that may return early.
    EVP_KDF_free(kdf);
    if (!ctx) return err(std::string(kKeyDerivationFailed));
    char digest[] = "SHA256";
    // OpenSSL refuses a zero-length octet parameter pointer on some versions; an empty salt is
    // the same as HKDF's default salt of zeros, so it is simply left out.
    OSSL_PARAM params[5];
    // Counts the filled entries, so that leaving out the salt leaves no gap before the end marker.
    // The five places fit digest, key, salt, label and end.
    int p = 0;
    // Length 0 makes OpenSSL measure the terminated string itself.
    params[p++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[p++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size());
    if (!salt.empty())
        params[p++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
    params[p++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<char*>(label.data()), label.size());
    params[p] = OSSL_PARAM_construct_end();
    Key key{};
    const int rc = EVP_KDF_derive(ctx, key.data(), key.size(), params);
    EVP_KDF_CTX_free(ctx);
    if (rc != 1) return err(std::string(kKeyDerivationFailed));
    return key;
}

Result<Key> derive_container_key(std::string_view salt, std::uint8_t version,
                                 const KeyMaterial& ikm) {
    return derive_key(salt, ikm, version == 1 ? kLabelContainerV1 : kLabelContainerV2);
}

// XORs the block number, low byte first, into the last four nonce bytes. Different numbers give
// different nonces under one base, which GCM needs because a nonce must not repeat under the same
// key. Block 258 (0x0102) changes n[8] by 0x02 and n[9] by 0x01; block 0 returns the base itself.
Nonce block_nonce(const Nonce& base, std::uint32_t block) {
    Nonce n = base;
    n[8] ^= static_cast<unsigned char>(block & 0xff);
    n[9] ^= static_cast<unsigned char>((block >> 8) & 0xff);
    n[10] ^= static_cast<unsigned char>((block >> 16) & 0xff);
    n[11] ^= static_cast<unsigned char>((block >> 24) & 0xff);
    return n;
}

std::optional<Nonce> nonce_from_bytes(std::string_view bytes) {
    if (bytes.size() != 12) return std::nullopt;
    Nonce n{};
    for (std::size_t i = 0; i < 12; ++i) n[i] = static_cast<unsigned char>(bytes[i]);
    return n;
}

// The nonce is used exactly as given; the block number enters just the associated data. The caller
// must therefore pass the nonce that belongs to this block.
Result<void> seal_block(const Key& key, std::string_view header, std::uint32_t block,
                        const Nonce& nonce, std::string& buf) {
    if (!gcm_seal(key, nonce, associated_data(header, block), buf)) {
        // Clearing keeps half-encrypted data or remaining plaintext from being written out by
        // mistake.
        buf.clear();
        return err(std::string(kEncryptionFailed));
    }
    return ok();
}

Result<void> open_block(const Key& key, std::string_view header, std::uint32_t block,
                        const Nonce& nonce, std::string& buf) {
    // A short buffer, a wrong key, header, number or nonce, and altered data all end in the same
    // message.
    if (!gcm_open(key, nonce, associated_data(header, block), buf))
        return err(std::string(kOpenFailed));
    return ok();
}

Result<void> seal_single_block(const Key& key, std::string_view header, const Nonce& nonce,
                               std::string& buf) {
    if (!gcm_seal(key, nonce, header, buf)) {
        buf.clear();
        return err(std::string(kEncryptionFailed));
    }
    return ok();
}

Result<void> open_single_block(const Key& key, std::string_view header, const Nonce& nonce,
                               std::string& buf) {
    if (!gcm_open(key, nonce, header, buf)) return err(std::string(kOpenFailed));
    return ok();
}

// Low byte first whatever the machine's own byte order: 0x01020304 is appended as 04 03 02 01.
void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_le64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Needs four readable bytes at p. The casts come before the shifts because a plain byte is
// promoted to signed int, where a top byte of 128 or more shifted by 24 would not fit.
std::uint32_t get_le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t get_le64(const unsigned char* p) {
    std::uint64_t v = 0;
    // Starts at the highest byte and pushes it up as lower ones follow: 01 02 and six zeros give
    // 0x0201, which is 513.
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

}  // namespace vx::sealed
