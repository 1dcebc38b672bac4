#include "playback/frames.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "base/json.hpp"
#include "core/domain_signals.hpp"
#include "playback/loaders.hpp"
#include "support/log_capture.hpp"
#include "support/playback_support.hpp"

namespace vx::playback {
namespace {

namespace fs = std::filesystem;
using test::aircraft_at;
using test::line;

// Runs f with the loaded windowed state, under the write lock.
template <class F>
auto with_windowed(F f) {
    auto& st = playback_state();
    std::unique_lock lock(st.lock);
    return f(*st.timeline->windowed);
}

TEST(PlaybackFrames, WholeTimelineQueries) {
    test::reset_playback();
    TimelineBuilder b;
    std::string body;
    for (auto l : {aircraft_at(10, "ten"), aircraft_at(20, "first20"), aircraft_at(20, "second20"),
                   line(7, "ships", "{}"), line(9, "ships", "{}"), line(15, "satellites", R"({"tles":[1]})"),
                   line(3, "camera", R"({"lat":1})")})
        body += l + "\n";
    (void)parse_event_lines(b, test::gzip_member(body), kMainBucket, std::nullopt);
    ASSERT_TRUE(build_playback_timeline(std::move(b), "p", "main_bucket", std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt));
    struct Case {
        std::int64_t ts;
        std::optional<std::uint64_t> sat_key;
        std::optional<bool> want_sat;
        std::string want;
    };
    const std::vector<Case> cases = {
        {20, std::nullopt, std::nullopt, "second20 sat={\"tles\":[1]} key=0"},
        {19, std::nullopt, std::nullopt, "ten sat={\"tles\":[1]} key=0"},
        {9, std::nullopt, std::nullopt, "- sat=null key=-"},
        {14, 0, true, "ten sat=null key=-"},  // no catalogue yet, whatever the arguments
        {20, 0, true, "second20 sat=null key=0"},
        {20, 5, true, "second20 sat={\"tles\":[1]} key=0"},
        {20, std::nullopt, false, "second20 sat=null key=0"},
    };
    for (const auto& c : cases) {
        const auto f = playback_frame_at(c.ts, c.sat_key, c.want_sat);
        EXPECT_EQ(fmt::format("{} sat={} key={}", test::aircraft_id(f.aircraft), f.satellites,
                              f.sat_key ? std::to_string(*f.sat_key) : "-"),
                  c.want)
            << c.ts;
        EXPECT_FALSE(f.damaged);
    }
    using Times = std::vector<std::int64_t>;
    EXPECT_EQ(playback_frame_times(std::vector<std::string>{"ships", "foo"}), (Times{7, 9}));
    EXPECT_EQ(playback_frame_times(std::vector<std::string>{}), (Times{7, 9, 10, 15, 20}));
    EXPECT_EQ(playback_frame_times(std::nullopt), (Times{7, 9, 10, 15, 20}));
    EXPECT_EQ(json::to_text(playback_camera_track().at(0)), R"({"lat":1,"t":3})");

    test::reset_playback();
    EXPECT_TRUE(playback_camera_track().empty());
    EXPECT_TRUE(playback_frame_times(std::nullopt).empty());
    EXPECT_EQ(frame_to_text((playback_frame_at(5, std::nullopt, std::nullopt))),
              R"({"ts":5,"aircraft":null,"ships":null,"satellites":null,"ground":null})");
}

// Five buckets, one data segment each: segment k holds aircraft at 2000+1000k and 2500+1000k.
struct FiveSegments {
    test::TempDir dir;
    fs::path path;
    std::vector<recording::KvexSegment> data;  // the data segments' index entries, in order
    std::shared_ptr<std::vector<std::uint32_t>> loads = std::make_shared<std::vector<std::uint32_t>>();

