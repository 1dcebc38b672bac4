/*
 * Answers playback queries from one shared timeline, held either whole in memory or windowed over
 * gzip segments. For a windowed one, playback_frame_at picks a segment per domain from the time
 * index, brings it into a small least-recently-used cache, steps back past segments that fail, and
 * takes the last usable line at or before ts. The state's lock guards the timeline, and its
 * generation number tells a running query that it has been overtaken. Unloading claims a new
 * generation first and then drops the timeline, on a background thread when the lock is busy.
 */
#include "playback/frames.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/json_outline.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "core/domain_signals.hpp"

namespace vx::playback {
namespace {

// How many entries of a sorted list have a time at or before ts.
template <class List, class TimeOf>
std::size_t count_at_or_before(const List& list, std::int64_t ts, TimeOf time_of) {
    // A binary search, so the list must be sorted by time. For times 10, 20, 20, 30 and ts 20 it
    // gives 3, and callers read the entry at count minus 1; 0 means nothing is that early.
    return static_cast<std::size_t>(
        std::partition_point(list.begin(), list.end(), [&](const auto& e) { return time_of(e) <= ts; }) -
        list.begin());
}

// The segment whose frames answer for one domain at ts, stepping back over failed segments.
std::optional<std::uint32_t> domain_segment(const WindowedState& w, const std::vector<IndexedTime>& index,
                                            std::int64_t ts) {
    std::size_t c = count_at_or_before(index, ts, [](const IndexedTime& e) { return e.t; });
    while (c > 0) {
        // With entries in segments 1, 1, 2 and segment 2 failed, the answer is 1.
        const std::uint32_t s = index[c - 1].segment;
        if (!w.failed_segments.contains(s)) return s;
        --c;
    }
    return std::nullopt;
}

bool contains(const std::vector<std::uint32_t>& v, std::uint32_t s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// The map and the order list must name the same segments, so they are changed together.
void erase_from_cache(WindowedState& w, std::uint32_t s) {
    w.segment_cache.erase(s);
    std::erase(w.cache_order, s);
}

// Drops the least recently used segments outside the window while the cache holds `at_least`.
void evict_while(WindowedState& w, std::size_t at_least, const std::vector<std::uint32_t>& window) {
    while (w.segment_cache.size() >= at_least) {
        // cache_order runs from the oldest use to the newest, so the first match is the one to
        // drop.
        auto it = std::find_if(w.cache_order.begin(), w.cache_order.end(),
                               [&](std::uint32_t s) { return !contains(window, s); });
        // What is left belongs to the window, so the cache stays over the limit rather than lose a
        // segment the query needs.
        if (it == w.cache_order.end()) return;
        erase_from_cache(w, *it);
    }
}

// The mark steers later work: domain_segment passes over a failed segment and decode_segment does
// not load it again. damaged is reported to the page with the frame.
void fail_segment(WindowedState& w, std::uint32_t s, std::string_view why) {
    log::info("playback", "segment {} could not be read ({}) - skipping it", s, why);
    w.failed_segments.insert(s);
    w.damaged = true;
}

using LineList = std::vector<LineRef> CachedSegment::*;

// The list of a cached segment that holds the lines of a main bucket's kind, or of a per-object
// bucket's one domain.
LineList list_of(std::string_view domain) {
    if (domain == "aircraft") return &CachedSegment::aircraft;
    if (domain == "ships") return &CachedSegment::ships;
    if (domain == "ground") return &CachedSegment::ground;
    // Null means no frame list takes this kind. inflate_segment drops such a line without counting
    // it as unkept.
    return nullptr;
}

// Null for the main bucket, where the line's own kind decides, and for a per-object bucket that
// has no frame list.
LineList bucket_list(std::string_view bucket) {
    if (bucket == "tracked_aircraft") return &CachedSegment::aircraft;
    if (bucket == "tracked_ships") return &CachedSegment::ships;
    if (bucket == "tracked_ground") return &CachedSegment::ground;
    return nullptr;
}

// A time of 0 is treated as no time, as in line_key. Trailing characters and overflow are refused
// as well.
std::optional<std::int64_t> nonzero_int(std::string_view digits) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size() || v == 0) return std::nullopt;
    return v;
}

// Where a line belongs and its time, read from the end of the line as the recorder writes it
// ({"data":…,"kind":"…","t":…}, keys sorted). Only a guess: the line is parsed in full when a
// query takes it, and one that does not say the same is passed over then.
std::optional<std::pair<LineList, std::int64_t>> line_key_fast(std::string_view line, std::string_view bucket) {
    if (line.size() < 8 || line.back() != '}') return std::nullopt;
    // i walks back from the closing brace over the digits: for a line ending in ,"t":1700} it
    // stops at the 1, and digits is 1700.
    std::size_t i = line.size() - 1;
    while (i > 0 && (std::isdigit(static_cast<unsigned char>(line[i - 1])) || line[i - 1] == '-')) --i;
    const std::string_view digits = line.substr(i, line.size() - 1 - i);
    constexpr std::string_view kT = ",\"t\":";
    if (digits.empty() || i < kT.size() || line.substr(i - kT.size(), kT.size()) != kT) return std::nullopt;
    const auto t = nonzero_int(digits);
    if (!t) return std::nullopt;
    if (LineList l = bucket_list(bucket)) return std::pair{l, *t};
    // A per-object bucket without a frame list: the line is recognised, so it does not count as
    // unkept, but it is filed nowhere.
    if (is_tracked_bucket(bucket)) return std::pair{LineList{nullptr}, *t};
    // ,"kind":"<word>" before the time.
    std::size_t end = i - kT.size();
    if (end < 2 || line[end - 1] != '"') return std::nullopt;
    // The closing quote is at end - 1, so the search for the opening one starts just before it;
    // the test for end < 2 keeps that index valid.
    const std::size_t open = line.rfind('"', end - 2);
    constexpr std::string_view kKind = ",\"kind\":";
    if (open == std::string_view::npos || open < kKind.size() || line.substr(open - kKind.size(), kKind.size()) != kKind)
        return std::nullopt;
    // With the opening quote at 40 and end at 47, the word is the 5 characters from 41 to 45, as
    // for "ships".
    const std::string_view kind = line.substr(open + 1, end - open - 2);
    // An escaped word would need decoding before it is compared, so the line goes to the full
    // parse.
    if (kind.find('\\') != std::string_view::npos) return std::nullopt;
    return std::pair{list_of(kind), *t};
}

// The same, for a line of any other shape, by parsing it.
std::optional<std::pair<LineList, std::int64_t>> line_key(std::string_view line, std::string_view bucket) {
    if (auto k = line_key_fast(line, bucket)) return k;
    boost::system::error_code ec;
    bj::value parsed = bj::parse(line, ec);
    if (ec || !parsed.is_object()) return std::nullopt;
    const bj::object& o = parsed.get_object();
    const bj::value* t = o.if_contains("t");
    // A time written with a fraction or exponent is read as a double and refused here.
    if (!t || !t->is_int64() || t->get_int64() == 0) return std::nullopt;
    if (is_tracked_bucket(bucket)) return std::pair{bucket_list(bucket), t->get_int64()};
    const bj::value* kind = o.if_contains("kind");
    if (!kind || !kind->is_string()) return std::nullopt;
    return std::pair{list_of(kind->get_string()), t->get_int64()};
}

// Inflates a segment's gzip body into its line text and per-domain line lists. False: it could
// not be read at all, and it is marked failed.
bool inflate_segment(WindowedState& w, std::uint32_t s, CachedSegment& c) {
    const std::string gzip = std::move(c.gzip);
    // An empty gzip is also the sign that a segment is inflated: decode_segment and
    // windowed_frame_at test it. A moved-from string has no guaranteed content, hence the explicit
    // clear.
    c.gzip.clear();
    GzipLinesLimits limits;
    limits.max_line_bytes = kMaxRecordedLine;
    limits.max_output_bytes = kMaxSegmentText;
    std::uint64_t unkept = 0;
    // Gives up on a segment with too many lines that yield no key. Empty lines and lines filed
    // nowhere do not count towards this.
    limits.stop = [&unkept]() -> std::optional<std::string_view> {
        if (unkept > kMaxUnkeptLines) return kTooManyUnkeptLines;
        return std::nullopt;
    };
    const GzipLinesOutcome outcome = read_gzip_lines_resync(
        gzip,
        [&](std::string_view line) {
            const auto key = line_key(line, w.bucket);
            if (!key) {
                if (!line.empty()) ++unkept;
                return;
            }
            if (!key->first) return;
            (c.*(key->first)).push_back({key->second, static_cast<std::uint32_t>(c.text.size()),
                                         static_cast<std::uint32_t>(line.size())});
            // Appended after filing, because the offset is the text size before this line: with
            // 300 bytes held, an 80-byte line is filed at 300 with length 80. Offsets stay valid
            // when text grows and moves; pointers would not.
            c.text.append(line);
        },
        limits);
    if (outcome.output_limit_hit) {
        fail_segment(w, s, too_much_text_error(kMaxSegmentText));
        return false;
    }
    if (outcome.stopped_by) {
        fail_segment(w, s, *outcome.stopped_by);
        return false;
    }
    // Unlike the two limits above, a stream error keeps the segment with the lines that could be
    // read and just marks the recording damaged.
    if (outcome.first_error) {
        log::info("playback", "segment {} is partly unreadable ({}); re-synced {} time(s)", s, *outcome.first_error,
                  outcome.resyncs);
        w.damaged = true;
    }
    // count_at_or_before needs the lists in time order. The sort is stable, so among lines with
    // equal times the one recorded last stays last and is the one shown.
    for (LineList l : {&CachedSegment::aircraft, &CachedSegment::ships, &CachedSegment::ground})
        std::stable_sort((c.*l).begin(), (c.*l).end(), [](const LineRef& a, const LineRef& b) { return a.t < b.t; });
    return true;
}

// The frame of one line, parsed as a whole recording's loader would; nothing when the line does
// not hold a frame of that domain at that time. For lines of a shape the outline does not take.
std::optional<bj::value> parse_frame(std::string_view line, std::string_view bucket, LineList list, std::int64_t t) {
    TimelineBuilder b;
    CatalogueMap catalogues;
    std::uint64_t unresolved = 0;
    event_to_snapshot(line, bucket, b, std::nullopt, catalogues, unresolved);
    std::vector<TimedFrame>& got = list == &CachedSegment::aircraft ? b.aircraft
                                   : list == &CachedSegment::ships  ? b.ships
                                                                    : b.ground;
    // Exactly one frame must have landed in the expected list, at the filed time; otherwise the
    // key was a wrong guess and the caller tries an earlier line.
    if (got.size() != 1 || got[0].t != t) return std::nullopt;
    return std::move(got[0].value);
}

// Expects one of the three frame lists; another value, null included, would read as ground.
std::string_view domain_of(LineList list) {
    return list == &CachedSegment::aircraft ? "aircraft" : list == &CachedSegment::ships ? "ships" : "ground";
}

// The text the page is sent for the last line at or before ts that holds a frame of its domain.
std::optional<std::string> cached_frame_at(const CachedSegment& c, LineList list, std::string_view bucket,
                                           std::int64_t ts) {
    const std::vector<LineRef>& lines = c.*list;
    std::size_t n = count_at_or_before(lines, ts, [](const LineRef& e) { return e.t; });
    // Lines were filed by a guess, so a candidate is checked in full here. One that holds no
    // frame, or that cut_for_page refuses, gives way to the line before it.
    for (; n > 0; --n) {
        const LineRef& e = lines[n - 1];
        const std::string_view line = std::string_view(c.text).substr(e.offset, e.length);
        auto text = line_frame_text(line, bucket, domain_of(list), e.t);
        if (!text) continue;
        if (auto sent = cut_for_page(domain_of(list), std::move(*text), ts)) return sent;
    }
    return std::nullopt;
}

std::optional<std::string> windowed_frame_at(const WindowedState& w, const std::vector<IndexedTime>& index,
                                             LineList list, std::int64_t ts) {
    auto s = domain_segment(w, index, ts);
    if (!s) return std::nullopt;
    auto it = w.segment_cache.find(*s);
    // A segment read ahead still has its gzip body and no line lists, so it cannot answer.
    // Inflating is left to decode_segment, which must have run before.
    if (it == w.segment_cache.end() || !it->second.gzip.empty()) return std::nullopt;
    return cached_frame_at(it->second, list, w.bucket, ts);
}

// Loads a segment that is not cached, making room first: inflated at once for the window, or,
// read ahead, left as its gzip body (the disk and the decryption done ahead, the text waiting for
// the first query that needs it).
void load_into_cache(WindowedState& w, std::uint32_t s, const std::vector<std::uint32_t>& window, bool inflate) {
    // Brings the cache down to two entries where the window allows, so that the new one makes
    // three, one for each domain.
    evict_while(w, 3, window);
    auto bytes = (*w.segment_loader)(s);
    if (!bytes) {
        fail_segment(w, s, bytes.error());
        return;
    }
    CachedSegment c;
    c.gzip = std::move(*bytes);
    // inflate_segment has already marked a failure, and the segment stays out of the cache.
    if (inflate && !inflate_segment(w, s, c)) return;
    w.segment_cache[s] = std::move(c);
    w.cache_order.push_back(s);
}

// frame_to_text writes these strings raw, so a domain without a frame has to be the JSON word
// null, not an empty string.
std::string or_null(std::optional<std::string> v) { return v ? std::move(*v) : std::string("null"); }

std::optional<std::string> whole_frame_at(const std::vector<TimedFrame>& list, std::string_view domain,
                                          std::int64_t ts) {
    const std::size_t c = count_at_or_before(list, ts, [](const TimedFrame& f) { return f.t; });
    if (c == 0) return std::nullopt;
    // There is no stepping back here, unlike in cached_frame_at: a text refused by cut_for_page
    // leaves the domain without a frame.
    return cut_for_page(domain, json::to_text(list[c - 1].value), ts);
}

std::optional<std::int64_t> integer_text(std::string_view digits) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return v;
}

}  // namespace

