/*
 * Exercises an append-only container for recordings: a 33-byte header, then chunks that each hold
 * a four-byte little-endian length and a sealed body 16 bytes longer than its text. Bytes built
 * through the writer are cut or altered at known offsets, then given to the readers or to a fresh
 * open. Two kinds of bad ending are kept apart: a torn tail, which readers pass over and a
 * reopening writer cuts, and damage, which is reported and left in place while appending moves to
 * another file. Fixed key material and a counting random source keep the bytes repeatable.
 */
#include "recording/working_file.hpp"

#include <gtest/gtest.h>

#include "support/hostile_files.hpp"
#include "support/log_capture.hpp"
#include "support/recording_support.hpp"

namespace vx::recording {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::write_bytes;

WorkingSealing test_sealing(unsigned char first = 0x10) {
    return WorkingSealing{test::test_key_material(), test::counting_random(first)};
}

// A file of the given chunks, written through the real writer.
std::string make_file(const fs::path& p, std::initializer_list<std::string_view> chunks) {
    auto w = open_working_file_for_append(p, test_sealing());
    EXPECT_TRUE(w) << w.error();
    for (auto c : chunks) EXPECT_TRUE(w->append(std::string(c)));
    // The writer is still open at this point, so append must have put its chunk in the file by the
    // time it returns.
    return read_bytes(p);
}

WorkingChunks read(std::string_view bytes) {
    auto r = read_working_chunks(bytes, test::test_key_material());
    EXPECT_TRUE(r) << r.error();
    return r ? *r : WorkingChunks{};
}

std::string le32(std::uint32_t v) {
    std::string s;
    sealed::put_le32(s, v);
    return s;
}

TEST(WorkingFile, GoldenBytesReproduce) {
    test::TempDir dir;
    const std::string bytes = make_file(dir / "rec.kvexw", {"chunk zero\n", "chunk one\n"});
    const fs::path golden = test::fixture("working-two-chunks.kvexw");
    // In update mode the golden file is rewritten first, so the byte comparison after it cannot
    // fail; the magic, size and plaintext checks still can.
    if (test::updating_golden()) write_bytes(golden, bytes);
    EXPECT_EQ(bytes, read_bytes(golden));
    EXPECT_EQ(bytes.substr(0, 5), std::string("KVSW\x01", 5));
    EXPECT_EQ(bytes.size(), 33u + (4 + 11 + 16) + (4 + 10 + 16));
    EXPECT_EQ(read(read_bytes(golden)).plaintext, "chunk zero\nchunk one\n");
}

TEST(WorkingFile, ReadersKeepEveryChunkThatOpensAndNameTheDamage) {
    test::TempDir dir;
    const std::string two = make_file(dir / "a.kvexw", {"AAAA", "BBBB"});
    const std::string header = two.substr(0, 33);
    // Four bytes of text make a 24-byte chunk (4 + 4 + 16), so chunk 0 covers offsets 33 to 56 and
    // chunk 1 starts at 57.
    const std::string c0 = two.substr(33, 4 + 20);
    const std::string c1 = two.substr(57);
    std::string flipped = two;
    flipped[57 + 6] ^= 1;
    std::string flipped_first = two;
    flipped_first[33 + 6] ^= 1;
    std::string header_changed = two;
    header_changed[10] ^= 1;

    struct Case {
        const char* what;
        std::string bytes;
        std::string plaintext;
        std::optional<std::string_view> damage;
    };
    // How far reading gets depends on whether the next boundary is known. An impossible length
    // leaves none, so reading stops and the intact chunk behind it is lost. A body that fails to
    // open still has its length, so the reader steps over it: with chunk 0 flipped, "BBBB" is
    // still returned. Swapped chunks both fail because a chunk opens only at its own position, and
    // one changed header byte makes both chunks fail.
    const Case cases[] = {
        {"header only", header, "", std::nullopt},
        {"one stray byte", header + "x", "", std::nullopt},
        {"three stray bytes", header + "xyz", "", std::nullopt},
        {"chunks and stray bytes", two + "\x01\x02", "AAAABBBB", std::nullopt},
        {"a last chunk promising more", c0.size() ? header + c0 + c1.substr(0, 10) : "", "AAAA", std::nullopt},
        {"length 0 in the middle", header + c0 + le32(0) + c1, "AAAA", kWorkingImpossibleLength},
        {"oversized length in the middle", header + c0 + le32(0x8000001) + c1, "AAAA", kWorkingImpossibleLength},
        {"a flipped byte", flipped, "AAAA", kWorkingUndecryptable},
        {"a flipped byte in the first chunk", flipped_first, "BBBB", kWorkingUndecryptable},
        {"swapped chunks", header + c1 + c0, "", kWorkingUndecryptable},
        {"a changed header byte", header_changed, "", kWorkingUndecryptable},
        {"a body too short for a tag", header + le32(15) + std::string(15, 'x'), "", kWorkingUndecryptable},
    };
    for (const auto& c : cases) {
        const WorkingChunks got = read(c.bytes);
        EXPECT_EQ(got.plaintext, c.plaintext) << c.what;
        EXPECT_EQ(got.damage, c.damage ? std::optional<std::string>(std::string(*c.damage)) : std::nullopt) << c.what;
    }
    // Zero bytes count as a file with no chunks, whereas 1 to 32 bytes are a header cut short,
    // which is an error and not reported damage.
    EXPECT_EQ(read("").plaintext, "");
    for (std::size_t n : {1u, 20u, 32u}) {
        auto r = read_working_chunks(two.substr(0, n), test::test_key_material());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "this working file is truncated");
    }
    auto magic = read_working_chunks("KVSX" + two.substr(4), test::test_key_material());
    EXPECT_EQ(magic.error(), "this is not an Vantorix working file");
    auto version = read_working_chunks("KVSW\x07" + two.substr(5), test::test_key_material());
    EXPECT_EQ(version.error(), "working file version 7 is not supported");
}

