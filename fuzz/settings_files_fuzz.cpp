// The two settings files are the user's own disk, but anything may have written them: any bytes
// must load or be refused cleanly, and whatever loads must save and load back to the same value.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "core/api_key_store.hpp"
#include "core/user_prefs.hpp"

namespace {

namespace fs = std::filesystem;

fs::path fresh_root() {
    static const fs::path base = [] {
        std::string pattern = (fs::temp_directory_path() / "vx-fuzz-settings-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        vx::log::set_sink([](std::string_view) {});  // the loaders' lines are not the subject here
        static const std::string made = pattern;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(made, ec);
        });
        return fs::path(pattern);
    }();
    static std::uint64_t n = 0;
    const fs::path root = base / std::to_string(n++ % 4);
    fs::remove_all(root);
    fs::create_directories(root);
    return root;
}

void put(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const fs::path root = fresh_root();
    put(root / "api-keys.json", text);
    put(root / "user-prefs.json", text);

    const vx::core::ApiKeyStore store = vx::core::load_api_key_store(root);
    if (!vx::core::save_api_key_store(root, store).ok()) __builtin_trap();
    if (!(vx::core::load_api_key_store(root) == store)) __builtin_trap();

    if (auto prefs = vx::core::decode_user_prefs(text)) {
        auto again = vx::core::decode_user_prefs(vx::core::encode_user_prefs(*prefs));
        if (!again || vx::core::encode_user_prefs(*again) != vx::core::encode_user_prefs(*prefs)) __builtin_trap();
    }
    (void)vx::core::load_user_prefs(root);
    return 0;
}
