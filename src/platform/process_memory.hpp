// Resident memory of this process's web-content processes, read from a /proc-like folder.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vx::platform {

struct ProcStat {
    int pid = 0;
    int ppid = 0;
    std::string comm;
};

// The pid, command name and parent pid of a /proc/<pid>/stat text; none when malformed. The
// name may itself hold spaces and parentheses, so it ends at the last ')'.
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// The "VmRSS:" figure of a /proc/<pid>/status text, in bytes; none when missing or malformed.
std::optional<std::uint64_t> parse_status_rss(std::string_view text);

// Resident bytes of the descendants of `pid` whose command name starts with "WebKitWeb" (the
// web views' content processes, which hold the script heaps); when there are none, of `pid`
// and all its descendants. None when not even `pid` could be read.
std::optional<std::uint64_t> web_content_resident_bytes(const std::filesystem::path& proc_root, int pid);

// The same for this process under /proc.
std::optional<std::uint64_t> web_content_resident_bytes();

}  // namespace vx::platform