// Works on the line's own text where possible: the outline locates the members and data is copied
// out as written, without building values. Lines of another shape go through parse_frame, which
// already yields a complete frame, hence the return ahead of the per-object wrapping.
std::optional<std::string> line_frame_text(std::string_view line, std::string_view bucket, std::string_view domain,
                                           std::int64_t t) {
    const LineList list = list_of(domain);
    if (!list) return std::nullopt;
    // The outline of the line itself: unique keys, an integer t equal to the filed one, the kind
    // of the domain (in the main bucket).
    auto members = json::outline_object(line);
    const json::OutlineMember* tm = members ? json::find_member(*members, "t") : nullptr;
    const json::OutlineMember* km = members ? json::find_member(*members, "kind") : nullptr;
    const bool tracked = is_tracked_bucket(bucket);
    // A t that is no integer gives an empty optional and so differs from the filed time. The kind
    // is compared with its quotes as raw text, so an escaped spelling takes the parsing path.
    const bool plain = tm && integer_text(tm->value.of(line)) == t &&
                       (tracked ? bucket_list(bucket) == list
                                : km && km->value.of(line) == fmt::format("\"{}\"", domain));
    std::string data;
    if (plain) {
        const json::OutlineMember* dm = json::find_member(*members, "data");
        data = dm ? std::string(dm->value.of(line)) : std::string("null");
    } else {
        auto v = parse_frame(line, bucket, list, t);
        if (!v) return std::nullopt;
        return json::to_text(*v);
    }
    if (!tracked) return data;
    // One object of a per-object bucket, in its domain's frame shape.
    const std::string_view list_key = domain == "aircraft" ? "states" : domain == "ships" ? "ships" : "vehicles";
    // For an aircraft line with t 1700 and data D the result is {"time":1700,"states":[D]}.
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("time");
    w.integer(t);
    w.key(list_key);
    w.begin_array();
    w.raw(data);
    w.end_array();
    w.end_object();
    return out;
}