// Recordings are readable by their owner only, and so are the folders made for them: the key
// that opens them is built into every installation.
TEST(WorkingFile, FilesAndTheFoldersMadeForThemAreTheOwnersAlone) {
    test::TempDir dir;
    // Neither "made" nor "deeper" exists yet, so the open has to create both, and both must get
    // the restricted mode, not just the innermost.
    const fs::path bucket = dir / "made" / "deeper" / "rec.kvexw";
    {
        auto w = open_working_file_for_append(bucket, WorkingSealing{test::test_key_material(), test::counting_random(1)});
        ASSERT_TRUE(w) << w.error();
        ASSERT_TRUE(w->append("AAAA"));
    }
    const fs::path catalogue = dir / "made" / "catalogue.kvexw";
    ASSERT_TRUE(create_working_file(catalogue, "{}", WorkingSealing{test::test_key_material(), test::counting_random(2)}));
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(bucket), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode(catalogue), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode(dir / "made"), fs::perms::owner_all);
    EXPECT_EQ(mode(dir / "made" / "deeper"), fs::perms::owner_all);
}

TEST(WorkingFile, OpenForAppendCutsTornTailsAndResumesNumbering) {
    test::TempDir dir;
    const std::string two = make_file(dir / "base.kvexw", {"AAAA", "BBBB"});
    const std::string header = two.substr(0, 33);
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t kept;
        std::uint32_t next;
    };
    // The last case is 81 + 4 + 7 = 92 bytes: its length promises 100 but only 7 follow, so 11
    // bytes are cut and numbering resumes at 2.
    const Case cases[] = {
        {"header only", header, 33, 0},
        {"header and 1 byte", header + "x", 33, 0},
        {"header and 3 bytes", header + "xyz", 33, 0},
        {"chunks and 2 stray bytes", two + "ab", two.size(), 2},
        {"a last chunk promising more", two + le32(100) + "partial", two.size(), 2},
    };
    for (const auto& c : cases) {
        const fs::path p = dir / "case.kvexw";
        write_bytes(p, c.bytes);
        test::LogCapture log;
        auto w = open_working_file_for_append(p, test_sealing());
        ASSERT_TRUE(w) << c.what << ": " << w.error();
        EXPECT_EQ(w->path(), p) << c.what;
        EXPECT_EQ(w->next_chunk(), c.next) << c.what;
        EXPECT_EQ(fs::file_size(p), c.kept) << c.what;
        const std::size_t cut = c.bytes.size() - c.kept;
        EXPECT_EQ(log.matching("torn tail").size(), cut ? 1u : 0u) << c.what;
        if (cut)
            EXPECT_EQ(log.lines()[0], fmt::format("[recwork] {}: dropping {} byte(s) of torn tail before appending",
                                                  p.string(), cut));
        ASSERT_TRUE(w->append("CCCC"));
        // Reading back proves more than the size does: a chunk opens only under its own number, so
        // a wrong resume number would lose "CCCC".
        EXPECT_EQ(read(read_bytes(p)).plaintext, c.next ? "AAAABBBBCCCC" : "CCCC") << c.what;
    }
}

