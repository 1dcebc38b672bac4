// How much physical memory this machine has.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace vx::platform {

// Total physical memory in bytes, from sysinfo(2) or else /proc/meminfo; none when both fail.
std::optional<std::uint64_t> total_physical_memory();

// The web view's script-heap ceiling: half the physical memory in MiB, kept within 2048..24576;
// 4096 when the figure is missing or below 1 MiB.
std::uint64_t heap_ceiling_mib(std::optional<std::uint64_t> total_bytes);
// Physical memory in MiB for the log line; 0 when the figure is missing.
std::uint64_t physical_memory_mib(std::optional<std::uint64_t> total_bytes);

// The figure of a "<key> <n> kB" line of a /proc text ("MemTotal:", "VmRSS:"), in bytes; none
// when the line is missing or malformed.
std::optional<std::uint64_t> parse_kib_field(std::string_view text, std::string_view key);
// The "MemTotal:" figure of a /proc/meminfo text, in bytes; none when it is missing or malformed.
std::optional<std::uint64_t> parse_meminfo_total(std::string_view text);

}  // namespace vx::platform
