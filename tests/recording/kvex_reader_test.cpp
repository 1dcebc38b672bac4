/*
 * Reads containers back and pins the exact text of each refusal tested, because those texts and
 * the order of the checks are part of what callers see. The tests start from the golden fixture,
 * from containers built in memory or from hand-made index entries, and spoil one thing at a time.
 * Reading goes in steps: the plain header first, then the sealed index, which needs the header's
 * bytes and the key, then the segments. A format 1 file has no index and is opened whole. The last
 * test sends a header request through the command table.
 */
#include "recording/kvex_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "recording/kvex_verify.hpp"
#include <boost/json/parse.hpp>

#include "app/command_table.hpp"
#include "support/dispatch_harness.hpp"
#include "support/kvex_support.hpp"
#include "support/log_capture.hpp"

namespace vx::recording {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The golden file is sealed with the built-in material, so tests that open it use this key rather
// than the test key.
const sealed::KeyMaterial& builtin() { return sealed::builtin_recording_key_material(); }

std::string golden() { return test::read_bytes(test::fixture("golden-v2.kvex")); }

// A container starts with 4 magic bytes, 1 envelope version byte and a 2-byte little-endian JSON
// length, so the JSON begins at offset 7. Bytes 0x2C 0x01 give 44 + 256 = 300. The casts to
// unsigned char matter where char is signed: a byte of 0x80 or more would otherwise turn negative.
std::uint16_t header_json_len(const std::string& b) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[5]) | static_cast<unsigned char>(b[6]) << 8);
}

// Every later build must read the container this one wrote.
TEST(KvexReader, TheGoldenContainerReads) {
    const fs::path p = test::fixture("golden-v2.kvex");
    auto h = read_container_header(p);
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->header.session.id, "ses-20231114-221320");
    EXPECT_EQ(h->header.session.name, "Evening flights");
    EXPECT_EQ(h->header.session.started_ts, 1000);
    EXPECT_EQ(h->header_len, 7u + header_json_len(golden()));
    auto summary = read_container_summary(p, builtin());
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->events, 6u);
    EXPECT_EQ(summary->segments, 3u);
    EXPECT_EQ(summary->format_version, 2);
    auto lines = verify_packaged_container(p, builtin());
    ASSERT_TRUE(lines) << lines.error();
    // Eight lines: two of aircraft, one of ships, one of ground and four in the meta segment. The
    // event count above is 6 because scene and camera are left out of it.
    EXPECT_EQ(*lines, 8u);
    const auto segs = test::open_all_segments(p, builtin());
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[1].lines[0], test::line(1100, "ships", R"({"ships":[{"mmsi":230000000}],"time":1100,"viewport":false})"));
    // Decoding and encoding again must give the stored text exactly, including member order.
    EXPECT_EQ(json::to_text(header_to_json(h->header)), golden().substr(7, header_json_len(golden())));
}

