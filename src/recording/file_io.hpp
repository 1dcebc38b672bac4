// Small file operations with the error texts of the recording formats: the system's description
// of the failure, read and written with POSIX calls so that a chunk goes out in one write.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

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

// Recordings are files a user opens from anywhere: a name may lead to a device, a pipe or a
// folder, which would be read without end or block a reader for ever.
inline constexpr std::string_view kNotRegularFile = "this is not a regular file - only recording files can be opened";

// Opens a file for reading without waiting (a pipe with no writer would block the open) and
// refuses anything but a regular file with kNotRegularFile; `size` gets its size. The descriptor
// is the caller's to close. `missing` is set when it does not exist.
Result<int> open_regular_for_reading(const std::filesystem::path& path, std::uint64_t* size = nullptr,
                                     bool* missing = nullptr);

// Reads the whole file, a regular one only, at most the size it had when opened. `missing` is set
// (and the result an error) when it does not exist.
Result<std::string> read_whole(const std::filesystem::path& path, bool* missing = nullptr);

// The temporary name beside a target: its extension replaced by "<ext>.<pid>.<unix ns>.tmp".
std::filesystem::path temp_path_beside(const std::filesystem::path& target, std::string_view ext,
                                       const Clock& clock = system_clock());

// Removes from `dir` (not below it) the temporaries temp_path_beside named for a process that no
// longer runs: "<name>.kvex.<pid>.<digits>.tmp" or "<name>.kvexw.<pid>.<digits>.tmp", regular
// files only, never one of this process or
// of a process still running. Returns how many went.
std::size_t remove_dead_temp_files(const std::filesystem::path& dir);

// fs::create_directories, but every folder it makes is its owner's alone (0700): recordings are
// kept in them, and the key that opens recordings is built in. Folders that exist keep their
// mode. True when it made any.
bool create_private_directories(const std::filesystem::path& path, std::error_code& ec);

// Creates the parent folder of a path with its ancestors (each made 0700); the error is
// "create dir: {}".
Result<void> create_parent_dir(const std::filesystem::path& path);

}  // namespace vx::recording
