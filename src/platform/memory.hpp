// How much physical memory this machine has.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace vx::platform {

// Total physical memory in bytes, from sysinfo(2) or else /proc/meminfo; none when both fail.
std::optional<std::uint64_t> total_physical_memory();

// The figure of a "<key> <n> kB" line of a /proc text ("MemTotal:", "VmRSS:"), in bytes; none
// when the line is missing or malformed.
std::optional<std::uint64_t> parse_kib_field(std::string_view text, std::string_view key);
// The "MemTotal:" figure of a /proc/meminfo text, in bytes; none when it is missing or malformed.
std::optional<std::uint64_t> parse_meminfo_total(std::string_view text);

}  // namespace vx::platform