// Each patch breaks one check; the texts come in the reader's order of checks.
TEST(KvexReader, FailureTextsInCheckOrder) {
    const std::string g = golden();
    const std::size_t L = header_json_len(g);
    const std::size_t hl = 7 + L;
    // Overwrites bytes in place, so the file size and the offsets behind the change stay as they
    // were. A zero byte has to be passed as std::string(1, '\0'), because a view made from a
    // literal would stop at it and be empty.
    auto patch = [&](std::size_t at, std::string_view with) {
        std::string b = g;
        b.replace(at, with.size(), with);
        return b;
    };
    std::string footer_outside = g;
    // The last 8 bytes hold the index offset in little-endian order. This value is the largest
    // positive signed 64-bit number, far beyond the end of the file.
    footer_outside.replace(g.size() - 8, 8, std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8));
    std::string footer_zero_len = g;
    {
        std::string f;
        // The offset points at the footer itself, which leaves no bytes between the start of the
        // index and the footer: a length of 0.
        sealed::put_le64(f, g.size() - 8);
        footer_zero_len.replace(g.size() - 8, 8, f);
    }
    const std::string json = g.substr(7, L);
    const std::size_t name_at = 7 + json.find("Evening");
    struct Case {
        const char* what;
        std::string bytes;
        std::string header_error;  // empty: the header reads
        std::string index_error;
    };
    // The header cases come first and stop at the header. In the others the header still reads,
    // including the changed name, which is valid JSON of the same length. That change shows up
    // only when the index is opened, because the seal also covers the header bytes.
    const Case cases[] = {
        {"six bytes", g.substr(0, 6), "this is not an Vantorix recording (too short)", ""},
        {"wrong magic", patch(0, "KVEY"), "this is not an Vantorix recording", ""},
        {"envelope 3", patch(4, "\x03"),
         "this recording was made by a newer version of Vantorix (format v3, this build reads v1-v2). Update the app to open it.", ""},
        {"envelope 0", patch(4, std::string(1, '\0')), "this is not an Vantorix recording", ""},
        {"header longer than the file", patch(5, "\xff\xff"), "this recording is truncated - its header is incomplete", ""},
        {"empty header JSON", std::string("KVEX\x02\x00\x00", 7),
         "this recording's header could not be read (incomplete JSON at offset 0)", ""},
        {"another format", patch(7 + json.find("vantorix-recording"), "vantorix-recordinX"), "this is not an Vantorix recording", ""},
        {"v2 in a v1 envelope", patch(4, "\x01"), "this recording declares format v2 in a v1 envelope", ""},
        {"index missing", g.substr(0, hl + 23), "", "this recording is truncated - its index is missing"},
        {"footer outside", footer_outside, "", "this recording's index is corrupt (its offset points outside the file)"},
        {"index of length 0", footer_zero_len, "", "this recording's index is corrupt (impossible length)"},
        {"a changed header byte", patch(name_at, "Evenink"), "", std::string(sealed::kOpenFailed)},
        {"a flipped index byte", patch(g.size() - 20, std::string(1, static_cast<char>(g[g.size() - 20] ^ 1))), "",
         std::string(sealed::kOpenFailed)},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        const fs::path p = dir / "case.kvex";
        test::write_bytes(p, c.bytes);
        auto h = read_container_header(p);
        if (!c.header_error.empty()) {
            ASSERT_FALSE(h) << c.what;
            EXPECT_EQ(h.error(), c.header_error) << c.what;
            continue;
        }
        ASSERT_TRUE(h) << c.what << ": " << h.error();
        auto index = read_container_index(p, h->header, h->header_bytes, builtin());
        ASSERT_FALSE(index) << c.what;
        EXPECT_EQ(index.error(), c.index_error) << c.what;
        test::LogCapture log;
        // A broken index does not fail the summary: it falls back to the header, reports 0
        // segments and logs the reason once.
        auto summary = read_container_summary(p, builtin());
        ASSERT_TRUE(summary) << c.what;
        EXPECT_EQ(summary->segments, 0u);
        EXPECT_EQ(log.matching("header reads but the index does not").size(), 1u) << c.what;
    }
    EXPECT_EQ(read_container_header(dir / "missing.kvex").error(), "open: No such file or directory");
}