// Lets the domain's hook shrink a frame before it is sent. Without a hook, or when the hook
// returns nothing, the frame goes on unchanged.
std::optional<std::string> cut_for_page(std::string_view domain, std::string frame, std::int64_t ts) {
    const core::DomainHooks& h = core::domain_hooks();
    const auto& cut = domain == "aircraft" ? h.cut_aircraft_frame_for_page
                      : domain == "ships"  ? h.cut_ships_frame_for_page
                                           : h.cut_ground_frame_for_page;
    if (cut) {
        constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
        // The hook takes milliseconds, so 1700 becomes 1700000. Clamping before the multiplication
        // keeps extreme times from overflowing, which is undefined for signed integers.
        const std::int64_t now_ms = std::clamp(ts, -kMaxSeconds, kMaxSeconds) * 1000;
        if (auto smaller = cut(frame, now_ms)) frame = std::move(*smaller);
    }
    // The frame may be text copied unparsed from a line, and frame_to_text splices it in raw, so
    // one malformed frame would spoil the whole reply.
    if (!json::is_json(frame)) return std::nullopt;
    return frame;
}

// Returns a copy of the stored value as it is, without the cut that whole_frame_at applies.
std::optional<bj::value> frame_at_domain(const std::vector<TimedFrame>& list, std::int64_t ts) {
    const std::size_t c = count_at_or_before(list, ts, [](const TimedFrame& f) { return f.t; });
    if (c == 0) return std::nullopt;
    return list[c - 1].value;
}

