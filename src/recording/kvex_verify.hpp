// Reading a freshly packaged container back from disk as a reader would, before the packager
// lets it replace anything: header, footer and index sound, every segment where the index says and
// opening under the container key, meta segments and the last segment decompressing to lines.
#pragma once
#include <cstdint>
#include <filesystem>

#include "base/result.hpp"
#include "base/sealed_block.hpp"

namespace vx::recording {

// The number of lines the container declares, or the first failure met.
Result<std::uint64_t> verify_packaged_container(const std::filesystem::path& path,
                                                const sealed::KeyMaterial& ikm = sealed::recording_key_material());

}  // namespace vx::recording
