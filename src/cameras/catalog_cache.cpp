/*
 * Seals the catalogue into one encrypted file and opens it again. Saving turns the document into
 * sorted text, builds the header, derives a key from the header's salt and the installation's
 * bytes, then encrypts the text in place. Loading checks the size, magic and version, derives the
 * same key from the stored salt, and parses the text only after decryption has succeeded. The key
 * material and the installation bytes are kept in process-wide state, each behind its own mutex.
 */
#include "cameras/catalog_cache.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace vx::cameras {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// The default catalogue key material (arbitrary bytes; a setting overrides it).
constexpr sealed::KeyMaterial kBuiltinCatalogKey = {
    0x3d, 0x91, 0x0e, 0xa7, 0x54, 0xc2, 0x18, 0x6b, 0xf0, 0x27, 0x8e, 0x43, 0xb9, 0x65, 0x1a, 0xdc,
    0x72, 0x0f, 0xe8, 0x36, 0x9b, 0x4d, 0xa1, 0x57, 0xc8, 0x2e, 0x84, 0x13, 0x6f, 0xd5, 0x39, 0xba};

// Guards key_setting, which is empty until the first read or an explicit set.
std::mutex key_mutex;
std::optional<sealed::KeyMaterial> key_setting;

// Guards the map below and is held through the file work, so two first calls for one root cannot
// each create different bytes.
std::mutex install_mutex;
std::map<fs::path, std::string> install_bytes_by_root;

// Recurses through objects and arrays, so nested objects are sorted as well, while array items
// keep their order.
void write_sorted(std::string& out, const bj::value& v) {
    switch (v.kind()) {
    case bj::kind::object: {
        const auto& o = v.as_object();
        std::vector<const bj::key_value_pair*> members;
        members.reserve(o.size());
        for (const auto& kv : o) members.push_back(&kv);
        // Sorts pointers, leaving the document untouched and copying no values. string_view
        // compares bytes as unsigned, so "Z" comes before "a".
        std::stable_sort(members.begin(), members.end(),
                         [](auto* a, auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
        out.push_back('{');
        bool first = true;
        for (auto* kv : members) {
            if (!first) out.push_back(',');
            first = false;
            json::append_string(out, kv->key());
            out.push_back(':');
            write_sorted(out, kv->value());
        }
        out.push_back('}');
        break;
    }
    case bj::kind::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v.as_array()) {
            if (!first) out.push_back(',');
            first = false;
            write_sorted(out, e);
        }
        out.push_back(']');
        break;
    }
    default:
        out += json::to_text(v);
    }
}

}  // namespace

// The environment is read at most once, on the first call that finds no setting; later changes to
// the variable have no effect. The returned reference names the shared setting, so a later
// set_catalog_key_material shows through it.
const sealed::KeyMaterial& catalog_key_material() {
    std::lock_guard lock(key_mutex);
    if (!key_setting) {
        key_setting = kBuiltinCatalogKey;
        if (const char* env = std::getenv("VANTORIX_CATALOG_KEY_MATERIAL"); env && *env) {
            if (auto k = sealed::key_material_from_hex(env)) key_setting = *k;
            else log::info("catalog", "VANTORIX_CATALOG_KEY_MATERIAL is not 64 hex digits; the built-in default is used");
        }
    }
    return *key_setting;
}

// Called before the first read, this keeps the environment from being consulted at all. Copies
// sealed under other material no longer open.
void set_catalog_key_material(const sealed::KeyMaterial& ikm) {
    std::lock_guard lock(key_mutex);
    key_setting = ikm;
}

Result<std::string> install_specific_bytes(const fs::path& data_root) {
    std::lock_guard lock(install_mutex);
    if (auto it = install_bytes_by_root.find(data_root); it != install_bytes_by_root.end()) return it->second;
    const fs::path file = data_root / kInstallBytesFile;
    // A file that cannot be read or is not exactly 32 bytes long is treated as absent and replaced
    // below; copies sealed with the former bytes then stop opening.
    if (auto existing = read_file(file); existing && existing->size() == 32) {
        install_bytes_by_root[data_root] = *existing;
        return *existing;
    }
    auto fresh = sealed::os_random_bytes(32);
    if (!fresh) return fresh;
    std::error_code ec;
    fs::create_directories(data_root, ec);
    if (ec) return err("install bytes: " + ec.message());
    // The bytes are remembered only after the write succeeds. Otherwise this run could seal a copy
    // with bytes that the next run could not find.
    if (auto w = write_file_atomic(file, *fresh, {.mode = fs::perms::owner_read | fs::perms::owner_write}); !w) {
        return err("install bytes: " + w.error());
    }
    install_bytes_by_root[data_root] = *fresh;
    return *fresh;
}

