/*
 * Turns recorded JSON lines into the one in-memory timeline and guards its replacement. Gzip text
 * goes through read_event_lines, which hands each line to event_to_snapshot to be filed in a
 * TimelineBuilder; build_playback_timeline then sorts the lists, derives the bounds and the
 * summary and installs the result. Races are settled in the shared PlaybackState: start tickets
 * tell a load that it was overtaken, and the generation lets an install notice a later claim. The
 * function from overtaken_from_now takes effect here only through the builder's cancelled member,
 * so it has to be set before reading begins.
 */
#include "playback/timeline.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>

#include "base/log.hpp"

namespace vx::playback {
namespace {

constexpr std::string_view kTrackedBuckets[] = {"tracked_ships", "tracked_ground", "tracked_aircraft",
                                                "tracked_satellites"};

// An integer member that fits a signed 64-bit value; fractions, exponents and larger unsigned
// values do not count.
std::optional<std::int64_t> int_member(const bj::object& o, std::string_view key) {
    const bj::value* v = o.if_contains(key);
    if (!v || !v->is_int64()) return std::nullopt;
    return v->get_int64();
}

template <class List>
void stable_sort_by_t(List& list) {
    if (list.size() < 2) return;
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.t < b.t; });
}

// The first call sets both ends and later ones only widen them: (100, 200) followed by (50, 150)
// leaves 50 and 200.
void add_bounds(std::optional<std::int64_t>& lo, std::optional<std::int64_t>& hi, std::int64_t first,
                std::int64_t last) {
    lo = lo ? std::min(*lo, first) : first;
    hi = hi ? std::max(*hi, last) : last;
}

// Wraps one object's data as a frame whose list has a single element: keys "time" and "ships" with
// t = 5 give {"time": 5, "ships": [data]}.
bj::value one_object_frame(std::string_view time_key, std::int64_t t, std::string_view list_key, bj::value data) {
    bj::object o;
    o[time_key] = t;
    bj::array a;
    a.push_back(std::move(data));
    o[list_key] = std::move(a);
    return o;
}

}  // namespace

void sort_by_t(std::vector<TimedFrame>& frames) { stable_sort_by_t(frames); }
void sort_by_t(std::vector<SatelliteFrame>& frames) { stable_sort_by_t(frames); }

PlaybackState& playback_state() {
    static PlaybackState state;
    return state;
}

// fetch_add returns the value before the addition, so adding 1 gives the generation this claim
// produced, a number no other claim gets.
std::uint64_t claim_generation() { return playback_state().generation.fetch_add(1) + 1; }

namespace {
// Raises the value and never lowers it. A failed exchange reloads cur, so the loop ends as soon as
// another thread has stored v or more.
void raise_to(std::atomic<std::uint64_t>& a, std::uint64_t v) {
    std::uint64_t cur = a.load();
    while (cur < v && !a.compare_exchange_weak(cur, v)) {
    }
}
}  // namespace

// Tickets start at 1. After two earlier loads, the third gets ticket 3 and raises the mark to 2,
// which makes 1 and 2 unwanted; its own function turns true once a later start or a cancel raises
// the mark to 3.
std::function<bool()> overtaken_from_now() {
    PlaybackState& st = playback_state();
    const std::uint64_t ticket = st.load_starts.fetch_add(1) + 1;
    raise_to(st.unwanted_up_to, ticket - 1);
    return [ticket] { return playback_state().unwanted_up_to.load() >= ticket; };
}

void cancel_started_loads() {
    PlaybackState& st = playback_state();
    // Only tickets handed out so far are covered; a load that starts afterwards gets a higher one
    // and stays wanted.
    raise_to(st.unwanted_up_to, st.load_starts.load());
}

bool install_claimed(Timeline timeline, std::uint64_t generation) {
    PlaybackState& st = playback_state();
    std::optional<Timeline> old;
    {
        // The test and the swap share one exclusive lock, so no other install can come between
        // them. A claim takes no lock and may still arrive after the test; its install then waits
        // here and replaces this timeline.
        std::unique_lock lock(st.lock);
        // An unload or another install that claimed after this one owns the timeline now.
        if (st.generation.load() != generation) return false;
        old = std::move(st.timeline);
        st.timeline = std::move(timeline);
        // The old timeline is dropped while the lock is held, as the queries expect.
        old.reset();
    }
    return true;
}

bool is_tracked_bucket(std::string_view bucket) {
    return std::find(std::begin(kTrackedBuckets), std::end(kTrackedBuckets), bucket) != std::end(kTrackedBuckets);
}

