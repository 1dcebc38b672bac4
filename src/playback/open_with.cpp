/*
 * Picks a recording out of the command line. Each argument is first judged by its text alone, and
 * the disk is asked only about those that pass.
 */
#include "playback/open_with.hpp"

#include <filesystem>
#include <system_error>

namespace vx::playback {
namespace {

bool is_kvex_extension(const std::filesystem::path& p) {
    const std::string ext = p.extension().string();
    if (ext.size() != 5 || ext[0] != '.') return false;
    static constexpr char want[] = "kvex";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = ext[i + 1];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != want[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> find_open_with_kvex_arg(std::span<const std::string> args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.empty() || a.front() == '-') continue;
        const std::filesystem::path p(a);
        if (!is_kvex_extension(p)) continue;
        // The error_code overload does not throw for a path that cannot be examined; it counts as
        // no match and the search goes on.
        std::error_code ec;
        if (std::filesystem::is_regular_file(p, ec)) return a;
    }
    return std::nullopt;
}

}  // namespace vx::playback
