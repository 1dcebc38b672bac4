/*
 * Measures resident memory over a process tree. One pass over proc_root collects the parent and
 * name of each readable process; a walk down from the given pid then finds its descendants, and
 * their status texts supply the sizes. Processes may end at any moment, so an unreadable one is
 * skipped, except that the starting pid must have a readable size.
 */
#include "platform/process_memory.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/memory.hpp"

namespace vx::platform {

namespace {

// Reads until the stream ends instead of asking for the size, which /proc files report as 0.
std::optional<std::string> read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Text after the number is allowed: "12 x" gives 12. No leading digits, or a value out of range
// for T, gives nothing.
template <typename T>
std::optional<T> parse_number(std::string_view s) {
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p == s.data()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
    const auto open = text.find(" (");
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    ProcStat st;
    auto pid = parse_number<int>(text.substr(0, open));
    if (!pid) return std::nullopt;
    st.pid = *pid;
    // For "7 (a (b)) S 1 0" this takes "a (b)".
    st.comm = std::string(text.substr(open + 2, close - open - 2));
    // After the name: " <state> <ppid> ..."
    std::string_view rest = text.substr(close + 1);
    // The state is a single character between two spaces, so removing three characters puts the
    // parent pid in front.
    if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
    rest.remove_prefix(3);
    auto ppid = parse_number<int>(rest.substr(0, rest.find(' ')));
    if (!ppid) return std::nullopt;
    st.ppid = *ppid;
    return st;
}

std::optional<std::uint64_t> parse_status_rss(std::string_view text) { return parse_kib_field(text, "VmRSS:"); }

std::optional<std::uint64_t> web_content_resident_bytes(const std::filesystem::path& proc_root, int pid) {
    std::map<int, ProcStat> all;
    std::error_code ec;
    // The error code keeps a failing scan from throwing; the loop ends with what was gathered so
    // far.
    for (std::filesystem::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto text = read_text(it->path() / "stat");
        if (!text) continue;  // the process ended while we looked
        if (auto st = parse_proc_stat(*text)) all.emplace(st->pid, std::move(*st));
    }
    auto rss_of = [&](int p) -> std::optional<std::uint64_t> {
        auto text = read_text(proc_root / std::to_string(p) / "status");
        if (!text) return std::nullopt;
        return parse_status_rss(*text);
    };
    auto self = rss_of(pid);
    if (!self) return std::nullopt;

    std::multimap<int, int> children;
    for (const auto& [p, st] : all) children.emplace(st.ppid, p);
    // A pid reused while we read can make the parent links loop, hence the visited set.
    std::set<int> seen{pid};
    std::vector<int> tree;
    std::vector<int> todo{pid};
    while (!todo.empty()) {
        const int p = todo.back();
        todo.pop_back();
        auto [lo, hi] = children.equal_range(p);
        for (auto it = lo; it != hi; ++it) {
            if (!seen.insert(it->second).second) continue;
            tree.push_back(it->second);
            todo.push_back(it->second);
        }
    }

    std::uint64_t web = 0;
    bool found = false;
    std::uint64_t whole = *self;
    for (int p : tree) {
        auto rss = rss_of(p);
        if (!rss) continue;
        whole += *rss;
        // all[p] finds an existing entry, since tree holds pids taken from all. Linux cuts the
        // command name to 15 characters, so WebKitWebProcess could not be matched in full.
        if (all[p].comm.starts_with("WebKitWeb")) {
            web += *rss;
            found = true;
        }
    }
    // found decides rather than web being above 0, so a match with no resident pages still counts.
    return found ? web : whole;
}

std::optional<std::uint64_t> web_content_resident_bytes() {
    return web_content_resident_bytes("/proc", static_cast<int>(::getpid()));
}

}  // namespace vx::platform
