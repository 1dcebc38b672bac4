// Recordings for the playback tests: bucket files written by the real working-file writer and
// packaged by the real packager, under the process's recording key material (the one playback
// reads with), and the playback state emptied between tests.
#pragma once
#include <boost/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "playback/frames.hpp"
#include "playback/timeline.hpp"
#include "support/kvex_support.hpp"

namespace vx::test {

// Each inner list is one bucket file (one chunk); the session spans 1000..9000 unless told.
inline std::filesystem::path package_buckets(const TempDir& dir, const std::vector<std::vector<std::string>>& buckets,
                                             std::string_view name = "trip.kvex", std::int64_t start = 1000,
                                             std::int64_t end = 9000) {
    const auto& ikm = sealed::recording_key_material();
    std::vector<std::string> files;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        const auto p = dir / fmt::format("rec-20231114-22{:02}.kvexw", i);
        std::filesystem::remove(p);
        write_bucket(p, {buckets[i]}, ikm, static_cast<unsigned char>(0x10 + i * 0x20));
        files.push_back(p.string());
    }
    auto s = session(files, start, end);
    const auto dest = dir / std::string(name);
    auto r = recording::package_recording(s, std::nullopt, dest, options(ikm));
    if (!r) throw std::runtime_error(r.error());
    return dest;
}

// An aircraft frame whose one state names the frame, so that answers can be told apart.
inline std::string aircraft_at(std::int64_t t, std::string_view id) {
    return line(t, "aircraft", fmt::format(R"({{"states":[{{"id":"{}"}}],"time":{}}})", id, t * 1000));
}

// The id of the first state of an aircraft frame, "-" for null.
inline std::string aircraft_id(const boost::json::value& frame) {
    if (frame.is_null()) return "-";
    return std::string(frame.at("states").at(0).at("id").as_string());
}
// The same, of a frame's JSON text as a playback answer carries it.
inline std::string aircraft_id(const std::string& frame_text) { return aircraft_id(boost::json::parse(frame_text)); }

// Nothing loaded, the lock free.
inline void reset_playback() {
    auto& st = playback::playback_state();
    playback::begin_unload();
    std::unique_lock lock(st.lock);
    st.timeline.reset();
}

}  // namespace vx::test
