/*
 * Drives a RecorderCore by direct calls: tests push frames, control messages and status ticks into
 * it on a fake clock, then read the working files back from a temporary directory. A frame is
 * stamped with the clock and goes to the bucket of that time, and a tick seals what is pending
 * into a chunk. The active session and the domain flags are process-wide, so tests that use them
 * hold a reset object. The last test carries a recording through packaging and verification.
 */
#include "recording/recorder.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstring>

#include "base/json.hpp"
#include "core/domain_signals.hpp"
#include "base/gzip_lines.hpp"
#include "recording/kvex_packager.hpp"
#include "recording/kvex_verify.hpp"
#include "recording/recorder_state.hpp"
#include "recording/sessions.hpp"
#include "support/log_capture.hpp"
#include "support/recording_support.hpp"

namespace vx::recording {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// 2024-03-01 13:44:59 UTC
constexpr std::int64_t k134459 = 1709300699;

// The process-wide recorder state each test starts from: nothing active, recording on.
struct RecorderStateReset {
    // Resetting at both ends means a test neither inherits state from an earlier one nor leaks its
    // own, even when an ASSERT returns early.
    RecorderStateReset() { reset(); }
    ~RecorderStateReset() { reset(); }
    static void reset() {
        set_active_session(std::nullopt);
        set_recordings_base_dir(std::nullopt);
        recording_enabled.store(true);
        set_retention_minutes(60);
        auto& f = recorder_domain_flags;
        f.aircraft = f.ships = f.satellites = f.ground = false;
    }
};

Session live_session(std::string id) {
    Session s;
    s.id = std::move(id);
    s.name = "Test";
    s.started_ts = k134459 - 60;
    return s;
}

// A file that cannot be read gives an empty list, so the caller's size check fails instead of the
// helper.
std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    auto chunks = read_working_chunks_file(p);
    if (!chunks) return out;
    read_gzip_lines_resync(chunks->plaintext, [&](std::string_view l) { out.emplace_back(l); });
    return out;
}

// Walks the length prefixes without opening a chunk: after the file header, a chunk is a 4-byte
// length in host byte order and then that many bytes. With chunks of 10 and 20 bytes the offset
// moves on by 14 and then 24, giving 2. Fewer than 4 trailing bytes end the walk uncounted; a
// chunk cut short is still counted.
std::size_t chunk_count(const fs::path& p) {
    const std::string bytes = test::read_bytes(p);
    std::size_t at = kWorkingHeaderLen, n = 0;
    while (at + 4 <= bytes.size()) {
        std::uint32_t len = 0;
        std::memcpy(&len, bytes.data() + at, 4);
        at += 4 + len;
        ++n;
    }
    return n;
}

// Member order matters: reset comes first so that it is destroyed last, and clock and jobs come
// before core, which holds a pointer to one and a callback into the other. Jobs are collected and
// not run, so a test can count them.
struct RecorderFixture {
    RecorderStateReset reset;
    test::TempDir dir;
    FakeClock clock{k134459 * 1000};
    std::vector<std::function<void()>> jobs;
    RecorderCore core{dir.path(), RecorderDeps{&clock, [this](std::function<void()> j) { jobs.push_back(std::move(j)); }, nullptr}};

    void frame(FrameKind kind, std::string data) { core.on_frame({kind, *json::parse(data)}); }
    fs::path bucket(std::string_view id, std::string_view stamp) const {
        return dir.path() / "work" / std::string(id) / ("rec-" + std::string(stamp) + ".kvexw");
    }
};

