// Containers are shared between people: any bytes must be refused with a text or read within the
// format's bounds, whether they come as a whole file or as the header's or the index's JSON.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/log.hpp"

#include "recording/kvex_format.hpp"
#include "recording/kvex_reader.hpp"
#include "recording/kvex_verify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    using namespace vx::recording;
    // The readers' log lines would cost more than the reading itself.
    static const bool quiet = (vx::log::set_sink([](std::string_view) {}), true);
    (void)quiet;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)decode_header(bytes);
    if (auto index = decode_index(bytes)) (void)check_container_index(index->segments, 7, size);

    static const fs::path p = fs::temp_directory_path() / ("vx-fuzz-kvex-" + std::to_string(::getpid()) + ".kvex");
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    auto header = read_container_header(p);
    if (!header) return 0;
    if (header->header_len != header->header_bytes.size() || header->header_len > size) __builtin_trap();
    if (auto summary = read_container_summary(p); summary && summary->segments > kKvexMaxSegments) __builtin_trap();
    if (auto index = read_container_index(p, header->header, header->header_bytes)) {
        for (const auto& s : index->segments)
            if (s.offset < header->header_len || s.offset + s.len > size) __builtin_trap();
    }
    (void)open_container_whole(p);
    (void)verify_packaged_container(p);
    return 0;
}