TEST(KvexReader, HeaderJsonIsStrict) {
    // The text has no closing brace, so each case can append more members before it closes the
    // object.
    const std::string base =
        R"({"format":"vantorix-recording","v":2,"app":"X","created":1,"session":{"id":"a","name":"b","startedTs":1,"endedTs":2},)"
        R"("kdf":{"alg":"HKDF-SHA256","salt":"AAAAAAAAAAAAAAAAAAAAAA=="},"cipher":"c","nonce":"AAAAAAAAAAAAAAAA")";
    EXPECT_TRUE(decode_header(base + "}"));
    // Unknown members are accepted, whereas a repeated known one is refused below.
    EXPECT_TRUE(decode_header(base + R"(,"extra":[1,{"x":2}],"partial":false})"));
    EXPECT_FALSE(decode_header(base + R"(,"partial":false})")->partial);
    // The replace lengths 5 and 11 are the lengths of "v":2 and "created":1 with their quotes.
    // Numbers are not converted: 2.0 is no integer, 256 does not fit 8 bits, and a quoted 1 is a
    // string.
    const std::pair<std::string, std::string> bad[] = {
        {base + R"(,"nonce":"B"})", "duplicate field `nonce`"},
        {R"({"format":"vantorix-recording","v":2})", "missing field `app`"},
        {base.substr(0, base.find(",\"nonce\"")) + "}", "missing field `nonce`"},
        {std::string(base).replace(base.find("\"v\":2"), 5, "\"v\":2.0") + "}", "invalid type: floating point `2.0`, expected u8"},
        {std::string(base).replace(base.find("\"v\":2"), 5, "\"v\":256") + "}", "invalid value: integer `256`, expected u8"},
        {std::string(base).replace(base.find("\"created\":1"), 11, "\"created\":\"1\"") + "}",
         "invalid type: string \"1\", expected i64"},
    };
    for (const auto& [text, error] : bad) {
        auto r = decode_header(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), error);
    }
}

TEST(KvexReader, IndexEntriesAreCheckedInOrder) {
    // Sets just the fields that the index check looks at first; frame times are added by hand
    // further down.
    auto seg = [](std::uint32_t i, std::string nonce, std::uint64_t offset, std::uint64_t len) {
        KvexSegment s;
        s.i = i;
        s.nonce = std::move(nonce);
        s.offset = offset;
        s.len = len;
        return s;
    };
    const std::string n0 = "AAAAAAAAAAAAAAAA", n1 = "AAAAAAAAAAAAAAAB";
    // In the table the header ends at 100 and the index starts at 2^40, which leaves room for a
    // segment of the full 256 MiB.
    const std::uint64_t big = 1ull << 40;
    struct Case {
        const char* what;
        std::vector<KvexSegment> segs;
        std::string error;
    };
    // In the repeated number case the second nonce is also invalid, yet the numbering error wins,
    // so numbers are checked first. The segment at big - 15 ends one byte past the index. In the
    // wrapping case, offset plus len overflows to 11, which a plain sum would wrongly accept. The
    // last case shows that segments may touch: 100 + 16 = 116.
    const Case cases[] = {
        {"no segments", {}, "this recording's index names no data"},
        {"reserved number", {seg(0xFFFFFFFF, n0, 100, 16)}, "this recording's index is corrupt (segment numbering)"},
        {"repeated number before its nonce", {seg(3, n0, 100, 16), seg(3, "!", 200, 16)},
         "this recording's index is corrupt (segment numbering)"},
        {"repeated nonce", {seg(0, n0, 100, 16), seg(1, n0, 200, 16)}, "this recording's index is corrupt (a nonce is used twice)"},
        {"nonce with stray bits", {seg(0, "AAAAAAAAAAAAAAB=", 100, 16)}, "this recording's index is corrupt (nonce)"},
        {"nonce of 9 bytes", {seg(0, "AAAAAAAAAAAA", 100, 16)}, "this recording's index is corrupt (nonce length)"},
        {"len 15", {seg(0, n0, 100, 15)}, "this recording's index is corrupt (segment size)"},
        {"len 256 MiB + 1", {seg(0, n0, 100, 0x10000001)}, "this recording's index is corrupt (segment size)"},
        {"before the header end", {seg(0, n0, 99, 16)}, "this recording's index is corrupt (segment bounds)"},
        {"past the index", {seg(0, n0, big - 15, 16)}, "this recording's index is corrupt (segment bounds)"},
        {"wrapping around", {seg(0, n0, UINT64_MAX - 4, 16)}, "this recording's index is corrupt (segment bounds)"},
        {"len 16 and 256 MiB fit", {seg(0, n0, 100, 16), seg(1, n1, 116, 0x10000000)}, ""},
    };
    for (const auto& c : cases) {
        auto r = check_container_index(c.segs, 100, big);
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.what;
    }
    // What the span between the header and the index holds: a segment takes at least 36 bytes, a
    // frame time one byte.
    std::vector<KvexSegment> two = {seg(0, n0, 100, 36), seg(1, n1, 136, 36)};
    // The span is 71 bytes here and two segments need 72. The second segment also runs past the
    // index, but the count is refused first.
    EXPECT_EQ(check_container_index(two, 100, 171).error(), "this recording's index names more segments than its file can hold");
    EXPECT_TRUE(check_container_index(two, 100, 172));
    // Frame times are added up over both segments and kinds: 40 + 33 = 73 is one more than the 72
    // bytes available, and removing one makes it fit.
    two[0].ts["aircraft"] = std::vector<std::int64_t>(40, 5);
    two[1].ts["ships"] = std::vector<std::int64_t>(33, 5);
    EXPECT_EQ(check_container_index(two, 100, 172).error(), "this recording's index names more frame times than its file can hold");
    two[1].ts["ships"].pop_back();
    EXPECT_TRUE(check_container_index(two, 100, 172));
    // The limit is 1 MiB plus 8 bytes for each byte between header and index, so a span of 1000
    // adds 8000. It is capped at kKvexMaxIndexJson.
    EXPECT_EQ(index_json_limit(100, 100), 0x100000u);
    EXPECT_EQ(index_json_limit(100, 1100), 0x100000u + 8000u);
    EXPECT_EQ(index_json_limit(100, 1ull << 40), kKvexMaxIndexJson);
    std::vector<KvexSegment> many(kKvexMaxSegments + 1);
    EXPECT_EQ(check_container_index(many, 100, big).error(), "this recording's index names too many segments");
}

