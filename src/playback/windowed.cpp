// The windowed open of a format-2 container: the index and the meta segments are read, the data
// segments stay on disk until a frame query needs them.
#include <algorithm>
#include <memory>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "playback/loaders.hpp"
#include "recording/kvex_packager.hpp"

namespace vx::playback {
namespace {

// The part of an index entry that the merges below need. The segment number travels with the times
// so that each merged time can still name the segment its frame lies in.
struct SegmentFrameTimes {
    std::vector<std::int64_t> aircraft, ships, ground, satellites;
    std::int64_t t0 = 0;
    std::uint64_t events = 0;
    std::uint32_t i = 0;
    bool meta = false;
};

// A domain without an entry in the segment gives an empty list, so the caller can append or loop
// over the result without a check.
std::vector<std::int64_t> segment_frame_times(const recording::KvexSegment& entry, const char* domain) {
    // The reader has already turned the stored deltas into absolute times.
    auto it = entry.ts.find(domain);
    return it == entry.ts.end() ? std::vector<std::int64_t>{} : it->second;
}

// Orders by time and, for equal times, by segment number. std::sort does not keep equal elements
// in their old order, so without the second key two segments sharing a time could come out either
// way round.
void sort_index(std::vector<IndexedTime>& v) {
    std::sort(v.begin(), v.end(), [](const IndexedTime& a, const IndexedTime& b) {
        return a.t != b.t ? a.t < b.t : a.segment < b.segment;
    });
}

}  // namespace

// Derives the key anew from salt and version on each call instead of keeping it in the source. An
// unknown segment number, a failed derivation and a failed read come back as errors.
Result<std::string> load_segment(const SegmentSource& source, std::uint32_t i) {
    auto it = source.segments.find(i);
    if (it == source.segments.end()) return err(fmt::format("segment {} is not in this recording's index", i));
    auto key = sealed::derive_container_key(source.salt, source.version);
    if (!key) return std::move(key).take_error();
    return recording::read_container_segment(source.path, it->second, *key, source.header_bytes);
}

// Reads the index, feeds the meta segments through a builder, merges the index's frame times into
// sorted lists and installs the result as the timeline. Data segments contribute their index
// entries and are not read here. The generation is claimed at the very end, so an error on the way
// returns before any claim.
Result<RecordingSummary> open_container_windowed(const std::filesystem::path& path,
                                                 const recording::ContainerHeader& ch, const MetaBudget& budget) {
    const recording::KvexHeader& header = ch.header;
    // Taken before the first read, so that an open which begins while the index is being read
    // already counts as overtaking this one.
    const std::function<bool()> overtaken = overtaken_from_now();
    auto index = recording::read_container_index(path, header, ch.header_bytes);
    if (!index) return std::move(index).take_error();
    auto salt = base64::decode(header.kdf.salt);
    if (!salt) return std::move(salt).take_error();

    auto source = std::make_shared<SegmentSource>();
    source->path = path;
    source->header_bytes = ch.header_bytes;
    source->salt = std::move(*salt);
    source->version = header.v;
    std::vector<SegmentFrameTimes> times;
    times.reserve(index->segments.size());
    for (const auto& e : index->segments) {
        SegmentFrameTimes f;
        f.aircraft = segment_frame_times(e, "aircraft");
        f.ships = segment_frame_times(e, "ships");
        f.ground = segment_frame_times(e, "ground");
        f.satellites = segment_frame_times(e, "satellites");
        f.t0 = e.t0;
        f.events = e.events;
        f.i = e.i;
        f.meta = e.meta;
        times.push_back(std::move(f));
        source->segments.emplace(e.i, e);
    }
    // The loader captures this pointer by value, so the path, salt and entries live on with the
    // loader after this function has returned.
    std::shared_ptr<const SegmentSource> shared_source = source;
    auto loader = std::make_shared<const SegmentLoader>(
        [shared_source](std::uint32_t i) { return load_segment(*shared_source, i); });

    const recording::KvexSessionMeta& meta = header.session;
    const std::optional<std::string> tracked_kind = recording::tracked_kind_of_scene(meta.scene);
    const std::string path_text = lossy_utf8(path.native());
    const std::string bucket = tracked_kind ? *tracked_kind : std::string(kMainBucket);
    std::optional<TimeRange> window;
    // A session is limited to the start and end in its header. For a tracked object the window
    // stays empty and the bucket is its kind.
    if (!tracked_kind) window = TimeRange{meta.started_ts, meta.ended_ts};

    TimelineBuilder builder;
    builder.meta_only = true;
    builder.cancelled = overtaken;
    // The caller's budget can lower the builder's own text limit but not raise it.
    builder.text_budget = std::min(builder.text_budget, budget.text);
    builder.line_budget = budget.lines;
    // The first note wins: the later places store theirs only while none is set, so the summary's
    // error text names the earliest damage met.
    if (index->partial) builder.damage_note = "built from partly unreadable source bytes";
    CatalogueMap catalogues;
    std::uint64_t unresolved = 0;
    std::size_t meta_read = 0;
    for (const auto& e : index->segments) {
        if (!e.meta) continue;
        // Asked again before each meta segment, so an overtaken open gives up before the next read
        // instead of finishing them all.
        if (overtaken()) return err(std::string(kSuperseded));
        auto plain = (*loader)(e.i);
        // One unreadable meta segment does not fail the open. It leaves a damage note, and the
        // loop goes on with the next.
        if (!plain) {
            log::info("playback", "meta segment {} could not be read ({})", e.i, plain.error());
            if (!builder.damage_note) builder.damage_note = plain.error();
            continue;
        }
        ++meta_read;
        const std::uint64_t before = builder.event_count;
        const GzipLinesOutcome outcome = read_event_lines(builder, *plain, bucket, window, catalogues, unresolved);
        // A stop or an exceeded output limit abandons the whole open, while damaged input keeps
        // the events that were read around the damage and leaves a note.
        if (outcome.stopped_by) return err(*outcome.stopped_by);
        if (outcome.output_limit_hit) return err(too_much_meta_error(std::min(kMaxLoadText, budget.text)));
        if (outcome.first_error) {
            log::info("playback", "damaged input meta segment {} ({}); re-synced {} time(s), kept {} events", e.i,
                      *outcome.first_error, outcome.resyncs, builder.event_count - before);
            if (!builder.damage_note) builder.damage_note = *outcome.first_error;
        }
    }
    if (unresolved > 0) {
        std::string text = fmt::format("{} satellite frame(s) referenced a catalogue that could not be read", unresolved);
        log::info("playback", "{}", text);
        if (!builder.damage_note) builder.damage_note = std::move(text);
    }

    WindowedState w;
    w.bucket = bucket;
    w.segment_loader = loader;
    for (const auto& f : times) {
        // Stands before the meta check, so satellite times come from every segment. The segment
        // starts and the other three indexes are filled from data segments alone.
        w.satellite_times.insert(w.satellite_times.end(), f.satellites.begin(), f.satellites.end());
        if (f.meta) continue;
        w.segments.push_back({f.i, f.t0});
        for (auto t : f.aircraft) w.aircraft_index.push_back({t, f.i});
        for (auto t : f.ships) w.ships_index.push_back({t, f.i});
        for (auto t : f.ground) w.ground_index.push_back({t, f.i});
    }
    sort_index(w.aircraft_index);
    sort_index(w.ships_index);
    sort_index(w.ground_index);
    std::sort(w.satellite_times.begin(), w.satellite_times.end());
    // Stable, so segments with the same start keep the order of the index.
    std::stable_sort(w.segments.begin(), w.segments.end(),
                     [](const SegmentStart& a, const SegmentStart& b) { return a.t0 < b.t0; });

    std::optional<std::int64_t> lo, hi;
    auto widen = [&](std::int64_t first, std::int64_t last) {
        lo = lo ? std::min(*lo, first) : first;
        hi = hi ? std::max(*hi, last) : last;
    };
    // Relies on the sorts above: front and back are the earliest and latest time only in a sorted
    // list. Aircraft from 100 to 160 and ships from 90 to 150 give 90 to 160; with no frames at
    // all both ends become 0.
    for (const auto* idx : {&w.aircraft_index, &w.ships_index, &w.ground_index})
        if (!idx->empty()) widen(idx->front().t, idx->back().t);
    if (!w.satellite_times.empty()) widen(w.satellite_times.front(), w.satellite_times.back());
    std::int64_t start = lo.value_or(0), end = hi.value_or(0);

    std::uint64_t events = 0;
    // Sums over meta segments too. This sum, not the total the index declares, goes into the
    // summary and decides below whether anything was readable.
    for (const auto& f : times) events += f.events;
    if (events != index->events) {
        log::info("playback",
                  "index disagrees with itself: {} events declared, {} across its segments - trusting the segments",
                  index->events, events);
    }
    // Damage alone is no error; it must come with zero events. An undamaged recording without
    // events still opens.
    if (builder.damage_note && events == 0) {
        return err(fmt::format("this recording is damaged and nothing could be read from it ({}).", *builder.damage_note));
    }
    if (!tracked_kind && events > 0) {
        // Widens a session to its header times, so quiet stretches at either end stay in range:
        // frames from 120 to 180 in a session from 100 to 200 give 100 to 200. A tracked object
        // keeps the range of its frames.
        start = std::min(start, meta.started_ts);
        end = std::max(end, meta.ended_ts);
    }

    sort_by_t(builder.satellites);
    sort_by_t(builder.camera);

    RecordingSummary s;
    if (tracked_kind) {
        s.path = path_text;
        s.file_kind = *tracked_kind;
        s.object_label = recording::object_label_of_scene(meta.scene);
    } else {
        s.path = meta.id;
        s.file_kind = "session";
        s.object_label = meta.name;
        s.session_id = meta.id;
        // The scene in the header takes precedence; the one found in the meta segments is used
        // when the header has none.
        if (!meta.scene.is_null()) {
            s.scene = meta.scene;
        } else if (builder.scene) {
            s.scene = std::move(builder.scene);
        }
    }
    s.start_ts = start;
    s.end_ts = end;
    s.event_count = events;
    // The counts have to be read before w is moved into the timeline further down.
    s.aircraft_count = w.aircraft_index.size();
    s.ships_count = w.ships_index.size();
    s.ground_count = w.ground_index.size();
    s.satellites_count = w.satellite_times.size();
    s.damaged = builder.damage_note.has_value();
    s.segments = static_cast<std::uint32_t>(index->segments.size());
    s.format_version = header.v;
    w.damaged = s.damaged;
    log::info("playback", "opened {} windowed ({} events, {} ac / {} sh / {} sat / {} gr, {} segments incl. {} meta, {}->{})",
              log::excerpt(s.path), events, s.aircraft_count, s.ships_count, s.satellites_count, s.ground_count,
              index->segments.size(), meta_read, format_playback_time(start), format_playback_time(end));

    Timeline tl;
    tl.satellites = std::move(builder.satellites);
    tl.camera = std::move(builder.camera);
    tl.windowed = std::move(w);
    // The last check before the claim. A refused install is reported as superseded too, so the
    // caller sees one error for both cases.
    if (overtaken()) return err(std::string(kSuperseded));
    const std::uint64_t g = claim_generation();
    if (!install_claimed(std::move(tl), g)) return err(std::string(kSuperseded));
    return s;
}

}  // namespace vx::playback
