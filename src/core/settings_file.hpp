// The file handling shared by the two settings files in the data root (user-prefs.json and
// api-keys.json): each is replaced whole on every save, and a file that no longer reads is moved
// aside next to itself before the first save over it, so that a damaged file never costs the
// user what it held.
#pragma once
#include <sys/types.h>

#include <cstddef>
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

// Replaces the whole file with `bytes`: they go to a temporary file in the same folder first, and
// only once that is flushed is the old file looked at. A regular file that was read whole and no
// longer decodes is then renamed to "<name>.unreadable-<unix-seconds>" (one log line) before the
// new file is renamed into place. A file that cannot be read (descriptors, I/O), a failed write
// or a failed set-aside leave the disk as it was. Errors are the system's description.
Result<void> save_settings_file(const std::filesystem::path& file, std::string_view bytes,
                                const SaveSettingsOptions& options);

// Reads a whole file; the error is the system's description of the failure.
Result<std::string> read_settings_file(const std::filesystem::path& file);

// Makes the data root private to the user before anything is written into it: created 0700 with
// its missing parents, tightened to 0700 when it is ours with looser bits, "api-keys.json"
// tightened to 0600, and the temporary files of settings saves that a killed process left behind
// (they hold key text) removed. Problems are logged; none stops start-up.
void secure_data_root(const std::filesystem::path& data_root);

// The system calls of the settings files, replaceable by tests that need a disk that fails.
struct SettingsFileCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*read)(int fd, void* buf, std::size_t n);
    ssize_t (*write)(int fd, const void* buf, std::size_t n);
};
// Returns the calls in use before.
SettingsFileCalls set_settings_file_calls(SettingsFileCalls calls);
SettingsFileCalls real_settings_file_calls();

// The system's description of an errno value ("Permission denied").
std::string system_error_text(int error_number);

}  // namespace vx::core
