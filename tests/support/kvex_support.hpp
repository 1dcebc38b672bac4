// Builds recording sessions for the container tests: bucket files written through the real
// working-file writer, and a packaged container read back through the real reader.
#pragma once
#include <boost/json.hpp>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/gzip_lines.hpp"
#include "recording/kvex_packager.hpp"
#include "recording/kvex_reader.hpp"
#include "support/recording_support.hpp"

namespace vx::test {

// One bucket file whose chunks each hold one gzip member of the given lines.
inline void write_bucket(const std::filesystem::path& p, const std::vector<std::vector<std::string>>& chunks,
                         const sealed::KeyMaterial& ikm, unsigned char random_from = 0x10) {
    // The counting source is made once per file and runs on through its chunks, so the same
    // arguments give the same random bytes. With the default the first byte handed out is 0x10,
    // then 0x11, wrapping to 0 after 0xff.
    auto w = recording::open_working_file_for_append(p, recording::WorkingSealing{ikm, counting_random(random_from)});
    for (const auto& lines : chunks) {
        std::string text;
        // The last line gets its line break too, and a chunk without lines still appends a gzip
        // member, of empty text.
        for (const auto& l : lines) text += l + "\n";
        (void)w->append(gzip_member(text));
    }
}

inline std::string line(std::int64_t t, std::string_view kind, std::string_view data) {
    // Doubled braces are fmt's escape for single ones. data goes in as raw JSON and kind is not
    // escaped, so line(1500, "ships", "{}") gives {"data":{},"kind":"ships","t":1500}.
    return fmt::format(R"({{"data":{},"kind":"{}","t":{}}})", data, kind, t);
}

inline recording::PackageSource session(std::vector<std::string> files, std::int64_t start = 1000,
                                        std::int64_t end = 2000) {
    recording::PackageSource s;
    s.id = "ses-20231114-221320";
    s.name = "Evening flights";
    s.started_ts = start;
    s.ended_ts = end;
    s.scene = *json::parse(R"({"recordedDomains":["aircraft","ships"],"view":{"zoom":3}})");
    s.files = std::move(files);
    return s;
}

inline recording::PackageOptions options(const sealed::KeyMaterial& ikm, unsigned char random_from = 0x30) {
    recording::PackageOptions o;
    o.ikm = ikm;
    o.random = counting_random(random_from);
    // The options carry only a pointer to the clock, so it must outlive this call; being static,
    // it is also one clock shared by all options built here.
    static FakeClock clock(1'700'002'000'000);
    o.clock = &clock;
    return o;
}

struct OpenedSegment {
    recording::KvexSegment entry;
    std::vector<std::string> lines;
};

// Every segment of a container, decrypted and split into lines.
inline std::vector<OpenedSegment> open_all_segments(const std::filesystem::path& p, const sealed::KeyMaterial& ikm) {
    std::vector<OpenedSegment> out;
    auto h = recording::read_container_header(p);
    // An unreadable header or index gives an empty result, which looks the same as a container
    // without segments.
    if (!h) return out;
    auto index = recording::read_container_index(p, h->header, h->header_bytes, ikm);
    if (!index) return out;
    auto salt = base64::decode(h->header.kdf.salt);
    // Salt and version come from the container's own header, and the one derived key then opens
    // each of its segments.
    const auto key = *sealed::derive_container_key(*salt, h->header.v, ikm);
    for (const auto& s : index->segments) {
        OpenedSegment o{s, {}};
        auto plain = recording::read_container_segment(p, s, key, h->header_bytes);
        // A segment that cannot be read keeps its place with no lines, so the result still matches
        // the index in count and order.
        if (plain)
            read_gzip_lines_resync(*plain, [&](std::string_view l) { o.lines.emplace_back(l); });
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace vx::test
