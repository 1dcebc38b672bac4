// Loading a recording for playback, one loader per shape: a packaged container (format 1 decoded
// whole here, format 2 opened windowed), one raw working file, or a whole session from its raw
// buckets. Each ends by installing the timeline and returns its summary; a failed load installs
// nothing. They run on the blocking pool. See docs/playback.md.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "playback/timeline.hpp"
#include "recording/kvex_reader.hpp"
#include "recording/sessions_catalogue.hpp"

namespace vx::playback {

// Raw recordings are read whole, so each file, and a session's files together, stay below this.
inline constexpr std::uint64_t kRawSizeLimit = 209'715'200;

Result<RecordingSummary> load_container_for_playback(const std::filesystem::path& path);
Result<RecordingSummary> load_raw_file_for_playback(const std::filesystem::path& path);
// A running session plays up to 5 seconds before the clock's now.
Result<RecordingSummary> load_session_buckets(const recording::Session& session, const Clock& clock = system_clock());
// What a working file opened on its own (`alone`) says when it holds no chunk at all; one of a
// session's files may well be empty.
inline constexpr std::string_view kRawFileEmpty = "this recording file is empty - nothing was ever written to it";
inline constexpr std::string_view kRawFileHeaderOnly =
    "this recording file holds only its header - nothing was sealed into it yet";
inline constexpr std::string_view kRawFileFirstChunkCut =
    "this recording file's first chunk runs past its end - the file was cut short";

Result<void> read_raw_files(const std::filesystem::path& path, std::string_view bucket, TimelineBuilder& builder,
                            const std::optional<TimeRange>& window, bool alone = false);

// The session behind load_recording_session: its container when it has a readable one, else its
// raw buckets.
Result<RecordingSummary> load_session_job(std::string_view id);

// A per-object tracking file's name, "<domain>-<safe object id>-<start second>.kvexw", read back.
// The safe id may itself hold "-" while the start second never does, so the id ends at the LAST
// "-". The one parser of these names: every reader of them goes through it.
struct TrackedFileName {
    std::string kind;   // "tracked_aircraft", ...; "unknown" when no domain prefix matches
    std::optional<std::string> label;  // present (maybe empty) for a known kind
    std::int64_t start = 0;            // 0 when the part after the last "-" is not a decimal
};
TrackedFileName parse_tracked_file_name(std::string_view name);

// ---- format-2 containers, opened windowed --------------------------------------------------

// What the segment loader needs; shared by the installed timeline and any decoding in progress.
struct SegmentSource {
    std::filesystem::path path;
    std::string header_bytes;
    std::string salt;
    std::map<std::uint32_t, recording::KvexSegment> segments;
    std::uint8_t version = 2;
};

// What the meta segments of one windowed open may cost (tests lower it).
struct MetaBudget {
    std::uint64_t text = kMaxMetaText;
    std::uint64_t lines = kMaxMetaLines;
};

Result<RecordingSummary> open_container_windowed(const std::filesystem::path& path,
                                                 const recording::ContainerHeader& header,
                                                 const MetaBudget& budget = {});
// Reads and decrypts one segment; callable from any thread, any number of times.
Result<std::string> load_segment(const SegmentSource& source, std::uint32_t i);

}  // namespace vx::playback