// Files a line by its bucket first and, outside the tracked buckets, by its "kind". `unresolved`
// counts satellite frames inside the window whose catalogue is not in the map.
void event_to_snapshot(std::string_view line, std::string_view bucket, TimelineBuilder& b,
                       const std::optional<TimeRange>& window, CatalogueMap& catalogues, std::uint64_t& unresolved) {
    if (line.empty()) return;
    boost::system::error_code ec;
    bj::value parsed = bj::parse(line, ec);
    if (ec || !parsed.is_object()) {
        ++b.unkept;
        return;
    }
    bj::object& o = parsed.get_object();
    const auto t = int_member(o, "t");
    // A time of 0 is treated like a missing one.
    if (!t || *t == 0) {
        ++b.unkept;
        return;
    }
    const bool in_window = !window || (window->from <= *t && *t <= window->to);
    bj::value data;
    if (bj::value* d = o.if_contains("data")) data = std::move(*d);
    const bj::value* kind_v = o.if_contains("kind");
    const std::string_view kind = kind_v && kind_v->is_string() ? std::string_view(kind_v->get_string()) : "";
    const bool tracked = is_tracked_bucket(bucket);

    // Registered before the window test, so that lines inside the window can refer to a
    // catalogue recorded before it. The recorder's "tles" lines are catalogues too: the packager
    // turns repeats of them into references to the first.
    bool registered_here = false;
    // The first catalogue recorded at a given time keeps its place in the map; a second one at the
    // same time does not replace it.
    if (!tracked && (kind == "satellites" || kind == "tles") && !o.contains("ref") && !catalogues.contains(*t)) {
        catalogues.emplace(*t, std::make_pair(b.next_catalogue++, std::make_shared<const bj::value>(data)));
        registered_here = true;
    }
    if (!in_window) return;

    if (tracked) {
        // Tracked satellite lines pass even in a meta segment, because a windowed recording still
        // keeps its satellites in memory.
        if (b.meta_only && bucket != "tracked_satellites") {
            ++b.unkept;
            return;
        }
        if (bucket == "tracked_ships") {
            b.ships.push_back({*t, one_object_frame("time", *t, "ships", std::move(data))});
        } else if (bucket == "tracked_ground") {
            b.ground.push_back({*t, one_object_frame("time", *t, "vehicles", std::move(data))});
        } else if (bucket == "tracked_aircraft") {
            b.aircraft.push_back({*t, one_object_frame("time", *t, "states", std::move(data))});
        } else {
            // Each of these lines is a catalogue of its own with a fresh number. It is not entered
            // in the map, since tracked lines look up no references.
            auto cat = std::make_shared<const bj::value>(one_object_frame("fetchedAt", *t, "tles", std::move(data)));
            b.satellites.push_back({*t, b.next_catalogue++, std::move(cat)});
        }
        ++b.event_count;
        return;
    }

    if (b.meta_only && (kind == "aircraft" || kind == "ships" || kind == "ground")) {
        ++b.unkept;
        return;
    }
    if (kind == "aircraft") {
        b.aircraft.push_back({*t, std::move(data)});
    } else if (kind == "ships") {
        b.ships.push_back({*t, std::move(data)});
    } else if (kind == "ground") {
        b.ground.push_back({*t, std::move(data)});
    } else if (kind == "tles") {
        // A line registered above shares that entry's number and object. One whose time was
        // already taken, or that carries a "ref", gets a fresh number, so that equal numbers go on
        // meaning the same catalogue.
        if (registered_here) {
            const auto& [n, cat] = catalogues.at(*t);
            b.satellites.push_back({*t, n, cat});
        } else {
            b.satellites.push_back({*t, b.next_catalogue++, std::make_shared<const bj::value>(std::move(data))});
        }
    } else if (kind == "satellites") {
        // Without a usable "ref" the line's own time is the key, which finds the catalogue
        // registered above. With a catalogue at 100, a line at 160 with ref 100 shows that one and
        // is entered under 160 too, so a later ref 160 also resolves.
        const std::int64_t key = int_member(o, "ref").value_or(*t);
        auto it = catalogues.find(key);
        if (it == catalogues.end()) {
            ++unresolved;
            return;
        }
        // This is a copy because the map's own entry must stay whole for further references; the
        // copy is what gets moved below.
        auto entry = it->second;
        b.satellites.push_back({*t, entry.first, entry.second});
        catalogues.emplace(*t, std::move(entry));
    } else if (kind == "camera") {
        if (!data.is_object()) return;
        // The time sits outside "data" in the recorded line, so it is written into the camera
        // object. Camera and scene lines return before event_count is raised: a body holding
        // nothing else has no events.
        data.get_object()["t"] = *t;
        b.camera.push_back({*t, std::move(data)});
        return;
    } else if (kind == "scene") {
        // The first scene read wins, and build_playback_timeline prefers one given by its caller
        // over this.
        if (!b.scene) b.scene = std::move(data);
        return;
    } else {
        // Other kinds are dropped without counting as unkept, so they do not use up that limit.
        return;
    }
    ++b.event_count;
}

