// Forged recordings made to cost the reader minutes and gigabytes: each is answered with its
// sentence, and the work it caused is bounded (heap in use above the start, lines decoded), not
// timed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <malloc.h>

#include "base/gzip_lines.hpp"
#include "playback/loaders.hpp"
#include "recording/kvex_reader.hpp"
#include "support/hostile_files.hpp"
#include "support/log_capture.hpp"
#include "support/playback_support.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers bring their own operator new, so the meter is compiled out under them. The line
// counts are still checked then; only the heap checks drop out.
#define VX_HEAP_METER 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define VX_HEAP_METER 0
#endif
#endif
#ifndef VX_HEAP_METER
#define VX_HEAP_METER 1
#endif

#if VX_HEAP_METER
// The heap through operator new, counted for the whole test program: bytes in use and the most
// seen since the last reset. zlib's and OpenSSL's own mallocs are not counted (they are small and
// fixed per stream).
namespace {
// Both are constant-initialised, so they are ready for allocations made by static initialisers
// before main. They are atomic because any thread of the program may allocate.
std::atomic<std::int64_t> g_in_use{0};
std::atomic<std::int64_t> g_peak{0};

// Adds the block's usable size, not the requested one, because the usable size can be asked for
// again when the block is freed. Both sides then move the counter by the same amount without a
// header in front of each block.
void* counted_alloc(std::size_t n) {
    // operator new must return a non-null pointer even for zero bytes, while malloc(0) may return
    // null, which the next line would take for a failure.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p) throw std::bad_alloc();
    // fetch_add returns the value before the addition, so the size is added once more to get the
    // level this allocation reached.
    const auto now = g_in_use.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
    auto peak = g_peak.load(std::memory_order_relaxed);
    // Raises the peak without a lock. A failed exchange reloads `peak`, so the loop ends as soon
    // as another thread has stored a higher value, and a spurious failure is simply tried again.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return p;
}
// Deleting a null pointer is allowed and must leave the counter alone.
void counted_free(void* p) noexcept {
    if (!p) return;
    // The size has to be asked for while the block is still allocated, so this comes before free.
    g_in_use.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
    std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
// The nothrow forms report failure as null. An exception leaving a noexcept function would end the
// program, hence the catch.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
// The size passed in is the object's, which can be smaller than the usable size counted on
// allocation, so it is ignored.
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
#endif

namespace vx::playback {
namespace {

namespace fs = std::filesystem;
namespace hostile = test::hostile;

// The heap in use above where it stood at the start, at its highest while `work` ran.
struct Measured {
    std::int64_t peak_heap_above_start = 0;
    std::uint64_t lines = 0;
};

// Runs `work` once and returns what it cost. Anything still allocated before the call, such as the
// forged bytes in the first test, is part of the starting level and cancels out.
template <class F>
Measured measure(F&& work) {
    Measured m;
    const std::uint64_t lines_before = gzip_lines_handed_on_this_thread();
#if VX_HEAP_METER
    const std::int64_t start = g_in_use.load();
    // Building the forged file may have pushed the peak far higher; without this reset that older
    // peak would be charged to the reader.
    g_peak.store(start);
#endif
    work();
#if VX_HEAP_METER
    m.peak_heap_above_start = g_peak.load() - start;
#endif
    // The line counter is not reset between calls, so only the difference belongs to this run.
    m.lines = gzip_lines_handed_on_this_thread() - lines_before;
    return m;
}

constexpr std::int64_t kMiB = 1 << 20;
const std::string kLine = test::aircraft_at(1500, "A");

// The index entry claims one aircraft frame at 1500 whatever the gzip really holds. A body of
// newlines therefore still looks worth reading to a frame query at 1500.
hostile::Segment data_segment(std::string gzip, std::uint64_t lines = 1) {
    hostile::Segment s;
    s.gzip = std::move(gzip);
    s.lines = lines;
    s.ts["aircraft"] = {1500};
    return s;
}

enum class Reader { container, working_file };

struct Row {
    const char* what;
    Reader reader;
    // A function rather than the bytes, so that each file is built when its row runs and freed
    // before the next one.
    std::function<std::string()> make;
    // The refusal; empty when the file opens (then `frame_note` is what a frame query notes).
    std::string refusal;
    // An upper bound on lines decoded. Zero means the file must be refused before a single line is
    // handed on.
    std::uint64_t most_lines;
    // Set where the forged part is a data segment: the recording opens, and the cost only shows
    // when a frame makes the reader go through that segment.
    bool query_frame = false;
};

std::string lines_of(std::string_view line, std::uint64_t n) {
    return hostile::repeated_member(std::string(line) + "\n", n);
}

TEST(HostileFiles, ForgedRecordingsAreAnsweredWithBoundedWork) {
    test::TempDir dir;
    test::LogCapture log;
    const std::string index_past_cap = "this recording's index could not be read (it decompresses to more than the limit)";
    const std::string too_many_times = "this recording's index names more frame times than its file can hold";
    const std::string too_many_segments = "this recording's index names more segments than its file can hold";
    // Ends at the open bracket because the reason follows it; rows append the reason they expect,
    // and refusals are compared as prefixes.
    const std::string nothing_read = "this recording is damaged and nothing could be read from it (";

    const std::vector<Row> rows = {
        {"index with 30M zero deltas in ts", Reader::container,
         [] {
             return hostile::container({data_segment(test::gzip_member(kLine + "\n"))},
                                       [](const auto& e) { return hostile::index_with_zero_deltas(e, 30'000'000); });
         },
         index_past_cap, 0},
        {"index of 400k zero deltas, inside the size bound but beyond what one segment holds", Reader::container,
         [] {
             // Small enough to get past the size limit that stops the row above, so the later
             // check of frame times against the file's size has to answer.
             return hostile::container({data_segment(test::gzip_member(kLine + "\n"))},
                                       [](const auto& e) { return hostile::index_with_zero_deltas(e, 400'000); });
         },
         too_many_times, 0},
        {"index with 1,048,577 segments", Reader::container,
         [] {
             // Every entry repeats the one real segment's offset, length and nonce, and only the
             // number changes. The size limit on the index answers before the number of segments
             // can.
             return hostile::container({data_segment(test::gzip_member(kLine + "\n"))}, [](const auto& entries) {
                 recording::KvexSegment e = entries.at(0);
                 gzip::Writer w(9);
                 (void)w.write(R"({"v":2,"events":1,"lines":1,"partial":false,"segments":[)");
                 std::string batch;
                 // `<=` writes one entry more than the maximum: numbers 0 to 1,048,576 make
                 // 1,048,577 segments.
                 for (std::uint32_t i = 0; i <= recording::kKvexMaxSegments; ++i) {
                     batch += fmt::format(R"({}{{"i":{},"t0":1000,"t1":2000,"offset":{},"len":{},"nonce":"{}"}})",
                                          i ? "," : "", i, e.offset, e.len, e.nonce);
                     // The comma keeps both calls under the `if`. Writing in batches of about
                     // 60,000 characters avoids holding the whole index text in memory.
                     if (batch.size() > 60000) (void)w.write(batch), batch.clear();
                 }
                 (void)w.write(batch + "]}");
                 return *w.finish();
             });
         },
         index_past_cap, 0},
        {"index of 2,000 segments in a file that holds one", Reader::container,
         [] {
             // The same repeated entry, but few enough that the index decompresses within its
             // limit and the check on the number of segments is the one that answers.
             return hostile::container({data_segment(test::gzip_member(kLine + "\n"))}, [](const auto& entries) {
                 recording::KvexSegment e = entries.at(0);
                 std::string text = R"({"v":2,"events":1,"lines":1,"partial":false,"segments":[)";
                 for (std::uint32_t i = 0; i < 2000; ++i)
                     text += fmt::format(R"({}{{"i":{},"t0":1000,"t1":2000,"offset":{},"len":{},"nonce":"{}"}})",
                                         i ? "," : "", i, e.offset, e.len, e.nonce);
                 return *gzip::compress(text + "]}", 9);
             });
         },
         too_many_segments, 0},
        {"meta segment inflating past 1 GiB", Reader::container,
         [] {
             hostile::Segment meta;
             meta.meta = true;
             // These are well-formed aircraft lines, but a meta segment does not keep them, so
             // they run into the limit on unkept lines.
             meta.gzip = lines_of(kLine, (std::uint64_t{1} << 30) / kLine.size() + 10);
             return hostile::container({std::move(meta), data_segment(test::gzip_member(kLine + "\n"))});
         },
         std::string(kTooManyUnkeptLines), kMaxUnkeptLines + 8192},
        {"meta segment of camera lines without a time inflating past 1 GiB", Reader::container,
         [] {
             hostile::Segment meta;
             meta.meta = true;
             // The line is 40 characters and gains a newline, so 2^30 / 40 = 26,843,545 copies of
             // 41 bytes come to about 1.1 GB.
             meta.gzip = lines_of(R"({"data":{"lng":1},"kind":"camera","t":0})", (std::uint64_t{1} << 30) / 40);
             return hostile::container({std::move(meta), data_segment(test::gzip_member(kLine + "\n"))});
         },
         std::string(kTooManyUnkeptLines), kMaxUnkeptLines + 8192},
        {"version-1 body of 2 GiB of newlines", Reader::container,
         [] { return hostile::container_v1(hostile::repeated_member("\n", std::uint64_t{2} << 30)); },
         nothing_read + std::string(kTooManyEmptyLines), 65536},
        {"version-1 body of 1 GiB of lines that are not JSON", Reader::container,
         [] { return hostile::container_v1(hostile::repeated_member("x\n", std::uint64_t{1} << 29)); },
         std::string(kTooManyUnkeptLines), kMaxUnkeptLines + 8192},
        {"segment of 300 MB of newlines", Reader::container,
         [] {
             return hostile::container({data_segment(hostile::repeated_member("\n", 300'000'000))});
         },
         "", 65536, true},
        {"segment of 256 MB of lines that are not JSON", Reader::container,
         [] { return hostile::container({data_segment(hostile::repeated_member("[]\n", 85'000'000))}); }, "",
         kMaxUnkeptLines + 8192, true},
        {"500k empty chunks in a working file", Reader::working_file,
         [] { return hostile::working_file({""}, 500'000); },
         nothing_read + std::string(recording::kWorkingTooManyTinyChunks), 0},
        {"100 empty chunks before a chunk of lines", Reader::working_file,
         [] {
             std::vector<std::string> chunks(100, "");
             // A good chunk at the end does not rescue the file: the refusal comes before it is
             // decoded, as the limit of zero lines shows.
             chunks.push_back(test::gzip_member(kLine + "\n"));
             return hostile::working_file(chunks);
         },
         nothing_read + std::string(recording::kWorkingTooManyTinyChunks), 0},
        {"a working file chunk of 2 GiB of newlines", Reader::working_file,
         [] { return hostile::working_file({hostile::repeated_member("\n", std::uint64_t{2} << 30)}); },
         nothing_read + std::string(kTooManyEmptyLines), 65536},
    };

    // VANTORIX_WRITE_HOSTILE_SEEDS=<fuzz/corpus> writes the files of up to 600 KB as seeds of the
    // readers' fuzz targets (kvex_reader, kvexw_scan).
    const char* seeds = std::getenv("VANTORIX_WRITE_HOSTILE_SEEDS");
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test::reset_playback();
        const std::string bytes = row.make();
        // Counted for every row, also those too large to write, so a seed's number always matches
        // its row's place in the table.
        ++n;
        if (seeds && bytes.size() <= 600'000) {
            const fs::path to = fs::path(seeds) / (row.reader == Reader::container ? "kvex_reader" : "kvexw_scan") /
                                fmt::format("hostile-{:02}", n);
            test::write_bytes(to, bytes);
        }
        const fs::path path = dir / (row.reader == Reader::container ? "forged.kvex" : "forged.kvexw");
        test::write_bytes(path, bytes);
        std::optional<Result<RecordingSummary>> got;
        std::optional<PlaybackFrame> frame;
        const auto began = std::chrono::steady_clock::now();
        // Open and frame query are measured together, so a row that opens cheaply and then reads
        // an expensive segment is still held to its limits.
        const Measured m = measure([&] {
            got = row.reader == Reader::container ? load_container_for_playback(path) : load_raw_file_for_playback(path);
            if (*got && row.query_frame) frame = playback_frame_at(1500, std::nullopt, std::nullopt);
        });
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
        if (row.refusal.empty()) {
            ASSERT_TRUE(*got) << got->error();
            if (row.query_frame) {
                ASSERT_TRUE(frame);
                // The segment was given up partway, and the answer has to say so instead of
                // passing for a moment without aircraft.
                EXPECT_TRUE(frame->damaged);
            }
        } else {
            ASSERT_FALSE(*got);
            EXPECT_EQ(got->error().substr(0, row.refusal.size()), row.refusal);
        }
        EXPECT_LE(m.lines, row.most_lines) << bytes.size() << " bytes";
#if VX_HEAP_METER
        // The forged bodies decompress to as much as 2 GiB, so a reader that held the whole text
        // would go far past this.
        EXPECT_LT(m.peak_heap_above_start, 64 * kMiB) << bytes.size() << " bytes";
#endif
        // Reported, never asserted: the time depends on the machine.
        std::printf("[hostile] %-84s %9zu bytes %8llu lines  heap +%6lld KiB  %5lld ms\n", row.what, bytes.size(),
                    static_cast<unsigned long long>(m.lines), static_cast<long long>(m.peak_heap_above_start / 1024),
                    static_cast<long long>(ms));
    }
    test::reset_playback();
}

// Meta segments of lines that are all valid (camera lines, scenes) play something each, so no
// count of unkept lines stops them: the meta budget of one open does, in lines and in text. The
// budget is lowered here; the last row is a meta segment as the packager writes it, which stays
// inside even the lowered one.
TEST(HostileFiles, ValidMetaLinesPastTheMetaBudgetAreRefused) {
    test::TempDir dir;
    test::LogCapture log;
    // 4 MiB of text or 20,000 lines, whichever is reached first. Lines must average about 209
    // bytes to reach the text limit first: the short camera lines hit the line limit, the scenes
    // of over 1,000 characters hit the text limit after at most 4,194 lines.
    const MetaBudget budget{4 * kMiB, 20'000};
    const std::string camera = test::line(1500, "camera", R"({"bearing":0,"lat":2,"lng":1,"pitch":0,"zoom":3})");
    const std::string scene = test::line(1500, "scene", R"({"note":")" + std::string(1000, 's') + R"("})");
    struct MetaRow {
        const char* what;
        std::string meta_gzip;
        std::string refusal;  // empty: opens
        // Also the exact number for a row that opens: the last one has 3 lines in its first gzip
        // member and 1,000 in its second, so 1,003.
        std::uint64_t most_lines;
    };
    const MetaRow rows[] = {
        {"camera lines with a time inflating past 1 GiB", lines_of(camera, (std::uint64_t{1} << 30) / camera.size()),
         std::string(kTooManyMetaLines), 20'000 + 8192},
        {"repeated scene lines inflating past 1 GiB", lines_of(scene, (std::uint64_t{1} << 30) / scene.size()),
         "this recording's meta segments decompress to more than 4 MB - it was not written by Vantorix",
         4 * kMiB / 1000 + 8192},
        {"a scene, a catalogue, a reference to it and a thousand camera lines",
         test::gzip_member(scene + "\n" + test::line(1400, "tles", R"({"tles":[{"l1":"1","l2":"2","name":"ISS"}]})") +
                           "\n" + R"({"kind":"satellites","ref":1400,"t":1600})" "\n") +
             lines_of(camera, 1000),
         "", 1003},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test::reset_playback();
        hostile::Segment meta;
        meta.meta = true;
        meta.gzip = row.meta_gzip;
        const fs::path path = dir / "forged.kvex";
        test::write_bytes(path, hostile::container({std::move(meta), data_segment(test::gzip_member(kLine + "\n"))}));
        // The header is read outside the measurement because the call that accepts a budget needs
        // it as an argument.
        auto header = recording::read_container_header(path);
        ASSERT_TRUE(header) << header.error();
        std::optional<Result<RecordingSummary>> got;
        const Measured m = measure([&] { got = open_container_windowed(path, *header, budget); });
        if (row.refusal.empty()) {
            ASSERT_TRUE(*got) << got->error();
            // Equality matters here: a reader that stopped after the first gzip member would stay
            // under the limit and yet lose the camera lines.
            EXPECT_EQ(m.lines, row.most_lines) << "every line read";
        } else {
            ASSERT_FALSE(*got);
            EXPECT_EQ(got->error(), row.refusal);
        }
        EXPECT_LE(m.lines, row.most_lines);
#if VX_HEAP_METER
        EXPECT_LT(m.peak_heap_above_start, 64 * kMiB);
#endif
    }
    test::reset_playback();
}

}  // namespace
}  // namespace vx::playback