// The start is read from the stamp as UTC and must be a real time: 20240301-1345 gives 1709300700,
// while 31 February gives nothing. Prefix and extension are matched with their case, the dash must
// follow eight digits, and a suffix after the time is accepted when it is an underscore and a
// number.
TEST(Recorder, BucketNamesAndTheirInverse) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> start;
    } cases[] = {
        {"rec-20240301-1345.kvexw", 1709300700},
        {"rec-20240301-1345_2.kvexw", 1709300700},  // continuation of a damaged bucket
        {"REC-20240301-1345.kvexw", std::nullopt},
        {"rec-20240301-1345.kvex", std::nullopt},
        {"rec-20240301-1345.KVEXW", std::nullopt},
        {"rec-20240231-1345.kvexw", std::nullopt},
        {"rec-2024031-11345.kvexw", std::nullopt},
        {"rec-20240301-1345_x.kvexw", std::nullopt},
        {"notes.kvexw", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(bucket_start_from_file_name(fs::path("/r/work/s") / c.name), c.start) << c.name;
    EXPECT_EQ(bucket_file_path("/r", "ses-x", 1709300700), fs::path("/r/work/ses-x/rec-20240301-1345.kvexw"));
    EXPECT_EQ(bucket_start_from_file_name(bucket_file_path("/r", "ses-x", 1709301600)), 1709301600);
}

TEST(Recorder, RetentionBelowOneIsStoredAsOne) {
    RecorderStateReset reset;
    for (auto [given, stored] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {-5, 1}, {1, 1}, {10080, 10080}}) {
        set_retention_minutes(given);
        EXPECT_EQ(retention_minutes(), stored) << given;
    }
}

TEST(Recorder, AFullChannelDropsTheFrame) {
    BoundedChannel<int> ch(kFrameChannelCapacity);
    for (std::size_t i = 0; i < kFrameChannelCapacity; ++i) ASSERT_EQ(ch.try_send(int(i)), SendError::none);
    EXPECT_EQ(ch.try_send(999), SendError::full);
    EXPECT_EQ(ch.try_receive(), 0);
    EXPECT_EQ(ch.try_send(1000), SendError::none);
    // The channel is full again at this point, so the next answer shows that closed is reported
    // ahead of full.
    ch.close();
    EXPECT_EQ(ch.try_send(1), SendError::closed);
    EXPECT_EQ(send_error_text(SendError::full), "no available capacity");
    EXPECT_EQ(send_error_text(SendError::closed), "channel closed");
}

// offer returns true when the catalogue was new and the send succeeded. The fingerprint must be
// kept only after a successful send; otherwise a full channel would make the recorder skip a
// catalogue it never queued.
TEST(Recorder, SatelliteCatalogueIsQueuedOnceAndRetriedAfterAFailedSend) {
    SatellitesFingerprint fp;
    std::vector<std::string> sent;
    SendError answer = SendError::none;
    auto send = [&](bj::value v) {
        if (answer == SendError::none) sent.push_back(json::to_text(v));
        return answer;
    };
    const auto a = *json::parse(R"({"fetchedAt":1,"tles":[{"name":"A","l1":"1","l2":"2"},{"name":"B","l1":"3","l2":"4"}]})");
    const auto a_reordered = *json::parse(R"({"fetchedAt":1,"tles":[{"name":"B","l1":"3","l2":"4"},{"name":"A","l1":"1","l2":"2"}]})");
    const auto b = *json::parse(R"({"fetchedAt":2,"tles":[{"name":"C","l1":"5","l2":"6"}]})");

    EXPECT_TRUE(fp.offer(a, send));
    EXPECT_FALSE(fp.offer(a_reordered, send));  // the order of the satellites does not count
    answer = SendError::full;
    EXPECT_FALSE(fp.offer(b, send));
    answer = SendError::none;
    EXPECT_TRUE(fp.offer(b, send));  // the failed one is offered again
    EXPECT_FALSE(fp.offer(b, send));
    fp.clear();
    EXPECT_TRUE(fp.offer(b, send));  // a new session records the catalogue again
    EXPECT_EQ(sent.size(), 3u);
}

