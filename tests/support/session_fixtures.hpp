// Recording sessions on disk for the session-management and reconcile tests: bucket files written
// by the real working-file writer and containers made by the real packager, both under the
// recording key material the app itself uses, so package_session and the reader open them.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "recording/kvex_packager.hpp"
#include "recording/sessions_catalogue.hpp"
#include "support/kvex_support.hpp"

namespace vx::test {

// One bucket of two aircraft lines at <folder>/work/<id>/<name>; its path.
inline std::string make_bucket(const std::filesystem::path& folder, const std::string& id,
                               const std::string& name = "rec-20231114-2215.kvexw") {
    const auto p = folder / "work" / id / name;
    std::filesystem::create_directories(p.parent_path());
    write_bucket(p, {{line(1500, "aircraft", R"({"icao24":"abc"})"), line(1501, "aircraft", R"({"icao24":"abd"})")}},
                 sealed::recording_key_material());
    return p.string();
}

// A finished row over the given bucket files.
inline recording::Session stopped_row(std::string id, std::vector<std::string> files = {},
                                      std::int64_t started = 1000) {
    recording::Session s;
    s.id = std::move(id);
    s.name = "Evening flights";
    s.started_ts = started;
    s.ended_ts = started + 600;
    s.files = std::move(files);
    return s;
}

// A container at `dest` whose header declares `declared_id` and `scene`; its path.
inline std::string make_container(const std::filesystem::path& dest, const std::string& declared_id,
                                  std::string_view scene = R"({"recordedDomains":["aircraft"]})") {
    const auto bucket = dest.parent_path() / ".fixture" / (dest.stem().string() + ".kvexw");
    std::filesystem::create_directories(bucket.parent_path());
    write_bucket(bucket, {{line(1500, "aircraft", R"({"icao24":"abc"})")}}, sealed::recording_key_material());
    recording::PackageSource s;
    s.id = declared_id;
    s.name = "Copied in";
    s.started_ts = 1000;
    s.ended_ts = 1600;
    s.scene = *json::parse(scene);
    s.files = {bucket.string()};
    (void)recording::package_recording(s, std::nullopt, dest);
    std::filesystem::remove_all(bucket.parent_path());
    return dest.string();
}

inline void set_mtime(const std::filesystem::path& p, std::int64_t unix_s) {
    const struct timespec ts[2] = {{static_cast<time_t>(unix_s), 0}, {static_cast<time_t>(unix_s), 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

inline std::int64_t mtime_s(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mtim.tv_sec;
}

}  // namespace vx::test
