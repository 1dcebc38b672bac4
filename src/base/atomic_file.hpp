// Whole-file writes that never leave a half-written file in place: the bytes go to a temporary
// file in the same folder, are flushed to disk, and the temporary file is renamed over the target.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vx {

struct AtomicWriteOptions {
    // Permission bits of the new file (for example 0600 for files holding secrets).
    std::optional<std::filesystem::perms> mode;
};

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               AtomicWriteOptions options = {});

// The same for a text too large to be held whole: `produce` appends to `out` and calls `spill()`
// now and then, which writes out what `out` holds once it is past a chunk and empties it, so the
// file's text is never in memory at once. The last of `out` is written after `produce` returns.
// A failed write is reported when everything is written; later spills then write nothing.
using TextProducer = std::function<void(std::string& out, const std::function<void()>& spill)>;
Result<void> write_file_atomic_streamed(const std::filesystem::path& target, const TextProducer& produce,
                                        AtomicWriteOptions options = {});

// Reads a whole file; the error is the system's text.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace vx