GzipLinesOutcome read_event_lines(TimelineBuilder& builder, std::string_view body, std::string_view bucket,
                                  const std::optional<TimeRange>& window, CatalogueMap& catalogues,
                                  std::uint64_t& unresolved) {
    GzipLinesLimits limits;
    limits.max_line_bytes = kMaxRecordedLine;
    limits.max_output_bytes = builder.text_budget;
    // Cancellation is tested first, so an overtaken load reports that rather than a limit. Both
    // limits may be reached but not passed: with a line_budget of 10, ten lines are fine and the
    // eleventh ends the reading.
    limits.stop = [&builder]() -> std::optional<std::string_view> {
        if (builder.cancelled && builder.cancelled()) return kSuperseded;
        if (builder.unkept > kMaxUnkeptLines) return kTooManyUnkeptLines;
        if (builder.line_budget && builder.lines_read > *builder.line_budget) return kTooManyMetaLines;
        return std::nullopt;
    };
    GzipLinesOutcome outcome = read_gzip_lines_resync(
        body,
        [&](std::string_view line) {
            ++builder.lines_read;
            event_to_snapshot(line, bucket, builder, window, catalogues, unresolved);
        },
        limits);
    // What is left bounds the next body read into this builder: a budget of 100 less a body of 30
    // leaves 70. The min keeps the unsigned subtraction from wrapping round.
    builder.text_budget =
        outcome.output_limit_hit ? 0 : builder.text_budget - std::min(builder.text_budget, outcome.output_bytes);
    return outcome;
}

GzipLinesOutcome parse_event_lines(TimelineBuilder& builder, std::string_view body, std::string_view bucket,
                                   const std::optional<TimeRange>& window) {
    // References resolve only within this body, but the numbers come from the builder, so two
    // bodies read into it do not hand out the same one.
    CatalogueMap catalogues;
    std::uint64_t unresolved = 0;
    GzipLinesOutcome outcome = read_event_lines(builder, body, bucket, window, catalogues, unresolved);
    if (unresolved > 0) {
        std::string text = fmt::format("{} satellite frame(s) referenced a catalogue that could not be read", unresolved);
        log::info("playback", "{}", text);
        if (!outcome.first_error) outcome.first_error = std::move(text);
    }
    return outcome;
}

Result<RecordingSummary> build_playback_timeline(TimelineBuilder b, std::string path, std::string file_kind,
                                                 std::optional<std::string> object_label,
                                                 std::optional<std::string> session_id,
                                                 std::optional<bj::value> scene, std::optional<TimeRange> extent) {
    // Damage fails the load only when no frame came through; otherwise the load goes on and the
    // summary's damaged flag reports it.
    if (b.damage_note && b.event_count == 0) {
        return err(fmt::format(
            "this recording is damaged and nothing could be read from it ({}). It was written by a build that "
            "appended to an unfinished gzip stream; recordings made from now on are readable.",
            *b.damage_note));
    }
    sort_by_t(b.aircraft);
    sort_by_t(b.ships);
    sort_by_t(b.satellites);
    sort_by_t(b.ground);
    sort_by_t(b.camera);

    std::optional<std::int64_t> lo, hi;
    // Front and back are the earliest and latest times only because the lists were sorted above.
    // Camera times do not count, and without any frame both bounds become 0.
    for (const auto* list : {&b.aircraft, &b.ships, &b.ground})
        if (!list->empty()) add_bounds(lo, hi, list->front().t, list->back().t);
    if (!b.satellites.empty()) add_bounds(lo, hi, b.satellites.front().t, b.satellites.back().t);
    std::int64_t start = lo.value_or(0), end = hi.value_or(0);
    // The extent can widen the bounds but not narrow them: frames over 100 to 200 with an extent
    // of 90 to 150 give 90 to 200.
    if (extent && b.event_count > 0) {
        start = std::min(start, extent->from);
        end = std::max(end, extent->to);
    }

    RecordingSummary s;
    s.path = std::move(path);
    s.file_kind = std::move(file_kind);
    s.object_label = std::move(object_label);
    s.session_id = std::move(session_id);
    s.scene = scene ? std::move(scene) : std::move(b.scene);
    s.start_ts = start;
    s.end_ts = end;
    s.event_count = b.event_count;
    // The sizes must be taken before the lists are moved into the timeline below.
    s.aircraft_count = b.aircraft.size();
    s.ships_count = b.ships.size();
    s.satellites_count = b.satellites.size();
    s.ground_count = b.ground.size();
    s.damaged = b.damage_note.has_value();
    log::info("playback", "loaded {} ({} events, {} ac / {} sh / {} sat / {} gr, {}->{})", log::excerpt(s.path),
              s.event_count, s.aircraft_count, s.ships_count, s.satellites_count, s.ground_count,
              format_playback_time(start), format_playback_time(end));

    Timeline tl;
    tl.aircraft = std::move(b.aircraft);
    tl.ships = std::move(b.ships);
    tl.satellites = std::move(b.satellites);
    tl.ground = std::move(b.ground);
    tl.camera = std::move(b.camera);
    // An overtaken load has to leave before it claims. A late claim would make it the newest owner
    // and let it replace the timeline of the load that overtook it.
    if (b.cancelled && b.cancelled()) return err(std::string(kSuperseded));
    const std::uint64_t g = claim_generation();
    if (!install_claimed(std::move(tl), g)) return err(std::string(kSuperseded));
    return s;
}