// The segments needed at ts, one per domain at most and without repeats: aircraft and ships in
// segment 4 with ground in 3 gives {4, 3}. Empty when no domain has an entry that early in a
// segment that has not failed.
std::vector<std::uint32_t> playback_window(const WindowedState& w, std::int64_t ts) {
    std::vector<std::uint32_t> out;
    for (const auto* index : {&w.aircraft_index, &w.ships_index, &w.ground_index}) {
        if (auto s = domain_segment(w, *index, ts); s && !contains(out, *s)) out.push_back(*s);
    }
    return out;
}

// Makes one segment ready to answer, or leaves it marked failed. It changes the cache, so the
// caller must hold the state's lock exclusively.
void decode_segment(WindowedState& w, std::uint32_t s, const std::vector<std::uint32_t>& window) {
    if (auto it = w.segment_cache.find(s); it != w.segment_cache.end()) {
        // Moving the number to the back marks the segment as the most recently used.
        std::erase(w.cache_order, s);
        w.cache_order.push_back(s);
        // A body read ahead is inflated when first needed. If that fails the entry is removed, and
        // its failed mark stops another load.
        if (!it->second.gzip.empty() && !inflate_segment(w, s, it->second)) erase_from_cache(w, s);
        return;
    }
    if (w.failed_segments.contains(s)) return;
    load_into_cache(w, s, window, true);
}