// A format-1 container: the header, then one sealed gzip body.
std::string make_v1(const sealed::KeyMaterial& ikm, std::string_view body_text) {
    const std::string salt(16, 's');
    const std::string nonce(12, 'n');
    KvexHeader h;
    h.v = 1;
    h.kdf.salt = base64::encode(salt);
    h.nonce = base64::encode(nonce);
    // The header says 3 events although the test body holds two lines, which shows later that the
    // summary takes its count from the header.
    h.session.events = 3;
    h.partial = true;
    const std::string json = encode_header(h);
    std::string file = std::string("KVEX\x01", 5);
    // The length is written low byte first, as header_json_len() reads it. Two bytes limit the
    // JSON to 65535 bytes.
    file.push_back(static_cast<char>(json.size() & 0xff));
    file.push_back(static_cast<char>(json.size() >> 8));
    file += json;
    std::string body = test::gzip_member(body_text);
    const auto key = *sealed::derive_container_key(salt, 1, ikm);
    (void)sealed::seal_single_block(key, file, *sealed::nonce_from_bytes(nonce), body);
    return file + body;
}

TEST(KvexReader, FormatOneOpensWholeAndVerifies) {
    test::TempDir dir;
    const auto ikm = test::test_key_material();
    const fs::path p = dir / "old.kvex";
    test::write_bytes(p, make_v1(ikm, "{\"t\":1}\n\n{\"t\":2}\n"));
    auto whole = open_container_whole(p, ikm);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*gzip::decompress_member(whole->body, 100), "{\"t\":1}\n\n{\"t\":2}\n");
    auto summary = read_container_summary(p, ikm);
    EXPECT_EQ(summary->events, 3u);
    EXPECT_TRUE(summary->partial);
    // The blank line in the middle is not counted, so the result is 2.
    EXPECT_EQ(*verify_packaged_container(p, ikm), 2u);
    EXPECT_EQ(open_container_whole(p, builtin()).error(), sealed::kOpenFailed);
    EXPECT_EQ(open_container_whole(test::fixture("golden-v2.kvex"), builtin()).error(),
              "this recording is in the segmented v2 format and is read segment by segment, not whole");

    test::write_bytes(p, make_v1(ikm, ""));
    // The body opens and unpacks correctly, but a container with no contents is still refused.
    EXPECT_EQ(verify_packaged_container(p, ikm).error(), "the packaged contents are empty");

    // Only the size is looked at before the whole file would be read.
    const fs::path huge = dir / "huge.kvex";
    test::write_bytes(huge, "");
    // 209'715'201 is 200 MiB plus one byte, so the message shows 200 MB on both sides. Extending
    // an empty file sets the size without writing that much data.
    ASSERT_EQ(::truncate(huge.c_str(), 209'715'201), 0);
    EXPECT_EQ(open_container_whole(huge, ikm).error(),
              "this recording is too large to open (200 MB; limit 200 MB). Only recordings saved in the older v1 "
              "format have a size limit - it has to be decrypted whole. Recordings saved by this version have none.");
}

