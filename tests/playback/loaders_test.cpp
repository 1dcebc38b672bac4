/*
 * Checks how files on disk become the playback timeline, by three routes: a raw working file, the
 * bucket list of a session, and a packaged container. The tests build small inputs in a temporary
 * folder, load them, and compare the returned summary, the error text or the log. The loaded
 * timeline is shared state that the frame queries read, so the tests that expect exact frames
 * reset it first. A load that is refused must leave the earlier timeline in place, which is why
 * some tests query again after a failure.
 */
#include "playback/loaders.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.hpp"
#include "recording/file_io.hpp"
#include "recording/kvex_reader.hpp"
#include "recording/working_file.hpp"
#include "support/log_capture.hpp"
#include "support/playback_support.hpp"

namespace vx::playback {
namespace {

namespace fs = std::filesystem;
using test::aircraft_at;
using test::line;

// Reads the timeline that the last successful load installed, so the answer depends on what the
// test loaded before the call.
std::string frame_at_text(std::int64_t ts) {
    return frame_to_text((playback_frame_at(ts, std::nullopt, std::nullopt)));
}

TEST(PlaybackLoaders, TrackedFileNamesAreReadAtTheLastDash) {
    struct Case {
        const char* name;
        const char* kind;
        std::optional<std::string> label;
        std::int64_t start;
    };
    // The prefix up to the first dash selects the kind and is case-sensitive. In the remainder the
    // last dash splits label from start: "-5" gives an empty label and 5, while "25544" has no
    // dash and is all label with start 0. A tail that is no number, such as "x", is still cut off
    // the label but yields start 0. An unknown prefix gives no label at all, which differs from
    // the empty one.
    const std::vector<Case> cases = {
        {"aircraft-ABC123-1709300700.kvexw", "tracked_aircraft", "ABC123", 1709300700},
        // Safe object ids keep "-": the start second follows the last one.
        {"ships-NO-REG-7-1709300700.kvexw", "tracked_ships", "NO-REG-7", 1709300700},
        {"ships--5.kvexw", "tracked_ships", "", 5},
        {"ships-.kvexw", "tracked_ships", "", 0},
        {"satellites-25544.kvexw", "tracked_satellites", "25544", 0},
        {"ground-bus_1-x.jsonl.gz", "tracked_ground", "bus_1", 0},
        {"Aircraft-x.kvexw", "unknown", std::nullopt, 0},
        {"rec-20231114-2213.kvexw", "unknown", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto got = parse_tracked_file_name(c.name);
        EXPECT_EQ(got.kind, c.kind) << c.name;
        EXPECT_EQ(got.label, c.label) << c.name;
        EXPECT_EQ(got.start, c.start) << c.name;
    }
}

TEST(PlaybackLoaders, RawFilesTakeTheirBucketFromTheName) {
    test::TempDir dir;
    test::reset_playback();
    test::LogCapture log;
    const auto& ikm = sealed::recording_key_material();
    // The label itself contains a dash, so this also proves that the loader splits the name as the
    // table above does.
    const fs::path tracked = dir / "aircraft-AB-12-1709300700.kvexw";
    test::write_bucket(tracked, {{R"({"data":{"id":"AB-12"},"t":1709300705})"}}, ikm);
    auto s = load_raw_file_for_playback(tracked);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->file_kind, "tracked_aircraft");
    EXPECT_EQ(s->object_label, "AB-12");
    // The query is 5 seconds after the only record. The latest record at or before the asked time
    // answers, keeping its own time 1709300705, while domains without a record are null.
    EXPECT_EQ(frame_at_text(1709300710),
              R"({"ts":1709300710,"aircraft":{"time":1709300705,"states":[{"id":"AB-12"}]},"ships":null,"satellites":null,"ground":null})");

    const fs::path bucket = dir / "rec-20231114-2213.kvexw";
    // Both lines share the time 1000, but only the aircraft line is an event: the scene goes into
    // the summary's own field, so eventCount is 1.
    test::write_bucket(bucket, {{aircraft_at(1000, "a"), line(1000, "scene", R"({"v":1})")}}, ikm);
    auto m = load_raw_file_for_playback(bucket);
    ASSERT_TRUE(m);
    EXPECT_EQ(json::to_text(summary_to_json(*m)),
              fmt::format(R"({{"path":"{}","fileKind":"main_bucket","objectLabel":null,"startTs":1000,"endTs":1000,)"
                          R"("eventCount":1,"aircraftCount":1,"shipsCount":0,"satellitesCount":0,"groundCount":0,)"
                          R"("damaged":false,"scene":{{"v":1}}}})",
                          bucket.string()));

    // The name parser accepts this ending and would call it tracked aircraft. The loader refuses
    // it all the same, so a recognised name does not make a file playable.
    const fs::path gz = dir / "aircraft-A1.jsonl.gz";
    test::write_bytes(gz, "x");
    EXPECT_EQ(load_raw_file_for_playback(gz).error(), gz.string() + " is not an Vantorix working file");
    // The failed load left the main bucket loaded.
    EXPECT_EQ(frame_at_text(1000).substr(0, 40), R"({"ts":1000,"aircraft":{"states":[{"id":")");

    // The size is checked before anything is read.
    const fs::path big = dir / "big.kvexw";
    test::write_bytes(big, "");
    // Growing the file by resizing reaches one byte over the limit without writing 200 MB of
    // content. That one byte vanishes in rounding, so the message shows 200 MB for both the size
    // and the limit.
    fs::resize_file(big, kRawSizeLimit + 1);
    EXPECT_EQ(load_raw_file_for_playback(big).error(),
              "recording is too large to play back (200 MB compressed; limit 200 MB) - it would exhaust memory. "
              "Trim retention or play a smaller bucket.");
    // The loading line is logged even though the file is then refused, so the log shows which file
    // was tried.
    EXPECT_EQ(log.matching("[playback] loading " + big.string() + " (200.0 MB compressed)").size(), 1u);
}

TEST(PlaybackLoaders, ARawFileThatInflatesPastTheBoundIsRefused) {
    test::TempDir dir;
    const fs::path p = dir / "rec-1.kvexw";
    std::string body;
    for (int i = 1; i <= 2000; ++i) body += aircraft_at(i, "x") + "\n";
    test::write_bucket(p, {{body}}, sealed::recording_key_material());
    // Calls the reading step directly with a builder of its own, because the budget can then be
    // lowered to 10000 and 2000 short lines are enough to pass it. The error still names 1024 MB,
    // since its text does not follow the lowered budget.
    TimelineBuilder b;
    b.text_budget = 10000;
    EXPECT_EQ(read_raw_files(p, kMainBucket, b, std::nullopt).error(),
              "this recording decompresses to more than 1024 MB - it would exhaust memory. Play a smaller part of it.");
}

// Describes a session that starts at 1000 and by default ends at 2000. Passing nullopt as the end
// makes it a session that is still running.
recording::Session session_of(std::vector<std::string> files, std::optional<std::int64_t> ended = 2000) {
    recording::Session s;
    s.id = "ses-1";
    s.name = "Evening flights";
    s.started_ts = 1000;
    s.ended_ts = ended;
    s.files = std::move(files);
    return s;
}

// A name the user opens may lead to a device, a pipe or a folder: each is refused at once with
// one sentence, never read (a pipe with no writer would hold the reader for ever, a device feed it
// without end).
TEST(PlaybackLoaders, OnlyRegularFilesAreOpened) {
    test::TempDir dir;
    const fs::path fifo = dir / "pipe.kvexw";
    // Nobody opens the pipe for writing, so a loader that opened it in the ordinary blocking way
    // would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path device = dir / "device.kvexw";
    // The link has an acceptable file name but resolves to a device, so the check has to look at
    // the target and not at the name or the link.
    fs::create_symlink("/dev/null", device);
    const fs::path folder = dir / "folder.kvexw";
    fs::create_directory(folder);
    for (const fs::path& p : {fifo, device, folder}) {
        SCOPED_TRACE(p.filename().string());
        const auto raw = load_raw_file_for_playback(p);
        ASSERT_FALSE(raw);
        EXPECT_NE(raw.error().find(recording::kNotRegularFile), std::string::npos) << raw.error();
        fs::path kvex = p;
        kvex.replace_extension(".kvex");
        // Renaming gives the same object the container's extension for the second loader. For the
        // symlink this moves the link itself, and /dev/null is untouched.
        fs::rename(p, kvex);
        const auto container = load_container_for_playback(kvex);
        ASSERT_FALSE(container);
        EXPECT_NE(container.error().find(recording::kNotRegularFile), std::string::npos) << container.error();
        EXPECT_EQ(recording::read_container_header(kvex).error(), fmt::format("open: {}", recording::kNotRegularFile));
    }
}

// A working file opened on its own that holds no chunk says what is wrong with it instead of
// opening as a recording of nothing.
TEST(PlaybackLoaders, ARawFileWithoutAChunkSaysWhy) {
    test::TempDir dir;
    const std::string header = recording::new_working_header()->bytes;
    // The explicit length 4 keeps the zero bytes, at which a plain literal would end. Read as a
    // little-endian length the four bytes ask for 100, and only 10 follow.
    const std::string overrun = header + std::string("\x64\x00\x00\x00", 4) + std::string(10, 'x');
    const std::vector<std::pair<std::string, std::string_view>> cases = {
        {"", kRawFileEmpty}, {header, kRawFileHeaderOnly}, {overrun, kRawFileFirstChunkCut}};
    // The three inputs stop at successive points: before the header, right after it, and inside
    // the first chunk. Each must give its own message, so the comparison is exact.
    for (const auto& [bytes, why] : cases) {
        const fs::path p = dir / "rec-20240101-1200.kvexw";
        test::write_bytes(p, bytes);
        const auto r = load_raw_file_for_playback(p);
        ASSERT_FALSE(r) << why;
        EXPECT_EQ(r.error(), why);
    }
}

// Covers one unreadable bucket among good ones, a session still running, and the refusals. The
// order matters, because the last check expects the timeline of the running session.
TEST(PlaybackLoaders, SessionBuckets) {
    test::TempDir dir;
    test::reset_playback();
    test::LogCapture log;
    const auto& ikm = sealed::recording_key_material();
    const fs::path b1 = dir / "rec-1.kvexw", b2 = dir / "rec-2.kvexw", b3 = dir / "rec-3.kvexw";
    test::write_bucket(b1, {{aircraft_at(999, "early"), aircraft_at(1100, "one")}}, ikm);
    test::write_bytes(b2, "KVSW\x01 not a whole header");
    test::write_bucket(b3, {{aircraft_at(1500, "three"), aircraft_at(1900, "late")}}, ikm);

    // The buckets are passed newest first with the broken one in the middle. The broken one is
    // skipped and marks the result damaged, and the others still load.
    auto s = load_session_buckets(session_of({b3.string(), b2.string(), b1.string()}));
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(s->damaged);
    EXPECT_EQ(s->event_count, 4u - 1u);  // 999 lies before the session's start
    // The records kept run from 1100 to 1900, but an ended session is widened to its own span of
    // 1000 to 2000.
    EXPECT_EQ(s->start_ts, 1000);
    EXPECT_EQ(s->end_ts, 2000);
    EXPECT_EQ(s->session_id, "ses-1");
    EXPECT_EQ(log.matching("[playback] session ses-1: skipping " + b2.string()).size(), 1u);

    // A running session plays up to 5 seconds before now and is not widened to its start.
    FakeClock clock(1'600'000);  // Unix second 1600
    auto running = load_session_buckets(session_of({b1.string(), b3.string()}, std::nullopt), clock);
    ASSERT_TRUE(running);
    // With now at 1600 the window closes at 1595, so the record at 1900 is left out and 1500
    // becomes the end. The start is the first record kept, 1100, and not the session's 1000.
    EXPECT_EQ(running->start_ts, 1100);
    EXPECT_EQ(running->end_ts, 1500);

    struct Refusal {
        std::vector<std::string> files;
        std::string error;
    };
    // Three separate causes with separate sentences: no files were ever listed, the listed files
    // are gone, and files exist but none can be read.
    const std::vector<Refusal> refusals = {
        {{}, "\"Evening flights\" never wrote anything - no layers were on while it ran. Turn Aircraft / Ships / "
             "Satellites / Transit on BEFORE pressing record."},
        {{(dir / "gone.kvexw").string()},
         "\"Evening flights\" has no recording files left - they were deleted outside the app, or the recordings "
         "folder changed. (Retention never removes a saved recording.)"},
        {{b2.string(), b2.string(), b2.string()}, "none of the files for \"Evening flights\" could be read"},
    };
    for (const auto& r : refusals) EXPECT_EQ(load_session_buckets(session_of(r.files)).error(), r.error);
    // Each refusal left the running session's timeline in place.
    EXPECT_EQ(playback_frame_times(std::nullopt), (std::vector<std::int64_t>{1100, 1500}));
}

// The two buckets become three segments, one of them holding metadata. Bounds and scene come from
// the session and not from the events: the span is 1000 to 9000, and the bucket's own scene line
// does not appear in the summary.
TEST(PlaybackLoaders, SegmentedSessionContainerSummary) {
    test::TempDir dir;
    test::reset_playback();
    test::LogCapture log;
    const fs::path p = test::package_buckets(
        dir, {{aircraft_at(1100, "a"), line(1100, "scene", R"({"v":1})"), line(1100, "tles", R"({"tles":[1]})")},
              {line(1200, "ships", R"({"ships":[]})"), line(1300, "tles", R"({"tles":[1]})")}});
    auto s = load_container_for_playback(p);
    ASSERT_TRUE(s) << s.error();
    // The four events are one aircraft, one ships and two satellite lines. For a container the
    // path field carries the session id and not the file's location.
    EXPECT_EQ(json::to_text(summary_to_json(*s)),
              R"({"path":"ses-20231114-221320","fileKind":"session","objectLabel":"Evening flights","startTs":1000,)"
              R"("endTs":9000,"eventCount":4,"aircraftCount":1,"shipsCount":1,"satellitesCount":2,"groundCount":0,)"
              R"("damaged":false,"scene":{"recordedDomains":["aircraft","ships"],"view":{"zoom":3}},)"
              R"("sessionId":"ses-20231114-221320","segments":3,"formatVersion":2})");
    // The repeated catalogue is the same one: the page is not sent it again.
    auto f = playback_frame_at(1300, 0, true);
    // The catalogue at 1300 has the same content as the one at 1100, so it keeps key 0, and the
    // satellites field is null because the caller already holds that key.
    EXPECT_EQ(f.sat_key, 0u);
    EXPECT_TRUE(f.satellites == "null");
    // The aircraft line is from 1100, in the other bucket, and still answers at 1300.
    EXPECT_EQ(test::aircraft_id(f.aircraft), "a");
    EXPECT_EQ(log.matching("[playback] opened ses-20231114-221320 windowed (4 events, 1 ac / 1 sh / 2 sat / 0 gr, "
                           "3 segments incl. 1 meta, 1970-01-01 00:16:40->1970-01-01 02:30:00)").size(), 1u);
}

// A format-1 container: the header, then one sealed gzip body (only older builds wrote them).
fs::path write_v1(const test::TempDir& dir, std::string_view body_text, bool partial) {
    // Fixed values are enough for a fixture. The raw salt is also used to derive the key below, so
    // it has to match the encoded copy in the header or the reader would arrive at another key.
    const std::string salt(16, 's'), nonce(12, 'n');
    recording::KvexHeader h;
    h.v = 1;
    h.kdf.salt = base64::encode(salt);
    h.nonce = base64::encode(nonce);
    h.session.id = "old-1";
    h.session.name = "Old trip";
    h.session.started_ts = 100;
    h.session.ended_ts = 200;
    h.partial = partial;
    const std::string json = recording::encode_header(h);
    std::string file = std::string("KVEX\x01", 5);
    // The header length is stored in two bytes, low byte first: 300 would become 0x2c, 0x01. This
    // holds only while the header is shorter than 65536 bytes.
    file.push_back(static_cast<char>(json.size() & 0xff));
    file.push_back(static_cast<char>(json.size() >> 8));
    file += json;
    // The text is compressed first and sealed afterwards. The sealing call also receives the
    // complete header bytes, so nothing may be added to them between that call and the write.
    std::string body = test::gzip_member(body_text);
    const auto key = *sealed::derive_container_key(salt, 1, sealed::recording_key_material());
    (void)sealed::seal_single_block(key, file, *sealed::nonce_from_bytes(nonce), body);
    const fs::path p = dir / "old.kvex";
    test::write_bytes(p, file + body);
    return p;
}

TEST(PlaybackLoaders, FormatOneContainersDecodeWhole) {
    test::TempDir dir;
    test::reset_playback();
    test::LogCapture log;
    const std::string body = aircraft_at(50, "before") + "\n" + aircraft_at(150, "in") + "\n";
    // The session spans 100 to 200, so the line at 50 is dropped and the one at 150 stays. The
    // partial flag set here is what makes the summary report damage, although the body itself is
    // whole.
    auto s = load_container_for_playback(write_v1(dir, body, true));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->format_version, 1);
    EXPECT_FALSE(s->segments);
    EXPECT_TRUE(s->damaged);
    EXPECT_EQ(s->event_count, 1u);  // outside the session's span is not played
    EXPECT_EQ(s->path, "old-1");
    EXPECT_EQ(log.matching("was built from partly unreadable source bytes").size(), 1u);
}

// Every hostile input of the fuzz corpora: a clear answer either way, and memory that stays small.
TEST(PlaybackLoaders, HostileCorporaLoadWithAClearErrorAndBoundedMemory) {
    test::TempDir dir;
    test::LogCapture log;
    const fs::path corpus = fs::path(VANTORIX_TEST_FIXTURES).parent_path().parent_path() / "fuzz" / "corpus";
    // Counts loads and not corpus entries: each entry is tried twice, once as a container and once
    // as a raw file.
    std::size_t files = 0, refused = 0;
    for (const char* sub : {"kvex_reader", "kvexw_scan", "gzip_resync"}) {
        for (const auto& e : fs::directory_iterator(corpus / sub)) {
            const std::string bytes = test::read_bytes(e.path());
            const fs::path as_kvex = dir / "in.kvex", as_raw = dir / "in.kvexw";
            test::write_bytes(as_kvex, bytes);
            test::write_bytes(as_raw, bytes);
            // Both loads finish before the loop body first runs, so the query after the loop sees
            // the timeline of whichever load succeeded last.
            for (const auto& r : {load_container_for_playback(as_kvex), load_raw_file_for_playback(as_raw)}) {
                ++files;
                if (r) continue;
                ++refused;
                EXPECT_FALSE(r.error().empty()) << e.path();
                // A message that copied its input at length would break this bound.
                EXPECT_LT(r.error().size(), 600u) << e.path();
            }
            // Whatever loaded answers queries without failing.
            (void)playback_frame_at(1'700'000'000, std::nullopt, std::nullopt);
        }
    }
    EXPECT_GT(files, 100u);
    EXPECT_GT(refused, files / 2);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // Linux reports the peak in KiB, so the limit is 1 GiB. It is the peak of the whole process,
    // which includes tests that ran earlier in it.
    EXPECT_LT(ru.ru_maxrss, 1024L * 1024L) << "peak resident KiB";
}

}  // namespace
}  // namespace vx::playback