    FiveSegments() {
        std::vector<std::vector<std::string>> buckets;
        for (int k = 0; k < 5; ++k)
            buckets.push_back({aircraft_at(2000 + 1000 * k, fmt::format("s{}a", k)),
                               aircraft_at(2500 + 1000 * k, fmt::format("s{}b", k))});
        path = test::package_buckets(dir, buckets);
        for (const auto& s : test::open_all_segments(path, sealed::recording_key_material()))
            if (!s.entry.meta) data.push_back(s.entry);
    }
    void open() {
        test::reset_playback();
        ASSERT_TRUE(load_container_for_playback(path));
        // Counts every segment load, through the real loader.
        with_windowed([&](WindowedState& w) {
            auto real = w.segment_loader;
            auto seen = loads;
            w.segment_loader = std::make_shared<const SegmentLoader>([real, seen](std::uint32_t s) {
                seen->push_back(s);
                return (*real)(s);
            });
            return 0;
        });
    }
    // Segment numbers for positions in the data list, so that the table reads in positions.
    std::vector<std::uint32_t> seg(const std::vector<int>& ks) const {
        std::vector<std::uint32_t> out;
        for (int k : ks) out.push_back(data.at(static_cast<std::size_t>(k)).i);
        return out;
    }
};

TEST(PlaybackFrames, WindowedCacheTable) {
    FiveSegments f;
    ASSERT_EQ(f.data.size(), 5u);
    f.open();
    struct Step {
        std::int64_t ts;
        const char* aircraft;
        std::vector<int> loads;        // segments loaded by this query, read-ahead included
        std::vector<int> cache_order;  // least recently used first
    };
    const std::vector<Step> steps = {
        {2100, "s0a", {0, 1}, {0, 1}},    // window [0], then read ahead: the next segment starts later
        {3600, "s1b", {2}, {0, 1, 2}},    // touched 1, read ahead 2 while there was room
        {4100, "s2a", {}, {0, 1, 2}},     // three cached: no read-ahead
        {5100, "s3a", {3}, {1, 2, 3}},    // room made at three: the least recently used goes
        {2100, "s0a", {0}, {2, 3, 0}},
        {1500, "-", {}, {2, 3, 0}},       // before every frame: empty window, no room to read ahead
        {3100, "s1a", {1}, {3, 0, 1}},
        {9000, "s4b", {4}, {0, 1, 4}},
    };
    for (const auto& s : steps) {
        f.loads->clear();
        const auto frame = playback_frame_at(s.ts, std::nullopt, std::nullopt);
        EXPECT_EQ(test::aircraft_id(frame.aircraft), s.aircraft) << s.ts;
        EXPECT_EQ(*f.loads, f.seg(s.loads)) << s.ts;
        with_windowed([&](WindowedState& w) {
            EXPECT_EQ(w.cache_order, f.seg(s.cache_order)) << s.ts;
            EXPECT_LE(w.segment_cache.size(), 3u) << s.ts;
            return 0;
        });
        EXPECT_FALSE(frame.damaged);
    }
}

TEST(PlaybackFrames, TrimsAtFourAndKeepsTheWindow) {
    FiveSegments f;
    f.open();
    // Four cached (as after a query whose window moved between passes); the next query trims.
    for (std::int64_t ts : {2100, 3100, 4100}) (void)playback_frame_at(ts, std::nullopt, std::nullopt);
    with_windowed([&](WindowedState& w) {
        w.segment_cache[f.data[4].i] = CachedSegment{};
        w.cache_order.push_back(f.data[4].i);
        return 0;
    });
    f.loads->clear();
    EXPECT_EQ(test::aircraft_id(playback_frame_at(2100, std::nullopt, std::nullopt).aircraft), "s0a");
    EXPECT_TRUE(f.loads->empty());
    with_windowed([&](WindowedState& w) {
        EXPECT_EQ(w.cache_order, f.seg({2, 4, 0}));
        return 0;
    });
}

TEST(PlaybackFrames, AnUnreadableSegmentStepsBackAndMarksDamage) {
    FiveSegments f;
    f.open();
    test::LogCapture log;
    {
        std::fstream io(f.path, std::ios::in | std::ios::out | std::ios::binary);
        io.seekp(static_cast<std::streamoff>(f.data[2].offset + 3));
        io.put('\x5a');
    }
    const auto frame = playback_frame_at(4100, std::nullopt, std::nullopt);
    EXPECT_EQ(test::aircraft_id(frame.aircraft), "s1b");
    EXPECT_TRUE(frame.damaged);
    EXPECT_EQ(log.matching(fmt::format("[playback] segment {} could not be read (", f.data[2].i)).size(), 1u);
    // Never tried again; every later answer says damaged.
    f.loads->clear();
    const auto later = playback_frame_at(4600, std::nullopt, std::nullopt);
    EXPECT_EQ(test::aircraft_id(later.aircraft), "s1b");
    EXPECT_TRUE(later.damaged);
    EXPECT_EQ(std::count(f.loads->begin(), f.loads->end(), f.data[2].i), 0);
    EXPECT_EQ(frame_to_text((later)).find("\"damaged\":true") != std::string::npos, true);
}

TEST(PlaybackFrames, EqualTimesInTwoSegmentsAnswerFromTheHigherSegment) {
    test::TempDir dir;
    test::reset_playback();
    const fs::path p = test::package_buckets(dir, {{aircraft_at(2000, "lower")}, {aircraft_at(2000, "higher")}});
    ASSERT_TRUE(load_container_for_playback(p));
    with_windowed([&](WindowedState& w) {
        EXPECT_EQ(w.aircraft_index.size(), 2u);
        if (w.aircraft_index.size() == 2) EXPECT_LT(w.aircraft_index[0].segment, w.aircraft_index[1].segment);
        return 0;
    });
    EXPECT_EQ(test::aircraft_id(playback_frame_at(2000, std::nullopt, std::nullopt).aircraft), "higher");
    EXPECT_EQ(playback_frame_times(std::nullopt), (std::vector<std::int64_t>{2000}));
}

// A segment is kept as line text and only the asked line is parsed: lines in other key orders or
// spacing than the recorder writes answer as a whole-file load reads them, and among equal times
// the one read last still wins.
TEST(PlaybackFrames, SegmentLinesOfAnyShapeAnswerAsTheyParse) {
    test::TempDir dir;
    test::reset_playback();
    const std::string reordered = R"({"t":2100,"kind":"aircraft","data":{"states":[{"id":"reordered"}],"time":1}})";
    const std::string spaced = R"({ "data" : {"states":[{"id":"spaced"}]} , "kind" : "aircraft" , "t" : 2200 })";
    const std::string shipsline = line(2150, "ships", R"({"ships":[{"mmsi":1}]})");
    const fs::path p = test::package_buckets(
        dir, {{aircraft_at(2000, "sorted"), reordered, shipsline, spaced, aircraft_at(2300, "first2300"),
               aircraft_at(2300, "second2300")}});
    ASSERT_TRUE(load_container_for_playback(p));
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {1999, "-"}, {2000, "sorted"}, {2150, "reordered"}, {2299, "spaced"}, {2300, "second2300"}, {8000, "second2300"},
    };
    for (const auto& [ts, want] : cases) {
        const auto f = playback_frame_at(ts, std::nullopt, std::nullopt);
        EXPECT_EQ(test::aircraft_id(f.aircraft), want) << ts;
        if (ts >= 2150) EXPECT_EQ(f.ships, R"({"ships":[{"mmsi":1}]})") << ts;
    }
    with_windowed([&](WindowedState& w) {
        EXPECT_EQ(w.segment_cache.size(), 1u);
        const CachedSegment& c = w.segment_cache.begin()->second;
        EXPECT_EQ(c.aircraft.size(), 5u);
        EXPECT_EQ(c.ships.size(), 1u);
        EXPECT_TRUE(c.gzip.empty());
        return 0;
    });
}

// A frame goes to the page as its line wrote it (no value tree: numbers keep their spelling), cut
// by its domain's cut at the recording's time, and a line whose frame is not JSON is passed over
// for the one before it, so the answer is always JSON.
TEST(PlaybackFrames, FramesAreTheRecordedTextCutForThePage) {
    test::TempDir dir;
    test::reset_playback();
    const std::string written = R"({"states":[{"id":"kept","lat":51.50,"alt":1e2,"name":"\u00e9"}],"time":2000})";
    const std::string shipsline = line(2100, "ships", R"({"ships":[{"mmsi":1},{"mmsi":2}],"time":2100})");
    const std::string broken = line(2300, "aircraft", R"({"states":[{"id":"broken"]})");
    const fs::path p = test::package_buckets(dir, {{line(2000, "aircraft", written), shipsline, broken}});
    ASSERT_TRUE(load_container_for_playback(p));

    std::vector<std::pair<std::string, std::int64_t>> asked;
    auto& hooks = core::domain_hooks();
    const auto installed = hooks.cut_ships_frame_for_page;
    hooks.cut_ships_frame_for_page = [&](std::string_view frame, std::int64_t now_ms) -> std::optional<std::string> {
        asked.emplace_back(frame, now_ms);
        return std::string(R"({"ships":[{"mmsi":2}],"time":2100})");
    };
    const auto f = playback_frame_at(2400, std::nullopt, std::nullopt);
    hooks.cut_ships_frame_for_page = installed;
    EXPECT_EQ(f.aircraft, written);
    EXPECT_EQ(f.ships, R"({"ships":[{"mmsi":2}],"time":2100})");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (std::pair<std::string, std::int64_t>{R"({"ships":[{"mmsi":1},{"mmsi":2}],"time":2100})", 2'400'000}));
    EXPECT_TRUE(json::parse(frame_to_text(f)));
}

