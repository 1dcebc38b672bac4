// Working files are read back after crashes and full disks: any bytes must read or fail cleanly,
// and an append after opening must always land where a reader finds it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/log.hpp"

#include "recording/working_file.hpp"

namespace {

vx::sealed::KeyMaterial key_material() {
    vx::sealed::KeyMaterial k{};
    for (int i = 0; i < 32; ++i) k[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    using namespace vx::recording;
    // The readers' log lines would cost more than the reading itself.
    static const bool quiet = (vx::log::set_sink([](std::string_view) {}), true);
    (void)quiet;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto ikm = key_material();
    auto chunks = read_working_chunks(bytes, ikm);
    if (chunks && chunks->plaintext.size() > size) __builtin_trap();

    static const fs::path dir = fs::temp_directory_path() / ("vx-fuzz-kvexw-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path p = dir / "rec.kvexw";
    {
        std::ofstream out(p, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    WorkingSealing sealing{ikm, vx::sealed::os_random_bytes};
    auto w = open_working_file_for_append(p, sealing);
    if (!w) return 0;
    const std::uint32_t before = w->next_chunk();
    if (!w->append("appended by the fuzzer\n")) return 0;
    auto back = read_working_chunks_file(w->path(), ikm);
    // What was appended is always the last thing a reader gets, with nothing damaged before it.
    if (!back || back->damage || w->next_chunk() != before + 1) __builtin_trap();
    const std::string_view tail = "appended by the fuzzer\n";
    if (back->plaintext.size() < tail.size() ||
        std::string_view(back->plaintext).substr(back->plaintext.size() - tail.size()) != tail)
        __builtin_trap();
    return 0;
}
