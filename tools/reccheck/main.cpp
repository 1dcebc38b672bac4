// reccheck: opens every recording file under a recordings folder with the app's own readers and
// prints one JSON object, for the recording e2e and the crash trials:
//   reccheck <recordings folder>
//   {"containers":[{"path","ok","error","lines","lastT","kinds"}],
//    "workingFiles":[{"path","session","ok","error","damage","lines","lastT","lastCameraT"}],
//    "trackedFiles":[...as workingFiles, the per-object files of work/tracked...],
//    "trackingCatalogue":[the running per-object sessions as idx-tracked.kvexw holds them] or null}
// The catalogue is read before the files it counts, so a count never runs ahead of them.
// A container is checked as the packager checks its own output (header, index, every segment);
// its last time is the newest segment end. A working file is read leniently, as packaging and
// playback read it, and its gzip members are inflated one after the other to find the newest line.
#include <zlib.h>

#include <boost/json.hpp>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "base/json.hpp"
#include "recording/kvex_reader.hpp"
#include "recording/kvex_verify.hpp"
#include "recording/working_file.hpp"

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace vx::recording;

namespace {

struct Lines {
    std::uint64_t count = 0;
    std::int64_t last_t = 0;
    std::int64_t last_camera_t = 0;
    std::string error;
};

void take_line(std::string_view line, Lines& out) {
    if (line.empty()) return;
    ++out.count;
    boost::system::error_code ec;
    bj::value v = bj::parse(line, ec);
    if (ec || !v.is_object()) {
        if (out.error.empty()) out.error = "a line is not a JSON object";
        return;
    }
    const auto& o = v.as_object();
    const auto* t = o.if_contains("t");
    if (!t || !t->is_int64()) return;
    const std::int64_t ts = t->as_int64();
    out.last_t = std::max(out.last_t, ts);
    const auto* kind = o.if_contains("kind");
    if (kind && kind->is_string() && kind->as_string() == "camera") out.last_camera_t = std::max(out.last_camera_t, ts);
}

// Every gzip member of `bytes` in turn, split into lines.
Lines inflate_members(std::string_view bytes) {
    Lines out;
    std::string pending;
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        out.error = "zlib would not start";
        return out;
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    char buf[65536];
    while (z.avail_in > 0) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        const int rc = inflate(&z, Z_NO_FLUSH);
        pending.append(buf, sizeof buf - z.avail_out);
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            take_line(std::string_view(pending).substr(0, nl), out);
            pending.erase(0, nl + 1);
        }
        if (rc == Z_STREAM_END) {
            inflateReset(&z);
            continue;
        }
        if (rc != Z_OK) {
            out.error = "a gzip member does not inflate";
            break;
        }
    }
    inflateEnd(&z);
    if (!pending.empty() && out.error.empty()) out.error = "the last line has no line feed";
    return out;
}

// A file the app removed between the listing and the read (a finished recording packaged
// meanwhile) is no longer there, and is left out rather than reported as one that does not open.
bool gone(const fs::path& p) {
    std::error_code ec;
    return !fs::exists(fs::symlink_status(p, ec));
}

std::optional<bj::object> check_container(const fs::path& p) {
    bj::object o;
    o["path"] = p.string();
    auto verified = verify_packaged_container(p);
    if (!verified && gone(p)) return std::nullopt;
    o["ok"] = static_cast<bool>(verified);
    o["error"] = verified ? bj::value(nullptr) : bj::value(verified.error());
    o["lines"] = verified ? *verified : 0;
    std::int64_t last = 0;
    std::set<std::string> kinds;
    if (auto h = read_container_header(p)) {
        if (auto idx = read_container_index(p, h->header, h->header_bytes)) {
            for (const auto& s : idx->segments) {
                last = std::max(last, s.t1);
                kinds.insert(s.kinds.begin(), s.kinds.end());
            }
        }
    }
    o["lastT"] = last;
    bj::array k;
    for (const auto& x : kinds) k.push_back(bj::value(x));
    o["kinds"] = std::move(k);
    return o;
}

std::optional<bj::object> check_working(const fs::path& p, const fs::path& work) {
    bj::object o;
    o["path"] = p.string();
    o["session"] = fs::relative(p.parent_path(), work).string();
    auto chunks = read_working_chunks_file(p);
    if (!chunks && gone(p)) return std::nullopt;
    o["ok"] = static_cast<bool>(chunks);
    o["error"] = chunks ? bj::value(nullptr) : bj::value(chunks.error());
    o["damage"] = chunks && chunks->damage ? bj::value(*chunks->damage) : bj::value(nullptr);
    Lines lines;
    if (chunks) lines = inflate_members(chunks->plaintext);
    o["lines"] = lines.count;
    o["lastT"] = lines.last_t;
    o["lastCameraT"] = lines.last_camera_t;
    o["linesError"] = lines.error.empty() ? bj::value(nullptr) : bj::value(lines.error);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: reccheck <recordings folder>\n";
        return 2;
    }
    const fs::path base = argv[1];
    // First, so that its counts are never newer than the files read after it.
    bj::value catalogue = nullptr;
    if (auto text = read_working_file(base / "work" / "tracked" / "idx-tracked.kvexw"); text && *text) {
        if (auto v = vx::json::parse(**text)) catalogue = std::move(*v);
    }
    bj::array containers;
    bj::array working;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base / "sessions", ec)) {
        if (!e.is_regular_file() || e.path().extension() != ".kvex") continue;
        if (auto o = check_container(e.path())) containers.push_back(std::move(*o));
    }
    const fs::path work = base / "work";
    for (const auto& dir : fs::directory_iterator(work, ec)) {
        if (!dir.is_directory() || dir.path().filename() == "tracked") continue;
        std::error_code inner;
        for (const auto& e : fs::directory_iterator(dir.path(), inner)) {
            if (!e.is_regular_file() || e.path().extension() != ".kvexw") continue;
            if (auto o = check_working(e.path(), work)) working.push_back(std::move(*o));
        }
    }
    bj::array tracked;
    for (const auto& e : fs::directory_iterator(work / "tracked", ec)) {
        const std::string name = e.path().filename().string();
        if (!e.is_regular_file() || e.path().extension() != ".kvexw" || name.starts_with("idx-")) continue;
        if (auto o = check_working(e.path(), work)) tracked.push_back(std::move(*o));
    }
    bj::object out;
    out["containers"] = std::move(containers);
    out["workingFiles"] = std::move(working);
    out["trackedFiles"] = std::move(tracked);
    out["trackingCatalogue"] = std::move(catalogue);
    std::cout << vx::json::to_text(out) << "\n";
    return 0;
}