// Returns a frame with just ts filled in when there is no timeline or the generation has moved on.
// sat_key names the satellite catalogue the page already holds, so the same data need not be sent
// again.
PlaybackFrame playback_frame_at(std::int64_t ts, std::optional<std::uint64_t> sat_key, std::optional<bool> want_sat) {
    PlaybackState& st = playback_state();
    PlaybackFrame empty;
    empty.ts = ts;
    // Read before waiting for the lock, so a change of recording during the wait is noticed on
    // entry.
    const std::uint64_t g = st.generation.load();
    auto moved = [&] { return st.generation.load() != g; };

    // The write lock: decoding changes the segment cache.
    std::unique_lock lock(st.lock);
    if (moved() || !st.timeline) return empty;
    Timeline& tl = *st.timeline;
    PlaybackFrame out = empty;

    if (tl.windowed) {
        WindowedState& w = *tl.windowed;
        std::vector<std::uint32_t> window = playback_window(w, ts);
        // A load can fail and change which segments are needed: with window {5} and 5 failing, the
        // next pass tries 4. After four passes the domain is answered with null; later queries
        // skip the failures already marked and get further back.
        for (int pass = 1; pass <= 4; ++pass) {
            const std::vector<std::uint32_t> todo = window;
            for (std::uint32_t s : todo) {
                // Checked before each segment, since loading and inflating are the slow steps and
                // an overtaken query should free the lock early.
                if (moved()) return empty;
                decode_segment(w, s, window);
            }
            if (moved()) return empty;
            const bool all_cached = std::all_of(window.begin(), window.end(),
                                                [&](std::uint32_t s) { return w.segment_cache.contains(s); });
            if (window.empty() || all_cached) break;
            // A segment that failed in this pass makes its domain step back to an earlier one.
            std::vector<std::uint32_t> again = playback_window(w, ts);
            if (again == window) break;
            window = std::move(again);
        }
        // Trims the cache to three entries, sparing the window, before deciding on reading ahead.
        evict_while(w, 4, window);
        if (!moved() && w.segment_cache.size() <= 2) {
            // The first segment that begins after ts, relying on segments being in time order:
            // with starts 0, 60, 120 and ts 70 it is the one at 120.
            auto next = std::find_if(w.segments.begin(), w.segments.end(),
                                     [&](const SegmentStart& e) { return e.t0 > ts; });
            if (next != w.segments.end() && !w.segment_cache.contains(next->segment) &&
                !w.failed_segments.contains(next->segment)) {
                load_into_cache(w, next->segment, window, false);
            }
        }
        // Taken after the read-ahead, which may itself have found a segment unreadable.
        out.damaged = w.damaged;
    }
    if (moved()) return empty;

    const std::size_t c = count_at_or_before(tl.satellites, ts, [](const SatelliteFrame& f) { return f.t; });
    if (c > 0) {
        const SatelliteFrame& f = tl.satellites[c - 1];
        out.sat_key = f.catalogue;
        // sat_key above is filled in even when the data is held back, so the page can tell an
        // unchanged catalogue from no satellite frame at all.
        const bool send = want_sat.value_or(true) && !(sat_key && *sat_key == f.catalogue);
        if (send) out.satellites = json::to_text(*f.data);
    }
    if (tl.windowed) {
        const WindowedState& w = *tl.windowed;
        out.aircraft = or_null(windowed_frame_at(w, w.aircraft_index, &CachedSegment::aircraft, ts));
        out.ships = or_null(windowed_frame_at(w, w.ships_index, &CachedSegment::ships, ts));
        out.ground = or_null(windowed_frame_at(w, w.ground_index, &CachedSegment::ground, ts));
    } else {
        out.aircraft = or_null(whole_frame_at(tl.aircraft, "aircraft", ts));
        out.ships = or_null(whole_frame_at(tl.ships, "ships", ts));
        out.ground = or_null(whole_frame_at(tl.ground, "ground", ts));
    }
    return out;
}

