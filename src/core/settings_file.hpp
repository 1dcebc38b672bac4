// The file handling shared by the two settings files in the data root (user-prefs.json and
// api-keys.json): each is replaced whole on every save, and a file that no longer reads is moved
// aside next to itself before the first save over it, so that a damaged file never costs the
// user what it held.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace vx::core {

// Creates the data root with its missing parents; the data root itself, when it is created here,
// is private to the user (0700). Failures are ignored: the write that follows reports them.
void ensure_data_root(const std::filesystem::path& data_root);

struct SaveSettingsOptions {
    std::string_view log_tag;  // tag of the set-aside log line
    // Whether the bytes now on disk still decode; only files that do not are set aside.
    std::function<bool(std::string_view bytes)> usable;
    std::optional<std::filesystem::perms> mode;  // of the new file
    const Clock* clock = nullptr;                // names the set-aside copy; system clock if null
};

// Replaces the whole file with `bytes` (temporary file in the same folder, then a rename). When
// the file now in place is a regular file that cannot be read or no longer decodes, it is first
// renamed to "<name>.unreadable-<unix-seconds>" and one line is logged; if that rename fails,
// nothing is written. Errors are the system's description of the failure.
Result<void> save_settings_file(const std::filesystem::path& file, std::string_view bytes,
                                const SaveSettingsOptions& options);

// Reads a whole file; the error is the system's description of the failure.
Result<std::string> read_settings_file(const std::filesystem::path& file);

// The system's description of an errno value ("Permission denied").
std::string system_error_text(int error_number);

}  // namespace vx::core