TEST(WorkingFile, ReopeningContinuesTheNumberingAndEmptyAppendsWriteNothing) {
    test::TempDir dir;
    const fs::path p = dir / "sub" / "rec.kvexw";
    make_file(p, {"one,"});
    const auto size = fs::file_size(p);
    {
        auto w = open_working_file_for_append(p, test_sealing(0x80));
        ASSERT_TRUE(w);
        EXPECT_EQ(w->next_chunk(), 1u);
        // An empty append succeeds without using up a number: one existing chunk and two real
        // appends give 3.
        ASSERT_TRUE(w->append(""));
        EXPECT_EQ(fs::file_size(p), size);
        ASSERT_TRUE(w->append("two,"));
        ASSERT_TRUE(w->append("three"));
        EXPECT_EQ(w->next_chunk(), 3u);
    }
    EXPECT_EQ(read(read_bytes(p)).plaintext, "one,two,three");

    const fs::path empty = dir / "empty.kvexw";
    // A file of zero bytes is treated as new and gets its header, while one holding just five
    // header bytes is refused with an error.
    write_bytes(empty, "");
    auto w = open_working_file_for_append(empty, test_sealing());
    ASSERT_TRUE(w);
    EXPECT_EQ(fs::file_size(empty), 33u);
    write_bytes(dir / "short.kvexw", "KVSW\x01");
    EXPECT_EQ(open_working_file_for_append(dir / "short.kvexw", test_sealing()).error(),
              "this working file is truncated");
}

// Damage a reader stops at is never cut off, and nothing is appended behind it.
TEST(WorkingFile, DamagedFilesAreKeptAndAppendingMovesToAContinuation) {
    test::TempDir dir;
    const std::string three = make_file(dir / "base.kvexw", {"AAAA", "BBBB", "CCCC"});
    const std::string header = three.substr(0, 33);
    const std::string c0 = three.substr(33, 24), c1 = three.substr(57, 24), c2 = three.substr(81);
    std::string flipped = three;
    flipped[57 + 8] ^= 0x40;
    // The first case zeroes the length of chunk 1, where a reader has to stop; the second flips a
    // byte in its body, which a reader could step over. Both must send the writer to another file.
    const std::string cases[] = {header + c0 + le32(0) + c1.substr(4) + c2, flipped};
    for (const auto& bytes : cases) {
        const fs::path p = dir / "rec-20260101-1200.kvexw";
        // Both cases use one name, so the continuation left by the previous case has to go, or
        // this one would not start at chunk 0.
        fs::remove(dir / "rec-20260101-1200_2.kvexw");
        write_bytes(p, bytes);
        test::LogCapture log;
        auto w = open_working_file_for_append(p, test_sealing(0x40));
        ASSERT_TRUE(w) << w.error();
        EXPECT_EQ(read_bytes(p), bytes) << "the damaged file is left as it was";
        // path() can differ from the path asked for, so a caller has to read it to learn where its
        // chunks went.
        EXPECT_EQ(w->path(), dir / "rec-20260101-1200_2.kvexw");
        EXPECT_EQ(w->next_chunk(), 0u);
        ASSERT_TRUE(w->append("DDDD"));
        EXPECT_EQ(log.matching("continues in").size(), 1u);
        EXPECT_EQ(read(read_bytes(w->path())).plaintext, "DDDD");
        // The next open goes straight on in the continuation.
        auto again = open_working_file_for_append(p, test_sealing(0x50));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->path(), w->path());
        EXPECT_EQ(again->next_chunk(), 1u);
    }
    // '.' sorts before '_' and "1200" before "1215", so plain name order puts a continuation after
    // the file it continues and before the next recording.
    EXPECT_LT(fs::path("rec-20260101-1200.kvexw").string(), fs::path("rec-20260101-1200_2.kvexw").string());
    EXPECT_LT(fs::path("rec-20260101-1200_2.kvexw").string(), fs::path("rec-20260101-1215.kvexw").string());
}