Timeline marked(std::int64_t t) {
    Timeline tl;
    tl.aircraft.push_back({t, bj::value(t)});
    return tl;
}

// Which marked timeline is loaded: its time, or 0 for none.
std::int64_t loaded_mark() {
    auto& st = playback_state();
    std::shared_lock lock(st.lock);
    return st.timeline && !st.timeline->aircraft.empty() ? st.timeline->aircraft[0].t : 0;
}

void wait_for_deferred() {
    for (int i = 0; i < 3000 && deferred_unloads_running().load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(deferred_unloads_running().load(), 0);
}

// Loads and unloads interleaved step by step. A: a load; U: an unload; "hold" takes the lock for
// reading as a frame-times query would, "release" lets it go.
TEST(PlaybackFrames, UnloadAndLoadInterleavings) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::int64_t loaded;  // the mark left loaded, 0 for none
        std::vector<bool> installs;
        std::size_t unloaded_lines, deferred_lines;
    };
    const std::vector<Case> cases = {
        {"an unload between a load's claim and its install wins", {"claim 1", "unload", "install 1"}, 0, {false}, 1, 0},
        {"a load installed between the unload's step and its lock stays",
         {"unload-step", "claim 1", "install 1", "unload-lock"}, 1, {true}, 0, 0},
        {"the later claim wins whatever order the installs take the lock in",
         {"claim 1", "claim 2", "install 2", "install 1"}, 2, {true, false}, 0, 0},
        {"busy: freed in the background once the lock is free",
         {"claim 1", "install 1", "hold", "unload", "release", "wait"}, 0, {true}, 0, 1},
        {"busy, then a new recording opens before the thread gets the lock",
         {"claim 1", "install 1", "hold", "unload", "claim 2", "release", "install 2", "wait"}, 2, {true, true}, 0, 0},
        {"two unloads while busy free it once",
         {"claim 1", "install 1", "hold", "unload", "unload", "release", "wait"}, 0, {true}, 0, 1},
        {"nothing loaded and the lock free", {"unload"}, 0, {}, 1, 0},
    };
    for (const auto& c : cases) {
        test::reset_playback();
        test::LogCapture log;
        std::map<int, std::uint64_t> claims;
        std::vector<bool> installs;
        std::optional<std::uint64_t> unload_g;
        std::optional<std::shared_lock<std::shared_mutex>> held;
        for (const auto& step : c.steps) {
            if (step.starts_with("claim ")) {
                claims[std::stoi(step.substr(6))] = claim_generation();
            } else if (step.starts_with("install ")) {
                const int n = std::stoi(step.substr(8));
                installs.push_back(install_claimed(marked(n), claims.at(n)));
            } else if (step == "unload") {
                unload_recording();
            } else if (step == "unload-step") {
                unload_g = begin_unload();
            } else if (step == "unload-lock") {
                finish_unload(*unload_g);
            } else if (step == "hold") {
                held.emplace(playback_state().lock);
            } else if (step == "release") {
                held.reset();
            } else if (step == "wait") {
                wait_for_deferred();
            }
        }
        EXPECT_EQ(loaded_mark(), c.loaded) << c.name;
        EXPECT_EQ(installs, c.installs) << c.name;
        EXPECT_EQ(log.matching("[playback] unloaded").size() - log.matching("(deferred)").size(), c.unloaded_lines)
            << c.name;
        EXPECT_EQ(log.matching("[playback] unloaded (deferred)").size(), c.deferred_lines) << c.name;
        if (c.steps.size() > 3 && c.steps[3] == "unload")
            EXPECT_EQ(log.matching("unload requested while the timeline was busy").size() > 0, true) << c.name;
    }
}

TEST(PlaybackFrames, AQueryOnARecordingThatWasReplacedAnswersEmpty) {
    FiveSegments f;
    f.open();
    // The query's generation is taken before the lock: a replacement that claims while the query
    // waits makes it answer empty rather than from either recording.
    auto& st = playback_state();
    std::optional<std::unique_lock<std::shared_mutex>> held(std::in_place, st.lock);
    std::atomic<bool> started{false};
    PlaybackFrame got;
    std::thread q([&] {
        started = true;
        got = playback_frame_at(2100, std::nullopt, std::nullopt);
    });
    while (!started) std::this_thread::yield();
    // The query may or may not have read the generation yet; both outcomes are allowed, a mix not.
    const std::uint64_t g = claim_generation();
    held.reset();
    q.join();
    EXPECT_TRUE(got.aircraft == "null" || test::aircraft_id(got.aircraft) == "s0a");
    EXPECT_TRUE(install_claimed(marked(7), g));
    EXPECT_EQ(playback_frame_at(2100, std::nullopt, std::nullopt).aircraft, "7");
}

}  // namespace
}  // namespace vx::playback
