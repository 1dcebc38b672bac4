// Shared pieces of the recording-format tests: a temporary folder, a fixed random source, the
// test key material, gzip members and golden files.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/gzip.hpp"
#include "base/sealed_block.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {

// The key material the format tests use: bytes 00 to 1f.
inline sealed::KeyMaterial test_key_material() {
    sealed::KeyMaterial k{};
    for (int i = 0; i < 32; ++i) k[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
    return k;
}

// Counts up from `first`: the first call gives first, first+1, ...; the next call continues.
inline sealed::RandomSource counting_random(unsigned char first) {
    auto next = std::make_shared<unsigned char>(first);
    return [next](std::size_t n) -> Result<std::string> {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>((*next)++));
        return out;
    };
}

inline std::string gzip_member(std::string_view text) { return *gzip::compress(text, 6); }

inline std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::filesystem::path fixture(std::string_view name) {
    return std::filesystem::path(VANTORIX_TEST_FIXTURES) / "recording" / std::string(name);
}

// VANTORIX_UPDATE_GOLDEN=1 rewrites golden files instead of comparing with them.
inline bool updating_golden() {
    const char* v = std::getenv("VANTORIX_UPDATE_GOLDEN");
    return v && std::string_view(v) == "1";
}

}  // namespace vx::test
