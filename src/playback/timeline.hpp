// The playback timeline: the one recording held in memory for playback, per domain a time-sorted
// list of recorded frames, the satellite catalogues with the times they were shown and the camera
// path. Loaders sort recorded lines into a TimelineBuilder and install the result; the frame
// queries read it. A generation counter moves on every install and unload, before the lock is
// asked for, so that a query that started on one recording never answers from the next.
// See docs/playback.md.
#pragma once
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/gzip_lines.hpp"

namespace vx::playback {

namespace bj = boost::json;

// Bounds on what one load may decompress: recordings are shared between people, and a small
// gzip body can inflate without end.
inline constexpr std::uint64_t kMaxLoadText = 0x40000000;     // 1 GiB over one whole-file load
inline constexpr std::uint64_t kMaxSegmentText = 0x10000000;  // 256 MiB per decoded segment
inline constexpr std::size_t kMaxRecordedLine = 0x4000000;    // 64 MiB per recorded line
// Lines that play nothing, over one load: a recording holds none but what damage leaves, while
// a forged one of nothing else would cost a parse per few bytes up to the text bound.
inline constexpr std::uint64_t kMaxUnkeptLines = 0x100000;
inline constexpr std::string_view kTooManyUnkeptLines =
    "this recording holds too many lines that play nothing - it was not written by Vantorix";

// What the meta segments of one recording may hold. The packager puts there the scene, the
// camera lines (one a second at most, while the view moves), the satellite catalogues (at most
// 64 MiB of distinct ones, a few carried in from before the span) and the references that stand
// for their repeats, and in a tracked satellite's recording its element sets. Twice the
// catalogues' budget in text and two million lines (more than three weeks of a moving view) are
// far above any recording; a forged meta segment of valid lines past them would cost a parse a
// line and keep what it read.
inline constexpr std::uint64_t kMaxMetaText = 0x8000000;  // 128 MiB over the meta segments of one open
inline constexpr std::uint64_t kMaxMetaLines = 0x200000;  // 2,097,152 over the meta segments of one open
inline constexpr std::string_view kTooManyMetaLines =
    "this recording's meta segments hold more lines than any recording - it was not written by Vantorix";

inline constexpr std::string_view kMainBucket = "main_bucket";

// An inclusive range of Unix seconds.
struct TimeRange {
    std::int64_t from = 0;
    std::int64_t to = 0;
};

struct TimedFrame {
    std::int64_t t = 0;
    bj::value value;
};

struct SatelliteFrame {
    std::int64_t t = 0;
    std::uint64_t catalogue = 0;  // equal numbers: the same catalogue object
    std::shared_ptr<const bj::value> data;
};

// One recorded line of a cached segment: its time and where it sits in the segment's text.
struct LineRef {
    std::int64_t t = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

// A data segment as the text of its aircraft, ships and ground lines with, per domain, their
// times and places (by t, stable); a query parses only the line it answers with. A segment read
// ahead holds its gzip body until a query first needs it.
struct CachedSegment {
    std::string text;
    std::vector<LineRef> aircraft, ships, ground;
    std::string gzip;  // not yet inflated when not empty
};

// One frame time of a domain and the data segment that holds it.
struct IndexedTime {
    std::int64_t t = 0;
    std::uint32_t segment = 0;
    friend bool operator==(const IndexedTime&, const IndexedTime&) = default;
};

struct SegmentStart {
    std::uint32_t segment = 0;
    std::int64_t t0 = 0;
};

// Reads and decrypts one segment of the open container: its gzip body, or an error text.
using SegmentLoader = std::function<Result<std::string>(std::uint32_t segment)>;

// What a windowed (format-2) recording keeps instead of its aircraft, ships and ground frames.
struct WindowedState {
    std::string bucket;
    std::vector<SegmentStart> segments;  // data segments, by t0 (stable)
    std::vector<IndexedTime> aircraft_index, ships_index, ground_index;  // by (t, segment)
    std::vector<std::int64_t> satellite_times;
    std::vector<std::uint32_t> cache_order;  // least recently used first
    std::shared_ptr<const SegmentLoader> segment_loader;
    std::map<std::uint32_t, CachedSegment> segment_cache;
    std::set<std::uint32_t> failed_segments;
    bool damaged = false;
};

struct Timeline {
    std::vector<TimedFrame> aircraft;
    std::vector<TimedFrame> ships;
    std::vector<SatelliteFrame> satellites;
    std::vector<TimedFrame> ground;
    std::vector<TimedFrame> camera;
    std::optional<WindowedState> windowed;
};

struct TimelineBuilder {
    std::vector<TimedFrame> aircraft, ships;
    std::vector<SatelliteFrame> satellites;
    std::vector<TimedFrame> ground, camera;
    std::optional<std::string> damage_note;
    std::optional<bj::value> scene;
    std::uint64_t next_catalogue = 0;
    std::uint64_t event_count = 0;
    // Decompressed bytes this load may still read (kMaxLoadText at the start).
    std::uint64_t text_budget = kMaxLoadText;
    // The meta segments of a windowed open: frame lines of the data domains have no place there
    // and are not kept (nothing would ever show them).
    bool meta_only = false;
    // True once the load is no longer wanted (a later load started, or playback was stopped):
    // reading ends at the next block of text with kSuperseded (outcome `stopped`).
    std::function<bool()> cancelled;
    // Lines that play nothing (not JSON, not an object, no time, or in a meta segment a frame of
    // a data domain), counted against kMaxUnkeptLines: past it reading ends with
    // kTooManyUnkeptLines (outcome `stopped`). Lines outside the window are not counted.
    std::uint64_t unkept = 0;
    // Lines read so far, empty ones included; past `line_budget` (when set) reading ends with
    // kTooManyMetaLines (outcome `stopped`).
    std::uint64_t lines_read = 0;
    std::optional<std::uint64_t> line_budget;
};

// A catalogue seen in one body, by the time it was recorded at.
using CatalogueMap = std::unordered_map<std::int64_t, std::pair<std::uint64_t, std::shared_ptr<const bj::value>>>;

// The one description of a loaded recording. Members in the order of the keys of its JSON form.
struct RecordingSummary {
    std::string path;
    std::string file_kind;
    std::optional<std::string> object_label;  // written as null when absent
    std::int64_t start_ts = 0;
    std::int64_t end_ts = 0;
    std::uint64_t event_count = 0;
    std::uint64_t aircraft_count = 0;
    std::uint64_t ships_count = 0;
    std::uint64_t satellites_count = 0;
    std::uint64_t ground_count = 0;
    bool damaged = false;
    std::optional<bj::value> scene;
    std::optional<std::string> session_id;
    std::optional<std::uint32_t> segments;
    std::optional<std::uint8_t> format_version;
};

bj::value summary_to_json(const RecordingSummary& s);

// The process-wide timeline and its generation.
struct PlaybackState {
    std::shared_mutex lock;
    std::optional<Timeline> timeline;
    std::atomic<std::uint64_t> generation{0};
    // Loads in the order they started, and the newest start that is no longer wanted: a load
    // started later, or an unload, makes every earlier load unwanted.
    std::atomic<std::uint64_t> load_starts{0};
    std::atomic<std::uint64_t> unwanted_up_to{0};
};
PlaybackState& playback_state();

// An install in two steps, so that a later unload or install can be told apart: claim moves the
// generation (before any lock is asked for); install stores the timeline only when nothing has
// claimed since, and otherwise drops it. False: superseded, nothing changed.
std::uint64_t claim_generation();
bool install_claimed(Timeline timeline, std::uint64_t generation);

inline constexpr std::string_view kSuperseded =
    "another recording was opened, or playback was stopped, while this one was loading";

// Starts a load: every load started before it is no longer wanted. The function says whether
// this one is no longer wanted either (a later load started, or playback was stopped).
std::function<bool()> overtaken_from_now();
// Marks every load started so far as no longer wanted (an unload).
void cancel_started_loads();

// Feeds every line of one gzip body to event_to_snapshot with a catalogue map of its own. A fault
// of unresolved catalogue references becomes first_error when the body read cleanly otherwise.
// Reading stops at the builder's text budget (output_limit_hit in the outcome).
GzipLinesOutcome parse_event_lines(TimelineBuilder& builder, std::string_view body, std::string_view bucket,
                                   const std::optional<TimeRange>& window);

// The reading under parse_event_lines, with the catalogue map and the unresolved count of the
// caller (the meta segments of one windowed open share them).
GzipLinesOutcome read_event_lines(TimelineBuilder& builder, std::string_view body, std::string_view bucket,
                                  const std::optional<TimeRange>& window, CatalogueMap& catalogues,
                                  std::uint64_t& unresolved);

// Sorts one recorded line into the builder; unusable lines are dropped without a word.
void event_to_snapshot(std::string_view line, std::string_view bucket, TimelineBuilder& builder,
                       const std::optional<TimeRange>& window, CatalogueMap& catalogues, std::uint64_t& unresolved);

bool is_tracked_bucket(std::string_view bucket);

// Sorts the builder's lists, works out the bounds, installs the timeline and describes it.
Result<RecordingSummary> build_playback_timeline(TimelineBuilder builder, std::string path, std::string file_kind,
                                                 std::optional<std::string> object_label,
                                                 std::optional<std::string> session_id,
                                                 std::optional<bj::value> scene, std::optional<TimeRange> extent);

// Stable sorts by t: frames of equal times keep the order they were read in.
void sort_by_t(std::vector<TimedFrame>& frames);
void sort_by_t(std::vector<SatelliteFrame>& frames);

// "%Y-%m-%d %H:%M:%S" in UTC; empty outside the representable range.
std::string format_playback_time(std::int64_t seconds);

// The clear refusal of a body that decompresses past its bound.
std::string too_much_text_error(std::uint64_t limit);
// The same for the meta segments of one windowed open.
std::string too_much_meta_error(std::uint64_t limit);

// Text for the page and the log from a path or name that may hold bytes that are not UTF-8.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vx::playback