// Joins texts that are already JSON without parsing them, so the four domain strings must be valid
// JSON on entry. satKey and damaged appear just when they are set.
std::string frame_to_text(const PlaybackFrame& f) {
    std::string out;
    out.reserve(f.aircraft.size() + f.ships.size() + f.satellites.size() + f.ground.size() + 96);
    json::Writer w(out);
    w.begin_object();
    w.key("ts");
    w.integer(f.ts);
    w.key("aircraft");
    w.raw(f.aircraft);
    w.key("ships");
    w.raw(f.ships);
    w.key("satellites");
    w.raw(f.satellites);
    w.key("ground");
    w.raw(f.ground);
    if (f.sat_key) {
        w.key("satKey");
        w.integer(static_cast<std::int64_t>(*f.sat_key));
    }
    if (f.damaged) {
        w.key("damaged");
        w.boolean(true);
    }
    w.end_object();
    return out;
}

// Merges the times of the wanted kinds: aircraft at 10, 20 and ships at 20, 30 give 10, 20, 30. No
// list or an empty one means all four kinds, and an unknown name adds nothing. A windowed
// recording answers from its index, so no segment is loaded.
std::vector<std::int64_t> playback_frame_times(const std::optional<std::vector<std::string>>& kinds) {
    PlaybackState& st = playback_state();
    // Shared, because nothing is changed; it still waits while a frame query holds the lock
    // exclusively.
    std::shared_lock lock(st.lock);
    std::vector<std::int64_t> out;
    if (!st.timeline) return out;
    auto wanted = [&](std::string_view d) {
        return !kinds || kinds->empty() || std::find(kinds->begin(), kinds->end(), d) != kinds->end();
    };
    const Timeline& tl = *st.timeline;
    auto add_frames = [&](const std::vector<TimedFrame>& l) {
        for (const auto& f : l) out.push_back(f.t);
    };
    auto add_index = [&](const std::vector<IndexedTime>& l) {
        for (const auto& e : l) out.push_back(e.t);
    };
    if (tl.windowed) {
        const WindowedState& w = *tl.windowed;
        if (wanted("aircraft")) add_index(w.aircraft_index);
        if (wanted("ships")) add_index(w.ships_index);
        if (wanted("satellites")) out.insert(out.end(), w.satellite_times.begin(), w.satellite_times.end());
        if (wanted("ground")) add_index(w.ground_index);
    } else {
        if (wanted("aircraft")) add_frames(tl.aircraft);
        if (wanted("ships")) add_frames(tl.ships);
        if (wanted("satellites"))
            for (const auto& f : tl.satellites) out.push_back(f.t);
        if (wanted("ground")) add_frames(tl.ground);
    }
    std::sort(out.begin(), out.end());
    // unique removes neighbouring repeats, so it depends on the sort before it.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Copies the values under the lock, so the result stays valid after the recording is unloaded.
std::vector<bj::value> playback_camera_track() {
    PlaybackState& st = playback_state();
    std::shared_lock lock(st.lock);
    std::vector<bj::value> out;
    if (!st.timeline) return out;
    out.reserve(st.timeline->camera.size());
    for (const auto& f : st.timeline->camera) out.push_back(f.value);
    return out;
}

// Counts background releases under way. finish_unload raises it before starting the thread, and
// deferred_unload lowers it as its last step.
std::atomic<int>& deferred_unloads_running() {
    static std::atomic<int> running{0};
    return running;
}

// Running loads are cancelled before the generation is claimed. The returned number lets
// finish_unload and deferred_unload see whether something newer has come since.
std::uint64_t begin_unload() {
    cancel_started_loads();
    return claim_generation();
}

// Waits for the lock on its own thread. If the generation is no longer g, the timeline belongs to
// a later request and is left alone.
void deferred_unload(std::uint64_t g) {
    PlaybackState& st = playback_state();
    {
        std::unique_lock lock(st.lock);
        if (st.generation.load() == g && st.timeline) {
            st.timeline.reset();
            log::info("playback", "unloaded (deferred)");
        }
    }
    // Outside the block above, so the count drops after the timeline is gone and the lock is free.
    deferred_unloads_running().fetch_sub(1);
}

void finish_unload(std::uint64_t g) {
    PlaybackState& st = playback_state();
    // Just tries the lock, because a query may hold it while it reads and inflates segments, and
    // the caller should not wait for that.
    std::unique_lock lock(st.lock, std::try_to_lock);
    if (lock.owns_lock()) {
        // A recording installed between the generation step and this lock was opened after the
        // unload was asked for: it stays.
        if (st.generation.load() != g) return;
        st.timeline.reset();
        log::info("playback", "unloaded");
        return;
    }
    log::info("playback", "unload requested while the timeline was busy - releasing in the background");
    // Raised before the thread exists, since the thread could finish and lower it at once; the
    // catch takes it back when no thread started.
    deferred_unloads_running().fetch_add(1);
    try {
        std::thread(deferred_unload, g).detach();
    } catch (const std::system_error&) {
        deferred_unloads_running().fetch_sub(1);
        log::info("playback", "unload task panicked: failed to spawn thread");
    }
}

void unload_recording() { finish_unload(begin_unload()); }

}  // namespace vx::playback