// Buckets are 15 minutes long and named by their start, so 13:44:59 belongs to 1330 and one second
// later to 1345.
TEST(Recorder, FramesCrossingABucketBoundaryGoToTwoFilesOfTheSession) {
    RecorderFixture f;
    set_active_session(live_session("ses-a"));
    f.frame(FrameKind::aircraft, R"({"time":1,"states":[{"id":"abc","z":1,"a":2}]})");
    f.clock.advance(std::chrono::seconds(1));  // 13:45:00 opens the next bucket
    f.frame(FrameKind::ships, R"({"time":2,"ships":[],"viewport":false})");
    f.core.on_status_tick();

    const auto first = lines_of(f.bucket("ses-a", "20240301-1330"));
    const auto second = lines_of(f.bucket("ses-a", "20240301-1345"));
    ASSERT_EQ(first.size(), 1u);
    // Keys in byte order at every depth, one compact line.
    EXPECT_EQ(first[0], R"({"data":{"states":[{"a":2,"id":"abc","z":1}],"time":1},"kind":"aircraft","t":1709300699})");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0], R"({"data":{"ships":[],"time":2,"viewport":false},"kind":"ships","t":1709300700})");

    // The recorder updates the process-wide session itself, so it has to be fetched again here to
    // see the counts and files.
    auto s = active_session();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->events, 2u);
    EXPECT_EQ(s->files, (std::vector<std::string>{f.bucket("ses-a", "20240301-1330").string(),
                                                  f.bucket("ses-a", "20240301-1345").string()}));
    // The row in the catalogue lists both files as soon as they are opened.
    auto rows = load_sessions_catalogue(f.dir.path());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].files, s->files);
    EXPECT_EQ(f.core.writer().events_written, 2u);
}

// Both chunks land in the 13:45 bucket, since the clock goes from 13:45:10 to 13:45:17. Four lines
// are written but two events counted, for the aircraft and tles frames.
TEST(Recorder, EachSealAddsOneChunkAndCameraAndSceneLinesAreNotEvents) {
    RecorderFixture f;
    f.clock.set((1709300700LL + 10) * 1000);
    set_active_session(live_session("ses-b"));
    f.core.on_control({RecorderControl::Kind::scene, {}, *json::parse(R"({"view":1})"), {}});
    f.frame(FrameKind::aircraft, R"({"time":1,"states":[]})");
    f.core.on_status_tick();
    f.clock.advance(std::chrono::seconds(7));
    f.frame(FrameKind::camera, R"({"lng":1,"lat":2,"zoom":3,"bearing":0,"pitch":0})");
    f.frame(FrameKind::tles, R"({"fetchedAt":1,"tles":[]})");
    f.core.on_status_tick();
    f.core.on_status_tick();  // nothing pending: only closes

    const auto path = f.bucket("ses-b", "20240301-1345");
    EXPECT_EQ(chunk_count(path), 2u);
    const auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], R"({"data":{"view":1},"kind":"scene","t":1709300710})");
    EXPECT_NE(lines[2].find(R"("kind":"camera")"), std::string::npos);
    EXPECT_EQ(f.core.writer().events_written, 2u);
    EXPECT_EQ(active_session()->events, 2u);
}

// A frame handed over as its text (the satellite catalogue's) is the same line as its value.
TEST(Recorder, AFrameGivenAsTextIsWrittenAsTheLineOfItsValue) {
    RecorderFixture f;
    set_active_session(live_session("ses-t"));
    const std::string data =
        R"({"fetchedAt":-1,"tles":[{"name":"A \"q\" \u0001","l1":"1 x","l2":"2 y","group":""},{"name":"é","l1":"","l2":"","group":"geo"}]})";
    const bj::value value = *json::parse(data);
    std::string sorted;
    append_sorted_json(sorted, value);
    f.frame(FrameKind::tles, data);
    // The value stays null and the text is passed on its own; it went through append_sorted_json
    // first, so its keys already have the order a line needs.
    f.core.on_frame({FrameKind::tles, nullptr, std::make_shared<const std::string>(sorted)});
    f.core.on_status_tick();
    const auto lines = lines_of(f.bucket("ses-t", "20240301-1330"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], lines[1]);
    EXPECT_EQ(lines[1], R"({"data":{"fetchedAt":-1,"tles":[{"group":"","l1":"1 x","l2":"2 y","name":"A \"q\" \u0001"},)"
                        R"({"group":"geo","l1":"","l2":"","name":"é"}]},"kind":"tles","t":1709300699})");
    EXPECT_EQ(active_session()->events, 2u);
}