Result<sealed::Key> derive_catalog_cache_key(std::string_view file_salt, std::string_view install_bytes,
                                             const sealed::KeyMaterial& ikm) {
    // The order is part of the format: 16 salt bytes, then the installation's 32, make a 48-byte
    // HKDF salt. Swapping them would give another key and make existing copies unreadable.
    std::string salt(file_salt);
    salt.append(install_bytes);
    auto key = sealed::derive_key(salt, ikm, kCatalogKeyLabel);
    if (!key) return err(std::string(sealed::kKeyDerivationFailed));
    return key;
}

std::string catalog_text(const bj::value& doc) {
    std::string out;
    write_sorted(out, doc);
    return out;
}

Result<std::string> seal_catalog(const bj::value& doc, const CacheSaveEnv& env) {
    // This string is the plaintext now and becomes the ciphertext with its tag when sealed below.
    std::string text = catalog_text(doc);
    auto salt = env.random(16);
    if (!salt) return err(salt.error());
    auto nonce_bytes = env.random(12);
    if (!nonce_bytes) return err(nonce_bytes.error());
    auto nonce = sealed::nonce_from_bytes(*nonce_bytes);
    // Checked before the header is built, as a random source may return the wrong number of bytes
    // and the loader relies on fixed offsets.
    if (salt->size() != 16 || !nonce) return err(std::string(sealed::kRandomUnavailable));
    // Field order and sizes must match the offsets in load_catalog_cache: 8 + 1 + 16 + 12 + 8 = 45
    // bytes.
    std::string header(kCatalogCacheMagic);
    header.push_back(1);
    header += *salt;
    header += *nonce_bytes;
    sealed::put_le64(header, static_cast<std::uint64_t>(std::max<std::int64_t>(env.now_unix, 0)));
    auto key = derive_catalog_cache_key(*salt, env.install_bytes);
    if (!key) return err(key.error());
    // The header must be complete by now, save time included, because it is authenticated along
    // with the text.
    if (auto s = sealed::seal_single_block(*key, header, *nonce, text); !s) return err("encrypt failed");
    std::string file;
    file.reserve(header.size() + text.size());
    file += header;
    file += text;
    return file;
}

Result<void> save_catalog_cache(const fs::path& data_root, const bj::value& doc, const CacheSaveEnv& env) {
    auto file = seal_catalog(doc, env);
    if (!file) return err(file.error());
    std::error_code ec;
    fs::create_directories(data_root, ec);
    if (ec) return err("cache dir: " + ec.message());
    // A temporary of its own per save, then a rename over the file: concurrent saves never share
    // one half-written temporary.
    if (auto w = write_file_atomic(data_root / kCatalogCacheFile, *file); !w) {
        // The stage is told from the start of the writer's message, so this prefix depends on the
        // wording "cannot replace" in that message.
        return err((w.error().starts_with("cannot replace") ? "cache rename: " : "cache tmp write: ") + w.error());
    }
    log::info("catalog", "cached {} bytes for offline use", file->size());
    return ok();
}

Result<OpenedCatalog> load_catalog_cache(std::string_view file, std::string_view install_bytes) {
    // The smallest size let through is 61: the 45-byte header and a 16-byte tag around an empty
    // text. This check also makes the fixed slices below stay in bounds.
    if (file.size() <= 60) return err("cache truncated");
    if (file.substr(0, 8) != kCatalogCacheMagic) return err("not a catalogue cache");
    const auto version = static_cast<unsigned char>(file[8]);
    // Tested before any key work, so a file of another format version is named as such and not
    // reported as an integrity failure.
    if (version != 1) return err(fmt::format("cache version {} is not {}", version, 1));
    auto key = derive_catalog_cache_key(file.substr(9, 16), install_bytes);
    if (!key) return err(key.error());
    auto nonce = sealed::nonce_from_bytes(file.substr(25, 12));
    // Must be the same 45 bytes that were authenticated when sealing; a changed save time
    // therefore fails the open, just as changed ciphertext does.
    const std::string_view header = file.substr(0, kCatalogHeaderLen);
    std::string body(file.substr(kCatalogHeaderLen));
    if (auto o = sealed::open_single_block(*key, header, *nonce, body); !o) return err(std::string(kCacheIntegrityText));
    auto doc = json::parse(body);
    if (!doc) return err("cache json: " + doc.error());
    // The save time sits at 8 + 1 + 16 + 12 = 37. It is taken from the header only once the open
    // has confirmed those bytes.
    return OpenedCatalog{std::move(*doc), sealed::get_le64(reinterpret_cast<const unsigned char*>(file.data() + 37))};
}

}  // namespace vx::cameras
