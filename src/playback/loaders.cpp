/*
 * Loads a recording from disk into one timeline, from a single working file, from a session's
 * working files or from a container. These routes parse event lines into a TimelineBuilder and
 * then move it into build_playback_timeline, except that a container whose header version is not 1
 * goes to open_container_windowed. load_session_job picks between container and working files for
 * a session id. A failure that ends a load comes back as error text, while damage that still
 * leaves events is noted in the builder and the load goes on.
 */
#include "playback/loaders.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "recording/session_manage.hpp"
#include "recording/working_file.hpp"

namespace vx::playback {
namespace {

namespace fs = std::filesystem;

// A double, so dividing a byte count by it keeps the fraction for the log and error texts.
constexpr double kMiB = 1048576.0;

struct TrackedPrefix {
    std::string_view prefix;
    std::string_view kind;
};
// No prefix here begins another, so the order of the rows does not affect which one matches.
constexpr TrackedPrefix kTrackedPrefixes[] = {{"aircraft-", "tracked_aircraft"},
                                              {"ships-", "tracked_ships"},
                                              {"satellites-", "tracked_satellites"},
                                              {"ground-", "tracked_ground"}};

// A signed decimal with an optional sign and digits only; anything else (or an overflow) is 0.
std::int64_t decimal_or_zero(std::string_view s) {
    // from_chars accepts a leading minus but not a plus.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s == "-") return 0;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it can't use, so "12x" would pass as 12 without the
    // check that everything was consumed.
    if (ec != std::errc{} || p != s.data() + s.size()) return 0;
    return v;
}

// The first damage wins; later reports reach the log only.
void note_damage(TimelineBuilder& b, const std::string& text) {
    if (!b.damage_note) b.damage_note = text;
}

}  // namespace

// Splits a name into kind, label and start: "ships-north-sea-1700000000.kvexw" gives
// tracked_ships, "north-sea" and 1700000000. With no known prefix, the kind stays "unknown" and
// the rest keeps its defaults.
TrackedFileName parse_tracked_file_name(std::string_view name) {
    TrackedFileName out;
    out.kind = "unknown";
    for (const auto& p : kTrackedPrefixes) {
        if (!name.starts_with(p.prefix)) continue;
        std::string_view rest = name.substr(p.prefix.size());
        if (rest.ends_with(".kvexw")) {
            rest.remove_suffix(6);
        } else if (rest.ends_with(".jsonl.gz")) {
            rest.remove_suffix(9);
        }
        out.kind = std::string(p.kind);
        // Split at the last dash, because the label may itself hold dashes. Without one, the whole
        // remainder is the label and start is left unset.
        const std::size_t dash = rest.rfind('-');
        if (dash == std::string_view::npos) {
            out.label = std::string(rest);
        } else {
            out.label = std::string(rest.substr(0, dash));
            out.start = decimal_or_zero(rest.substr(dash + 1));
        }
        return out;
    }
    return out;
}

// Adds one file's events to a builder that may already hold those of earlier files. Damaged input
// still returns ok, with the damage noted; an error means the file was refused, couldn't be read
// or had its parse stopped.
Result<void> read_raw_files(const fs::path& path, std::string_view bucket, TimelineBuilder& builder,
                            const std::optional<TimeRange>& window, bool alone) {
    const std::string shown = lossy_utf8(path.native());
    std::error_code ec;
    // A failed size query does not end the load, but size is then meaningless, so each use of it
    // below depends on ec being clear.
    const std::uintmax_t size = fs::file_size(path, ec);
    if (!ec) {
        log::info("playback", "loading {} ({:.1f} MB compressed)", log::excerpt(shown), size / kMiB);
        // Bounds the compressed bytes before the file's chunks are read; the text they unpack to
        // has its own limit, checked after parsing.
        if (size > kRawSizeLimit) {
            return err(fmt::format("recording is too large to play back ({:.0f} MB compressed; limit {} MB) - it "
                                   "would exhaust memory. Trim retention or play a smaller bucket.",
                                   size / kMiB, kRawSizeLimit / 1048576));
        }
    }
    if (!recording::is_working_file_path(path)) return err(fmt::format("{} is not an Vantorix working file", shown));
    auto chunks = recording::read_working_chunks_file(path);
    if (!chunks) return std::move(chunks).take_error();
    // A file opened on its own that holds no chunk at all says why, rather than playing as an
    // empty recording.
    if (alone && chunks->plaintext.empty() && !chunks->damage && !ec) {
        if (size == 0) return err(std::string(kRawFileEmpty));
        if (size == recording::kWorkingHeaderLen) return err(std::string(kRawFileHeaderOnly));
        return err(std::string(kRawFileFirstChunkCut));
    }
    // The log reports this file's share only: 120 events before and 150 after is 30 kept.
    const std::uint64_t before = builder.event_count;
    const GzipLinesOutcome outcome = parse_event_lines(builder, chunks->plaintext, bucket, window);
    if (outcome.stopped_by) return err(*outcome.stopped_by);
    if (outcome.output_limit_hit) return err(too_much_text_error(kMaxLoadText));
    // Damage found while reading chunks takes precedence over the first error met while parsing
    // lines.
    std::optional<std::string> damage = chunks->damage ? chunks->damage : outcome.first_error;
    if (damage) {
        log::info("playback", "damaged input {} ({}); re-synced {} time(s), kept {} events", log::excerpt(shown),
                  *damage, outcome.resyncs, builder.event_count - before);
        note_damage(builder, *damage);
    }
    return ok();
}

// A recognised tracked name selects the bucket its lines are filed under and supplies the label.
// Other names, including those that aren't UTF-8, use the main bucket with no label.
Result<RecordingSummary> load_raw_file_for_playback(const fs::path& path) {
    std::string bucket(kMainBucket);
    std::optional<std::string> label;
    const std::string name = path.filename().native();
    if (!name.empty() && is_utf8(name)) {
        TrackedFileName parsed = parse_tracked_file_name(name);
        if (parsed.kind != "unknown") {
            bucket = parsed.kind;
            label = std::move(parsed.label);
        }
    }
    TimelineBuilder builder;
    builder.cancelled = overtaken_from_now();
    if (auto r = read_raw_files(path, bucket, builder, std::nullopt, true); !r) return std::move(r).take_error();
    return build_playback_timeline(std::move(builder), lossy_utf8(path.native()), bucket, std::move(label),
                                   std::nullopt, std::nullopt, std::nullopt);
}

// Builds one timeline from all of a session's working files still on disk. A session with no end
// time is read up to five seconds before now: at 1000 the window ends at 995.
Result<RecordingSummary> load_session_buckets(const recording::Session& session, const Clock& clock) {
    const std::int64_t end = session.ended_ts ? *session.ended_ts : clock.unix_s() - 5;
    std::vector<fs::path> candidates;
    for (const auto& f : session.files) {
        std::error_code ec;
        if (fs::exists(fs::status(f, ec))) candidates.emplace_back(f);
    }
    // Gives a reading order independent of the session's list, which also settles whose damage is
    // noted first.
    std::sort(candidates.begin(), candidates.end());
    if (session.files.empty()) {
        return err(fmt::format("\"{}\" never wrote anything - no layers were on while it ran. Turn Aircraft / Ships "
                               "/ Satellites / Transit on BEFORE pressing record.",
                               session.name));
    }
    if (candidates.empty()) {
        return err(fmt::format("\"{}\" has no recording files left - they were deleted outside the app, or the "
                               "recordings folder changed. (Retention never removes a saved recording.)",
                               session.name));
    }
    // The limit applies to the sum, as read_raw_files checks each file alone: two files at 60% of
    // it would each pass. A file whose size can't be read counts as nothing.
    std::uint64_t total = 0;
    for (const auto& c : candidates) {
        std::error_code ec;
        const auto n = fs::file_size(c, ec);
        if (!ec) total += n;
    }
    if (total > kRawSizeLimit) {
        return err(fmt::format("\"{}\" is too large to play back from its raw files ({:.0f} MB compressed across {} "
                               "files; limit {} MB). Press ⬇ to save it as one recording file first - saved "
                               "recordings have no size limit.",
                               session.name, total / kMiB, candidates.size(), kRawSizeLimit / 1048576));
    }
    TimelineBuilder builder;
    builder.cancelled = overtaken_from_now();
    const TimeRange window{session.started_ts, end};
    std::size_t read = 0;
    for (const auto& c : candidates) {
        auto r = read_raw_files(c, kMainBucket, builder, window);
        if (!r) {
            // Past the text bound every further file would fail the same way; a load no longer
            // wanted stops.
            if (r.error() == too_much_text_error(kMaxLoadText) || r.error() == kSuperseded ||
                r.error() == kTooManyUnkeptLines)
                return std::move(r).take_error();
            log::info("playback", "session {}: skipping {} ({})", log::excerpt(session.id),
                      log::excerpt(lossy_utf8(c.native())), r.error());
            note_damage(builder, r.error());
            continue;
        }
        ++read;
    }
    // Damaged files count as read, so this fails only when every candidate returned an error.
    if (read == 0) return err(fmt::format("none of the files for \"{}\" could be read", session.name));
    std::optional<bj::value> scene;
    if (!session.scene.is_null()) scene = session.scene;
    std::optional<TimeRange> extent;
    // An unfinished session passes no extent, although its reading window has an end.
    if (session.ended_ts) extent = TimeRange{session.started_ts, *session.ended_ts};
    return build_playback_timeline(std::move(builder), session.id, "session", session.name, session.id,
                                   std::move(scene), extent);
}

// The header is read first, so only version 1 is opened whole here.
Result<RecordingSummary> load_container_for_playback(const fs::path& path) {
    auto header = recording::read_container_header(path);
    if (!header) return std::move(header).take_error();
    if (header->header.v != 1) return open_container_windowed(path, *header);

    auto whole = recording::open_container_whole(path);
    if (!whole) return std::move(whole).take_error();
    // Refers into whole, which must therefore stay in place until the summary is built.
    const recording::KvexSessionMeta& meta = whole->header.session;
    TimelineBuilder builder;
    builder.cancelled = overtaken_from_now();
    const GzipLinesOutcome outcome =
        parse_event_lines(builder, whole->body, kMainBucket, TimeRange{meta.started_ts, meta.ended_ts});
    if (outcome.stopped_by) return err(*outcome.stopped_by);
    if (outcome.output_limit_hit) return err(too_much_text_error(kMaxLoadText));
    // The text is dropped before the timeline is built, so nothing in the builder may point into
    // it.
    whole->body = std::string();
    if (outcome.first_error) {
        log::info("playback", "damaged input recording \"{}\" ({}); re-synced {} time(s), kept {} events",
                  log::excerpt(meta.name), *outcome.first_error, outcome.resyncs, builder.event_count);
        note_damage(builder, *outcome.first_error);
    }
    std::optional<bj::value> scene;
    if (!meta.scene.is_null()) scene = meta.scene;
    auto summary = build_playback_timeline(std::move(builder), meta.id, "session", meta.name, meta.id,
                                           std::move(scene), TimeRange{meta.started_ts, meta.ended_ts});
    if (!summary) return summary;
    summary->format_version = 1;
    // The container's own partial flag marks the summary damaged even when every line parsed.
    if (whole->header.partial && !summary->damaged) {
        log::info("kvex", "{} was built from partly unreadable source bytes", log::excerpt(lossy_utf8(path.native())));
        summary->damaged = true;
    }
    return summary;
}

// Working files are used when the session has no container or it no longer exists. A container
// that exists but fails to load returns its error, with no second attempt from the working files.
Result<RecordingSummary> load_session_job(std::string_view id) {
    std::optional<recording::Session> row = recording::resolve_session_for_playback(id);
    if (!row) return err(fmt::format("no recording session {}", id));
    if (row->file) {
        std::error_code ec;
        if (fs::exists(fs::status(*row->file, ec))) return load_container_for_playback(*row->file);
    }
    return load_session_buckets(*row);
}

}  // namespace vx::playback