TEST(KvexVerify, FlippedSegmentsAndMetaOnlyContainers) {
    test::TempDir dir;
    std::string g = golden();
    const auto segs = test::open_all_segments(test::fixture("golden-v2.kvex"), builtin());
    // A flipped byte in a data segment that verification never decompresses still fails it.
    g[segs[0].entry.offset + 5] ^= 1;
    const fs::path p = dir / "flipped.kvex";
    test::write_bytes(p, g);
    EXPECT_EQ(verify_packaged_container(p, builtin()).error(), sealed::kOpenFailed);

    const auto ikm = test::test_key_material();
    const fs::path b = dir / "rec-1.kvexw";
    test::write_bucket(b, {{test::line(1100, "camera", "{}"), test::line(1100, "scene", "{}")}}, ikm);
    const fs::path meta_only = dir / "meta.kvex";
    ASSERT_TRUE(package_recording(test::session({b.string()}), std::nullopt, meta_only, test::options(ikm)));
    // With no data segment at all the container still verifies, and the two meta lines are
    // counted.
    EXPECT_EQ(*verify_packaged_container(meta_only, ikm), 2u);
}

TEST(KvexReader, TempFilesAreNamedBesideTheDestination) {
    test::TempDir dir;
    const fs::path dest = dir / "new" / "folder" / "ses-1.kvex";
    // The folders new/folder do not exist yet, so creating the temporary file has to create them
    // as well.
    auto t = create_container_temp(dest);
    ASSERT_TRUE(t) << t.error();
    const std::string name = t->temp_path.filename().string();
    EXPECT_EQ(t->temp_path.parent_path(), dest.parent_path());
    // The name is the destination's own name, the process id and a further part, then .tmp.
    // Searching with rfind from position 0 only tests whether the name starts with this prefix.
    EXPECT_EQ(name.rfind(fmt::format("ses-1.kvex.{}.", ::getpid()), 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
    ASSERT_TRUE(commit_container_temp(*t, dest));
    EXPECT_TRUE(fs::exists(dest));
}

}  // namespace
}  // namespace vx::recording

namespace vx::recording {
namespace {

TEST(PeekKvex, RepliesWithTheHeaderAsThePackagerWritesIt) {
    vx::testing::DispatchHarness h(vx::app::build_command_table());
    const auto golden_path = test::fixture("golden-v2.kvex").string();
    // The doubled braces are fmt's way of writing a literal brace in the JSON request.
    const auto r = h.call_json("peek_kvex", fmt::format(R"({{"path":"{}"}})", golden_path));
    ASSERT_TRUE(r.ok) << r.text;
    // The reply is the header JSON exactly as stored. A container that is not partial leaves the
    // "partial" member out instead of writing false.
    EXPECT_EQ(r.text, golden().substr(7, header_json_len(golden())));
    EXPECT_EQ(r.text.find("partial"), std::string::npos);
    const auto missing = h.call_json("peek_kvex", R"({"path":"/nonexistent/x.kvex"})");
    EXPECT_FALSE(missing.ok);
    // The reader's own error text reaches the caller unchanged.
    EXPECT_EQ(missing.text, "open: No such file or directory");
}

}  // namespace
}  // namespace vx::recording