TEST(WorkingFile, WholeFileReplacementAndTheStrictReader) {
    test::TempDir dir;
    const fs::path p = dir / "work" / "idx-sessions.kvexw";
    ASSERT_TRUE(create_working_file(p, "", test_sealing()));
    // Unlike an empty append, creating a file from empty text writes a real chunk: a length and 16
    // bytes of sealing.
    EXPECT_EQ(fs::file_size(p), 33u + 4 + 16);
    ASSERT_TRUE(create_working_file(p, "[{\"id\":\"ses-1\"}]", test_sealing(0x60)));
    auto r = read_working_file(p, test::test_key_material());
    // Two layers: the Result tells whether reading failed, the optional inside it whether there
    // was a file. A missing file is therefore a success without a value.
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "[{\"id\":\"ses-1\"}]");
    EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator()), 1)
        << "no temp file left behind";

    EXPECT_FALSE(*read_working_file(dir / "missing.kvexw", test::test_key_material()));
    std::string bytes = read_bytes(p);
    bytes[40] ^= 1;
    write_bytes(p, bytes);
    // The strict reader returns an error where read_working_chunks would return the text that
    // opened together with a damage note.
    EXPECT_EQ(read_working_file(p, test::test_key_material()).error(), kWorkingUndecryptable);

    // 0x7FFFFF1 plus the 16 sealing bytes is 0x8000001, the length that the reader cases above
    // reject as oversized.
    EXPECT_EQ(create_working_file(p, std::string_view(bytes.data(), 0x7FFFFF1), test_sealing()).error(),
              "that chunk is too large to store");
}

// Chunks too small to hold a gzip member are passed over up to a budget; past it the reader stops,
// keeping what it read, and names why. The one chunk of an empty catalogue is no such case.
TEST(WorkingFile, TinyChunksAreBudgeted) {
    const std::string member = test::gzip_member("{\"t\":1}\n");
    // Uses up the budget exactly: kMaxTinyChunks empty chunks between two real members. A test
    // helper builds the file because the writer's append would drop empty chunks.
    std::vector<std::string> chunks(kMaxTinyChunks, "");
    chunks.insert(chunks.begin(), member);
    chunks.push_back(member);
    auto within = read_working_chunks(test::hostile::working_file(chunks));
    ASSERT_TRUE(within);
    EXPECT_EQ(within->plaintext, member + member);
    EXPECT_FALSE(within->damage);

    // One tiny chunk too many, placed ahead of the last member, so that member is the one left
    // unread.
    chunks.insert(chunks.end() - 1, "[]");
    auto past = read_working_chunks(test::hostile::working_file(chunks));
    ASSERT_TRUE(past);
    EXPECT_EQ(past->plaintext, member) << "nothing after the budget is read";
    EXPECT_EQ(past->damage, std::string(kWorkingTooManyTinyChunks));

    auto catalogue = read_working_chunks(test::hostile::working_file({"[]"}));
    ASSERT_TRUE(catalogue);
    EXPECT_EQ(catalogue->plaintext, "[]");
    EXPECT_FALSE(catalogue->damage);
}

TEST(WorkingFile, LayoutHelpers) {
    EXPECT_TRUE(is_tracked_dir_name("TrAcKeD"));
    EXPECT_FALSE(is_tracked_dir_name("tracked2"));
    EXPECT_TRUE(is_working_file_path("a/b/rec.KVEXW"));
    EXPECT_FALSE(is_working_file_path("a/b/rec.kvex"));
    EXPECT_FALSE(is_working_file_path("a/b/kvexw"));
    EXPECT_EQ(session_work_dir("/r", "ses-1"), fs::path("/r/work/ses-1"));

    // The first call starts the member because the optional is empty, and the second adds to it. A
    // newline follows each line, and finish() yields one gzip member.
    std::optional<gzip::Writer> member;
    ASSERT_TRUE(append_line_to_member(member, R"({"t":1})"));
    ASSERT_TRUE(append_line_to_member(member, R"({"t":2})"));
    const std::string gz = *member->finish();
    EXPECT_EQ(*gzip::decompress_member(gz, 1000), "{\"t\":1}\n{\"t\":2}\n");
}

}  // namespace
}  // namespace vx::recording
