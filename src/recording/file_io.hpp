// Small file operations with the error texts of the recording formats: the system's description
// of the failure, read and written with POSIX calls so that a chunk goes out in one write.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace vx::recording {

// The system's description of an errno value.
std::string sys_error(int e);

// Writes all bytes, retrying interrupted writes; a write that accepts nothing is the failure
// "failed to write whole buffer". The error is the bare description.
Result<void> write_all(int fd, std::string_view bytes);

// Reads exactly n bytes at the current position; an early end is "failed to fill whole buffer".
Result<void> read_exact(int fd, char* out, std::size_t n);

// Reads the whole file. `missing` is set (and the result an error) when it does not exist.
Result<std::string> read_whole(const std::filesystem::path& path, bool* missing = nullptr);

// The temporary name beside a target: its extension replaced by "<ext>.<pid>.<unix ns>.tmp".
std::filesystem::path temp_path_beside(const std::filesystem::path& target, std::string_view ext,
                                       const Clock& clock = system_clock());

// Creates the parent folder of a path with its ancestors; the error is "create dir: {}".
Result<void> create_parent_dir(const std::filesystem::path& path);

}  // namespace vx::recording