bj::value summary_to_json(const RecordingSummary& s) {
    bj::object o;
    o["path"] = s.path;
    o["fileKind"] = s.file_kind;
    if (s.object_label) {
        o["objectLabel"] = *s.object_label;
    } else {
        o["objectLabel"] = nullptr;
    }
    o["startTs"] = s.start_ts;
    o["endTs"] = s.end_ts;
    o["eventCount"] = s.event_count;
    o["aircraftCount"] = s.aircraft_count;
    o["shipsCount"] = s.ships_count;
    o["satellitesCount"] = s.satellites_count;
    o["groundCount"] = s.ground_count;
    o["damaged"] = s.damaged;
    // Unlike objectLabel, these four keys are left out when there is no value.
    if (s.scene) o["scene"] = *s.scene;
    if (s.session_id) o["sessionId"] = *s.session_id;
    if (s.segments) o["segments"] = *s.segments;
    if (s.format_version) o["formatVersion"] = *s.format_version;
    return o;
}

std::string format_playback_time(std::int64_t seconds) {
    // Euclidean split, so that negative times fall on the day before the epoch.
    std::int64_t days = seconds / 86400, sod = seconds % 86400;
    // Division truncates towards zero, so -1 first gives day 0 and second -1; this turns it into
    // day -1 and second 86399, which is 1969-12-31 23:59:59.
    if (sod < 0) {
        sod += 86400;
        days -= 1;
    }
    // std::chrono's civil calendar covers years -32767..32767.
    using namespace std::chrono;
    static const std::int64_t kMaxDays = sys_days{year{32767} / December / 31}.time_since_epoch().count();
    static const std::int64_t kMinDays = sys_days{year{-32767} / January / 1}.time_since_epoch().count();
    if (days > kMaxDays || days < kMinDays) return {};
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
    const std::int64_t hh = sod / 3600, mm = (sod / 60) % 60, ss = sod % 60;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hh, mm, ss);
}

std::string too_much_text_error(std::uint64_t limit) {
    // The limit is shown in whole units of 1,048,576 bytes, so kMaxLoadText reads as 1024 MB.
    return fmt::format(
        "this recording decompresses to more than {} MB - it would exhaust memory. Play a smaller part of it.",
        limit / 1048576);
}

std::string too_much_meta_error(std::uint64_t limit) {
    return fmt::format("this recording's meta segments decompress to more than {} MB - it was not written by Vantorix",
                       limit / 1048576);
}

std::string lossy_utf8(std::string_view bytes) {
    if (is_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // The longest well-formed prefix of up to four bytes starting here.
        std::size_t n = 0;
        for (std::size_t k = 1; k <= 4 && i + k <= bytes.size(); ++k) {
            // A failed length does not end the search: the first byte of a two-byte character is
            // not well-formed alone, but both bytes together are. Four ASCII characters are taken
            // in one step.
            if (is_utf8(bytes.substr(i, k))) n = k;
        }
        if (n == 0) {
            // Each byte that starts nothing well-formed becomes one U+FFFD and only that byte is
            // skipped, so reading picks up again at the next good character. A three-byte
            // character cut after two bytes leaves two marks.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace vx::playback
