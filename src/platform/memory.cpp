/*
 * Finds the machine's memory size and derives the web view's heap limit from it.
 * total_physical_memory asks the kernel first and falls back to scanning /proc/meminfo with
 * parse_kib_field. A missing figure travels as an empty optional, which the two MiB helpers
 * accept.
 */
#include "platform/memory.hpp"

#include <sys/sysinfo.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace vx::platform {

// The first line starting with key decides: a malformed figure there gives none, without trying
// later lines. "MemTotal:  16 kB" gives 16384.
std::optional<std::uint64_t> parse_kib_field(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        std::uint64_t kib = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
        if (ec != std::errc{} || p == line.data()) return std::nullopt;
        std::string_view unit(p, static_cast<std::size_t>(line.data() + line.size() - p));
        while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
        if (unit != "kB") return std::nullopt;
        // Tested before multiplying, since unsigned overflow would wrap to a small, wrong figure.
        if (kib > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
        return kib * 1024;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_meminfo_total(std::string_view text) {
    return parse_kib_field(text, "MemTotal:");
}

std::optional<std::uint64_t> total_physical_memory() {
    struct sysinfo info {};
    if (::sysinfo(&info) == 0 && info.totalram > 0) {
        // totalram counts blocks of mem_unit bytes. Reading a zero unit as 1 also keeps the
        // division below defined.
        const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
        const std::uint64_t ram = info.totalram;
        if (ram <= std::numeric_limits<std::uint64_t>::max() / unit) return ram * unit;
    }
    std::ifstream in("/proc/meminfo");
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return parse_meminfo_total(text.str());
}

std::uint64_t heap_ceiling_mib(std::optional<std::uint64_t> total_bytes) {
    constexpr std::uint64_t fallback = 4096, floor = 2048, ceiling = 24576;
    if (!total_bytes || *total_bytes < (1ull << 20)) return fallback;
    // Shifting by 21 halves the bytes and converts to MiB: 8 GiB gives 4096, while 2 GiB gives
    // 1024 and is raised to 2048.
    const std::uint64_t half_mib = *total_bytes >> 21;
    if (half_mib < floor) return floor;
    if (half_mib > ceiling) return ceiling;
    return half_mib;
}

std::uint64_t physical_memory_mib(std::optional<std::uint64_t> total_bytes) {
    return total_bytes ? (*total_bytes >> 20) : 0;
}

}  // namespace vx::platform
