/*
 * Checks the two steps behind every load: parse_event_lines gathers decompressed lines into a
 * TimelineBuilder, and build_playback_timeline sorts them, works out the bounds and installs the
 * result for the frame queries. The parsing tests look at the builder directly, without installing
 * anything. The build test resets the shared playback state, then follows its generation number to
 * tell an installed timeline from a refused one. The remaining tests cover the limits on text size
 * and the formatting helpers.
 */
#include "playback/timeline.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "playback/frames.hpp"
#include "support/log_capture.hpp"
#include "support/playback_support.hpp"

namespace vx::playback {
namespace {

using test::line;

// Writes each frame as time=value in stored order, so a difference in order shows up as well as
// one in content.
std::string frames_text(const std::vector<TimedFrame>& l) {
    std::string s;
    for (const auto& f : l) s += fmt::format("{}{}={}", s.empty() ? "" : " ", f.t, json::to_text(f.value));
    return s;
}

// Everything the builder gathered, in one comparable line.
std::string describe(const TimelineBuilder& b) {
    // Satellite frames also show the number of their catalogue: 1100#0 means that the frame at
    // 1100 uses the first catalogue registered.
    std::string sat;
    for (const auto& f : b.satellites)
        sat += fmt::format("{}{}#{}={}", sat.empty() ? "" : " ", f.t, f.catalogue, json::to_text(*f.data));
    return fmt::format("ac[{}] sh[{}] sat[{}] gr[{}] cam[{}] scene={} events={}", frames_text(b.aircraft),
                       frames_text(b.ships), sat, frames_text(b.ground), frames_text(b.camera),
                       b.scene ? json::to_text(*b.scene) : "-", b.event_count);
}

struct SnapshotCase {
    const char* name;
    // Decides how lines are read. In a tracked bucket the bucket's name sets the domain and the
    // line's own kind is ignored: a line marked "ships" in tracked_aircraft still becomes an
    // aircraft frame, its data wrapped in a list of one.
    std::string bucket;
    // Both ends belong to the window: 10 to 20 keeps the lines at 10 and 20 and drops those at 9
    // and 21. Without a value no line is dropped for lying outside a window.
    std::optional<TimeRange> window;
    std::vector<std::string> lines;
    std::string want;
    // Left out where no fault is expected. Lines that are empty, not JSON, of an unknown kind or
    // without a usable time are dropped without being reported here.
    std::optional<std::string> first_error;
};

TEST(PlaybackTimeline, SnapshotOrderingTable) {
    // The first case shows why catalogues register before the window test: with the window 150 to
    // 300 the catalogue at 100 is no event, yet the reference at 200 needs it and resolves to
    // number 0. In the second case nothing was registered at 77, so that frame is dropped and
    // reported while the later catalogue still loads. Catalogues are looked up by their time, so
    // of two at time 5 the first serves both frames.
    const std::vector<SnapshotCase> cases = {
        {"a catalogue registers before the window test and resolves a later reference",
         "main_bucket", TimeRange{150, 300},
         {line(100, "satellites", R"({"tles":[1]})"), R"({"kind":"satellites","ref":100,"t":200})"},
         "ac[] sh[] sat[200#0={\"tles\":[1]}] gr[] cam[] scene=- events=1"},
        {"a reference to a time no catalogue was registered at is unresolved", "main_bucket", std::nullopt,
         {R"({"kind":"satellites","ref":77,"t":200})", line(300, "satellites", R"({"tles":[2]})")},
         "ac[] sh[] sat[300#0={\"tles\":[2]}] gr[] cam[] scene=- events=1",
         "1 satellite frame(s) referenced a catalogue that could not be read"},
        {"a reference that is no integer falls back to the line's own time", "main_bucket", std::nullopt,
         {line(100, "satellites", R"({"tles":[1]})"), R"({"kind":"satellites","ref":1.5,"t":100})"},
         "ac[] sh[] sat[100#0={\"tles\":[1]} 100#0={\"tles\":[1]}] gr[] cam[] scene=- events=2"},
        {"a repeated recorder catalogue refers to its first \"tles\" line", "main_bucket", std::nullopt,
         {line(1000, "tles", R"({"tles":[3]})"), R"({"t":1100,"kind":"satellites","ref":1000})",
          line(1200, "tles", R"({"tles":[4]})")},
         "ac[] sh[] sat[1000#0={\"tles\":[3]} 1100#0={\"tles\":[3]} 1200#1={\"tles\":[4]}] gr[] cam[] scene=- events=3"},
        {"two catalogues at one time: the first is used for both", "main_bucket", std::nullopt,
         {line(5, "satellites", R"({"a":1})"), line(5, "satellites", R"({"b":2})")},
         "ac[] sh[] sat[5#0={\"a\":1} 5#0={\"a\":1}] gr[] cam[] scene=- events=2"},
        {"tracked ships are wrapped in a ships frame of one", "tracked_ships", std::nullopt,
         {R"({"data":{"mmsi":230000000},"t":5})"},
         "ac[] sh[5={\"time\":5,\"ships\":[{\"mmsi\":230000000}]}] sat[] gr[] cam[] scene=- events=1"},
        {"tracked ground, aircraft and satellites take their domains' shapes", "tracked_ground", std::nullopt,
         {R"({"data":{"id":"bus-7"},"t":6})"},
         "ac[] sh[] sat[] gr[6={\"time\":6,\"vehicles\":[{\"id\":\"bus-7\"}]}] cam[] scene=- events=1"},
        {"tracked aircraft", "tracked_aircraft", std::nullopt, {R"({"data":{"id":"a1"},"kind":"ships","t":7})"},
         "ac[7={\"time\":7,\"states\":[{\"id\":\"a1\"}]}] sh[] sat[] gr[] cam[] scene=- events=1"},
        {"tracked satellites: each line a catalogue of its own", "tracked_satellites", std::nullopt,
         {R"({"data":{"name":"ISS"},"t":8})", R"({"data":{"name":"ISS"},"t":9})"},
         "ac[] sh[] sat[8#0={\"fetchedAt\":8,\"tles\":[{\"name\":\"ISS\"}]} 9#1={\"fetchedAt\":9,\"tles\":[{\"name\":\"ISS\"}]}] gr[] cam[] scene=- events=2"},
        {"only the first scene counts; camera gets the line's t; no events", "main_bucket", std::nullopt,
         {line(10, "scene", R"({"view":1})"), line(11, "scene", R"({"view":2})"),
          line(12, "camera", R"({"lat":1,"t":99})"), line(13, "camera", "[1]")},
         "ac[] sh[] sat[] gr[] cam[12={\"lat\":1,\"t\":12}] scene={\"view\":1} events=0"},
        {"t 0, fractions, huge and missing times are dropped; negative times are not", "main_bucket", std::nullopt,
         {line(0, "aircraft", "{}"), R"({"data":{},"kind":"aircraft","t":1.5})",
          R"({"data":{},"kind":"aircraft","t":18446744073709551615})", R"({"data":{},"kind":"aircraft"})",
          line(-5, "aircraft", R"({"n":1})"), "not json", "", line(3, "weather", "{}")},
         "ac[-5={\"n\":1}] sh[] sat[] gr[] cam[] scene=- events=1"},
        {"lines outside the window are dropped, both ends inclusive", "main_bucket", TimeRange{10, 20},
         {line(9, "ships", "{}"), line(10, "ships", R"({"a":1})"), line(20, "ground", R"({"b":2})"),
          line(21, "aircraft", "{}")},
         "ac[] sh[10={\"a\":1}] sat[] gr[20={\"b\":2}] cam[] scene=- events=2"},
    };
    for (const auto& c : cases) {
        std::string body;
        for (const auto& l : c.lines) body += l + "\n";
        // Catalogue numbers and the event count accumulate in the builder, so each case needs a
        // fresh one to start from 0.
        TimelineBuilder b;
        test::LogCapture log;
        const auto outcome = parse_event_lines(b, test::gzip_member(body), c.bucket, c.window);
        EXPECT_EQ(describe(b), c.want) << c.name;
        EXPECT_EQ(outcome.first_error, c.first_error) << c.name;
    }
}

TEST(PlaybackTimeline, BuildSortsBoundsAndInstalls) {
    test::reset_playback();
    test::LogCapture log;
    TimelineBuilder b;
    // The lines are deliberately out of order, and two aircraft lines share the time 100 so that
    // the sort's treatment of equal times becomes visible.
    std::string body;
    for (auto l : {line(200, "aircraft", R"({"n":2})"), line(100, "aircraft", R"({"n":1})"),
                   line(150, "ships", "{}"), line(100, "aircraft", R"({"n":3})")})
        body += l + "\n";
    (void)parse_event_lines(b, test::gzip_member(body), kMainBucket, std::nullopt);
    // Taken before the build, so that the later checks can show exactly one step for the
    // successful build and none for the refused one.
    const auto g = playback_state().generation.load();
    // The records run from 100 to 200. The extent passed last widens the reported bounds to 10 and
    // 500 without adding any frame.
    auto s = build_playback_timeline(std::move(b), "/r/x.kvexw", "main_bucket", std::nullopt, std::nullopt,
                                     std::nullopt, TimeRange{10, 500});
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(playback_state().generation.load(), g + 1);
    EXPECT_EQ(json::to_text(summary_to_json(*s)),
              R"({"path":"/r/x.kvexw","fileKind":"main_bucket","objectLabel":null,"startTs":10,"endTs":500,)"
              R"("eventCount":4,"aircraftCount":3,"shipsCount":1,"satellitesCount":0,"groundCount":0,"damaged":false})");
    // Equal times keep their reading order, so the later one answers.
    EXPECT_EQ(frame_to_text((playback_frame_at(100, std::nullopt, std::nullopt))),
              R"({"ts":100,"aircraft":{"n":3},"ships":null,"satellites":null,"ground":null})");
    EXPECT_EQ(log.matching("[playback] loaded /r/x.kvexw (4 events, 3 ac / 1 sh / 0 sat / 0 gr, "
                           "1970-01-01 00:00:10->1970-01-01 00:08:20)").size(), 1u);

    // A damaged body with nothing in it is refused and the loaded timeline stays.
    TimelineBuilder bad;
    // The note is quoted in brackets in the error text. The builder holds no records, and that
    // together with the note leads to the refusal.
    bad.damage_note = "invalid gzip header";
    auto refused = build_playback_timeline(std::move(bad), "y", "main_bucket", std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt);
    EXPECT_EQ(refused.error(), "this recording is damaged and nothing could be read from it (invalid gzip header). "
                               "It was written by a build that appended to an unfinished gzip stream; recordings "
                               "made from now on are readable.");
    EXPECT_EQ(playback_state().generation.load(), g + 1);
    // The times of all domains are merged and repeats collapse: 100 occurs twice among the
    // aircraft but is listed once, and 150 comes from the ships.
    EXPECT_EQ(playback_frame_times(std::nullopt), (std::vector<std::int64_t>{100, 150, 200}));

    // Only camera and scene: installed, nothing counted, no bounds even with an extent.
    TimelineBuilder empty;
    (void)parse_event_lines(empty, test::gzip_member(line(5, "camera", "{}") + "\n"), kMainBucket, std::nullopt);
    // Having no events is not refused when there is no damage note. The scene given as an argument
    // appears in the summary, although the builder has none of its own.
    auto e = build_playback_timeline(std::move(empty), "z", "session", "n", "z", bj::value{{"k", 1}},
                                     TimeRange{10, 500});
    ASSERT_TRUE(e);
    // The extent only widens bounds that events have set. With no events both ends stay 0, even
    // though 10 to 500 was passed.
    EXPECT_EQ(e->start_ts, 0);
    EXPECT_EQ(e->end_ts, 0);
    EXPECT_EQ(json::to_text(*e->scene), R"({"k":1})");
    EXPECT_TRUE(playback_frame_times(std::nullopt).empty());
    EXPECT_EQ(playback_camera_track().size(), 1u);
}

TEST(PlaybackTimeline, TextBoundsEndTheReadingWithAClearFault) {
    TimelineBuilder b;
    // To fit into 4096, the 400 lines would have to average about ten characters, and the quoted
    // word "aircraft" alone takes that many. The reading therefore has to stop partway.
    b.text_budget = 4096;
    std::string body;
    for (int i = 1; i <= 400; ++i) body += line(i, "aircraft", "{}") + "\n";
    const auto outcome = parse_event_lines(b, test::gzip_member(body), kMainBucket, std::nullopt);
    EXPECT_TRUE(outcome.output_limit_hit);
    EXPECT_EQ(outcome.first_error, std::string(kOutputTooLarge));
    EXPECT_LT(b.event_count, 400u);
    // Parsing draws the budget down inside the builder, so further members read into the same
    // builder would find nothing left.
    EXPECT_EQ(b.text_budget, 0u);

    // A line longer than the bound is a fault of its member: the lines before it stay.
    TimelineBuilder c;
    // The payload alone is as long as the bound, so the quotes and the fields around it push the
    // line over.
    const std::string giant = line(2, "aircraft", "\"" + std::string(kMaxRecordedLine, 'x') + "\"");
    const auto o2 = parse_event_lines(c, test::gzip_member(line(1, "aircraft", "{}") + "\n" + giant + "\n"),
                                      kMainBucket, std::nullopt);
    EXPECT_EQ(o2.first_error, std::string(kLineTooLong));
    EXPECT_EQ(c.event_count, 1u);
}

TEST(PlaybackTimeline, FormatsTimesAndText) {
    EXPECT_EQ(format_playback_time(0), "1970-01-01 00:00:00");
    // One second before the epoch has to fall on the previous day, so the division into days must
    // round down and not towards zero.
    EXPECT_EQ(format_playback_time(-1), "1969-12-31 23:59:59");
    EXPECT_EQ(format_playback_time(1'700'000'000), "2023-11-14 22:13:20");
    // A time too large for the calendar conversion gives an empty text instead of a wrong date.
    EXPECT_EQ(format_playback_time(INT64_MAX), "");
    EXPECT_EQ(lossy_utf8("ok-é"), "ok-é");
    // The invalid byte becomes the three bytes of U+FFFD. The literals are split because b is a
    // hex digit and would otherwise be read as part of the escape before it.
    EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace vx::playback