// A frame follows the active session or, failing that, the file still open, until the stop message
// is handled. So the aircraft line and the first ships line of ses-c are kept, 2 in all.
TEST(Recorder, WithoutASessionNothingIsWrittenButAStoppedSessionsOpenMemberStillFills) {
    RecorderFixture f;
    f.frame(FrameKind::aircraft, R"({"time":1,"states":[]})");
    EXPECT_EQ(f.core.writer().events_written, 0u);
    EXPECT_FALSE(fs::exists(f.dir.path() / "work" / "ses-c"));

    set_active_session(live_session("ses-c"));
    f.frame(FrameKind::aircraft, R"({"time":1,"states":[]})");
    set_active_session(std::nullopt);  // stopped; its Stop message not handled yet
    f.frame(FrameKind::ships, R"({"time":2,"ships":[],"viewport":true})");
    Session stopped = live_session("ses-c");
    stopped.ended_ts = k134459;
    // Handling the stop closes the open file and queues one job; clearing the active session alone
    // did not close it.
    f.core.on_control({RecorderControl::Kind::stop, {}, nullptr, stopped});
    f.frame(FrameKind::ships, R"({"time":3,"ships":[],"viewport":true})");  // after the stop: dropped
    f.core.on_status_tick();

    EXPECT_EQ(lines_of(f.bucket("ses-c", "20240301-1330")).size(), 2u);
    EXPECT_EQ(f.jobs.size(), 1u);  // packaging queued on the blocking pool
    EXPECT_EQ(f.core.writer().events_written, 2u);
}

// The recording spans two buckets: the first round is stamped 13:44:59, the next 13:45:04 and the
// last 13:45:19, so the packager has to join two files.
TEST(Recorder, ARecordingMadeByTheRecorderPackagesAndVerifies) {
    RecorderFixture f;
    recorder_domain_flags.aircraft.store(true);
    auto s = start_recording_session(*json::parse(R"({"view":{"zoom":3}})"), std::string("Packaging check"), false, f.clock);
    ASSERT_TRUE(s) << s.error();
    // The returned scene is handed to the core here; this writes the scene line, without which the
    // count at the end would be 10.
    f.core.on_control({RecorderControl::Kind::scene, {}, s->scene, {}});
    for (int i = 0; i < 5; ++i) {
        f.frame(FrameKind::aircraft, R"({"time":1,"states":[{"id":"abc","lat":1.5,"lon":2.5}]})");
        f.frame(FrameKind::ships, R"({"time":1,"ships":[{"mmsi":257123450,"name":"X"}],"viewport":false})");
        f.clock.advance(std::chrono::seconds(5));
        f.core.on_status_tick();
    }
    auto stopped = stop_active_session(f.clock);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->events, 10u);
    // The list comes from the domain flags, not from the frames: ships were recorded too, but the
    // ships flag is off.
    EXPECT_EQ(*stopped->scene.as_object().at("recordedDomains").if_array(), bj::array{"aircraft"});

    PackageSource src{stopped->id, stopped->name, stopped->started_ts, stopped->ended_ts, false, stopped->scene,
                      stopped->files};
    const fs::path dest = session_container_path(f.dir.path(), stopped->id);
    auto size = package_recording(src, std::nullopt, dest);
    ASSERT_TRUE(size) << size.error();
    auto lines = verify_packaged_container(dest);
    ASSERT_TRUE(lines) << lines.error();
    EXPECT_EQ(*lines, 11u);  // the scene line and ten frames
    recorder_domain_flags.aircraft.store(false);
}

}  // namespace
}  // namespace vx::recording
