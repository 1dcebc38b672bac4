/*
 * Packages small working files into containers and checks the result as bytes, as opened segments
 * and as refusal texts. Most tests follow one path: write_bucket() makes a sealed working file
 * from chunks of JSON lines, test::session() lists it, a packaging call builds the container, and
 * open_all_segments() decrypts it again. Working file and container must use the same key
 * material, so each test passes one ikm throughout. The golden test also produces the fixture that
 * the reader tests open.
 */
#include "recording/kvex_packager.hpp"

#include <gtest/gtest.h>

#include "recording/kvex_verify.hpp"
#include "support/kvex_support.hpp"
#include "support/log_capture.hpp"

namespace vx::recording {
namespace {

namespace fs = std::filesystem;
using test::line;
using Lines = std::vector<std::string>;

// Both golden buckets record this same text, which is what lets the second copy become a reference
// to the first.
const std::string kCatalogue = R"({"fetchedAt":1,"tles":[{"name":"ISS","l1":"1 25544U","l2":"2 25544","group":"stations"}]})";

// The session behind the golden container: two buckets of aircraft, ships, ground, a scene, camera
// keyframes and one satellite catalogue recorded twice.
recording::PackageSource golden_session(const test::TempDir& dir, const sealed::KeyMaterial& ikm) {
    const fs::path work = dir / "work" / "ses-20231114-221320";
    const fs::path b1 = work / "rec-20231114-2213.kvexw";
    const fs::path b2 = work / "rec-20231114-2215.kvexw";
    fs::create_directories(work);
    // The inner lists are chunks, so this file has two, with three lines and two lines. The
    // catalogue at 1000 is the first copy.
    test::write_bucket(b1,
                       {{line(1000, "scene", R"({"view":{"zoom":3}})"), line(1000, "tles", kCatalogue),
                         line(1005, "aircraft", R"({"states":[{"id":"a1"}],"time":1005000})")},
                        {line(1010, "aircraft", R"({"states":[{"id":"a1"}],"time":1010000})"),
                         line(1010, "camera", R"({"lat":1,"lng":2,"zoom":3})")}},
                       ikm, 0x10);
    test::write_bucket(b2,
                       {{line(1100, "ships", R"({"ships":[{"mmsi":230000000}],"time":1100,"viewport":false})"),
                         line(1100, "tles", kCatalogue), line(1130, "ground", R"({"time":1130,"vehicles":[]})")}},
                       ikm, 0x50);
    auto s = test::session({b2.string(), b1.string()});  // listed out of order on purpose
    // The apiKey member is here to be dropped: the header's scene must come out without it, while
    // recordedDomains also supplies the header's domain list.
    s.scene = *json::parse(R"({"apiKey":"k","recordedDomains":["aircraft","ships","ground"],"view":{"zoom":3}})");
    return s;
}

TEST(KvexPackager, GoldenContainerReproducesByteForByte) {
    test::TempDir dir;
    // The golden file is sealed with the built-in key material, not the test key, because the
    // reader tests open the same fixture with it.
    const auto& ikm = sealed::builtin_recording_key_material();
    const fs::path dest = dir / "sessions" / "ses-20231114-221320.kvex";
    test::LogCapture log;
    auto size = package_recording(golden_session(dir, ikm), std::nullopt, dest, test::options(ikm));
    ASSERT_TRUE(size) << size.error();
    const std::string bytes = test::read_bytes(dest);
    EXPECT_EQ(*size, bytes.size());
    const fs::path golden = test::fixture("golden-v2.kvex");
    // In update mode the fixture is rewritten first, so the comparison below then passes by
    // construction and proves nothing about the change.
    if (test::updating_golden()) test::write_bytes(golden, bytes);
    EXPECT_EQ(bytes, test::read_bytes(golden)) << "zlib's level-6 output or the writer changed";
    EXPECT_EQ(log.matching("[kvex] built ").size(), 1u);
    // One directory entry means that the container is there and no temporary file was left beside
    // it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), fs::directory_iterator()), 1);
}

TEST(KvexPackager, DataSegmentsFollowTheFilesAndCataloguesBecomeReferences) {
    test::TempDir dir;
    const auto ikm = test::test_key_material();
    const fs::path dest = dir / "out.kvex";
    ASSERT_TRUE(package_recording(golden_session(dir, ikm), std::nullopt, dest, test::options(ikm)));
    const auto segs = test::open_all_segments(dest, ikm);
    ASSERT_EQ(segs.size(), 3u);
    // One data segment per bucket file in name order, then the shared meta segment.
    EXPECT_FALSE(segs[0].entry.meta);
    EXPECT_EQ(segs[0].entry.kinds, (Lines{"aircraft"}));
    // Both chunks of the first file end up in one segment, because segments follow files and not
    // chunks.
    EXPECT_EQ(segs[0].entry.ts.at("aircraft"), (std::vector<std::int64_t>{1005, 1010}));
    // Kinds are listed by name, not by time: ships came at 1100 and ground at 1130. The times give
    // the segment's t0 and t1 instead.
    EXPECT_EQ(segs[1].entry.kinds, (Lines{"ground", "ships"}));
    EXPECT_EQ(segs[1].entry.t0, 1100);
    EXPECT_EQ(segs[1].entry.t1, 1130);
    EXPECT_TRUE(segs[2].entry.meta);
    EXPECT_EQ(segs[2].entry.kinds, (Lines{"camera", "satellites", "scene", "tles"}));
    // The recorder's "tles" catalogues are de-duplicated like "satellites" ones.
    EXPECT_EQ(segs[2].lines, (Lines{line(1000, "scene", R"({"view":{"zoom":3}})"), line(1000, "tles", kCatalogue),
                                    line(1010, "camera", R"({"lat":1,"lng":2,"zoom":3})"),
                                    R"({"t":1100,"kind":"satellites","ref":1000})"}));
    // Catalogue frames are filed under "satellites" even when the line says "tles", and a
    // reference counts as a frame like the full copy at 1000.
    EXPECT_EQ(segs[2].entry.ts.at("satellites"), (std::vector<std::int64_t>{1000, 1100}));
    // Of the four meta lines, the two catalogue frames count as events; scene and camera do not.
    // With two aircraft lines, one ships line and one ground line, the container's total is 6.
    EXPECT_EQ(segs[2].entry.events, 2u);

    auto h = read_container_header(dest);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->header.session.domains, (Lines{"aircraft", "ships", "ground"}));
    EXPECT_EQ(json::to_text(h->header.session.scene), R"({"recordedDomains":["aircraft","ships","ground"],"view":{"zoom":3}})");
    EXPECT_EQ(h->header.created, 1'700'002'000);
    auto summary = read_container_summary(dest, ikm);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->events, 6u);
    EXPECT_EQ(summary->segments, 3u);
    EXPECT_FALSE(summary->partial);
}

TEST(KvexPackager, SpanEdgesTimesAndOutOfSpanCatalogues) {
    test::TempDir dir;
    const auto ikm = test::test_key_material();
    const fs::path b = dir / "rec-1.kvexw";
    const std::string cat2 = R"({"tles":[2]})";
    // The session spans 1000 to 2000 with both ends included, so 999 and 2001 fall out while the
    // "start" and "end" lines stay. Lines whose t is 0, fractional or absent are skipped, as are
    // text that is not JSON and the empty line, and none of them fails the build.
    test::write_bucket(b, {{line(900, "satellites", kCatalogue),         // before the span: remembered
                            line(999, "aircraft", "{}"),                 // before the span: dropped
                            line(1000, "aircraft", R"({"edge":"start"})"),
                            R"({"data":{},"kind":"aircraft","t":0})", R"({"data":{},"kind":"aircraft","t":1.5})",
                            R"({"data":{},"kind":"aircraft"})", "not json", "",
                            R"({"kind":"satellites","ref":900,"t":1200})",  // pulls the catalogue in
                            line(1300, "satellites", cat2), line(1300, "satellites", cat2),  // same t: kept twice
                            line(2000, "aircraft", R"({"edge":"end"})"), line(2001, "aircraft", "{}")}},
                      ikm);
    const fs::path dest = dir / "out.kvex";
    ASSERT_TRUE(package_recording(test::session({b.string()}), std::nullopt, dest, test::options(ikm)));
    const auto segs = test::open_all_segments(dest, ikm);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].lines, (Lines{line(1000, "aircraft", R"({"edge":"start"})"), line(2000, "aircraft", R"({"edge":"end"})")}));
    // The line at 900 lies before the span but is still written, because the reference at 1200
    // would otherwise point at nothing. The reference keeps its own key order, so it is passed
    // through and not rebuilt.
    EXPECT_EQ(segs[1].lines, (Lines{line(900, "satellites", kCatalogue), R"({"kind":"satellites","ref":900,"t":1200})",
                                    line(1300, "satellites", cat2), line(1300, "satellites", cat2)}));
    // The pulled-in catalogue is no frame; the referring line is one.
    EXPECT_EQ(segs[1].entry.ts.at("satellites"), (std::vector<std::int64_t>{1200, 1300, 1300}));

    const fs::path before = dir / "before.kvexw";
    test::write_bucket(before, {{line(10, "aircraft", "{}")}}, ikm);
    // The file is readable but its one line, at 10, lies before the span. The build is refused and
    // no container is created.
    auto r = package_recording(test::session({before.string()}), std::nullopt, dir / "none.kvex", test::options(ikm));
    EXPECT_EQ(r.error(), "\"Evening flights\" has nothing inside the span it recorded - there is nothing to save.");
    EXPECT_FALSE(fs::exists(dir / "none.kvex"));
}

// A caller that has read the files already gets the very container a read from disk builds;
// a file it did not hand over is read as usual.
TEST(KvexPackager, FilesReadAlreadyPackageByteForByteAsFromDisk) {
    test::TempDir dir;
    const auto ikm = test::test_key_material();
    const fs::path a = dir / "ships-1-1000.kvexw";
    const fs::path b = dir / "ships-1-1000_2.kvexw";
    // Two chunks, with two lines to skip: one that is not JSON and one whose t is 0. Where a key
    // is repeated the last value wins, so the final line counts as 1506 and not 1505.
    test::write_bucket(a, {{R"({"data":{"mmsi":1},"t":1500})", "not json", R"({"t":0})"}, {R"({"t":1505,"t":1506})"}}, ikm);
    test::write_bucket(b, {{R"({"data":{"mmsi":1},"t":1600})"}}, ikm, 0x20);
    const auto s = test::session({a.string(), b.string()});
    // The two domains take different routes, ships into data segments and satellites into the meta
    // segment, so both are compared.
    for (const std::string domain : {"ships", "satellites"}) {
        const fs::path from_disk = dir / (domain + "-disk.kvex");
        ASSERT_TRUE(package_tracked_domain(s, domain, from_disk, test::options(ikm)));
        std::vector<ReadWorkingFile> both, first;
        // The files are handed over in reverse order on purpose. The container must follow the
        // session's list and not this vector.
        for (const fs::path& p : {b, a}) both.push_back({p, *read_bucket_for_packaging(p, ikm)});
        // Only the first file is handed over here, so the packager has to read the second from
        // disk itself.
        first.push_back({a, *read_bucket_for_packaging(a, ikm)});
        for (auto* read : {&both, &first}) {
            const fs::path handed = dir / (domain + "-read.kvex");
            auto r = package_tracked_domain(s, domain, *read, handed, test::options(ikm));
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(test::read_bytes(handed), test::read_bytes(from_disk)) << domain << " " << read->size();
        }
        // Ships: a data segment per file; satellites: one meta segment for both.
        const auto segs = test::open_all_segments(from_disk, ikm);
        ASSERT_EQ(segs.size(), domain == "ships" ? 2u : 1u);
        EXPECT_EQ(segs[0].entry.ts.at(domain), domain == "ships" ? (std::vector<std::int64_t>{1500, 1506})
                                                                 : (std::vector<std::int64_t>{1500, 1506, 1600}));
    }
}

TEST(KvexPackager, PerObjectDomainsRedactionAndRefusals) {
    test::TempDir dir;
    const auto ikm = test::test_key_material();
    const fs::path b = dir / "obj.kvexw";
    // The line at 5000 lies after the session's end at 2000 and is still packaged: the span limits
    // seen in package_recording() do not cut per-object files.
    test::write_bucket(b, {{R"({"data":{"tles":[1]},"t":1500})", R"({"data":{"tles":[1]},"t":5000})"}}, ikm);
    const fs::path dest = dir / "trk.kvex";
    ASSERT_TRUE(package_tracked_domain(test::session({b.string()}), "satellites", dest, test::options(ikm)));
    const auto segs = test::open_all_segments(dest, ikm);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_TRUE(segs[0].entry.meta);
    EXPECT_EQ(segs[0].entry.ts.at("satellites"), (std::vector<std::int64_t>{1500, 5000}));
    EXPECT_EQ(read_container_header(dest)->header.session.domains, (Lines{"satellites"}));
    // Domain names are matched with case, so "Ships" is refused although "ships" is accepted.
    EXPECT_EQ(package_tracked_domain(test::session({b.string()}), "Ships", dest, test::options(ikm)).error(),
              "Ships is not a domain that can be recorded per object");

    // Redaction works on parts of names, so "monkey" and "licenseText" go as well as "apiKey" and
    // "token". It also reaches into nested objects and arrays, and a parent such as layers stays
    // with whatever is left.
    auto scene = *json::parse(R"({"recordedDomains":["ships"],"apiKey":"x","layers":{"token":"t","ok":true},)"
                              R"("list":[{"monkey":1,"licenseText":2,"keep":3}]})");
    EXPECT_EQ(json::to_text(redact_secret_keys(scene)), R"({"recordedDomains":["ships"],"layers":{"ok":true},"list":[{"keep":3}]})");
    EXPECT_EQ(tracked_kind_of_scene(*json::parse(R"({"kind":"tracked_ships","objectType":"ships"})")), "tracked_ships");
    // The kind has to agree with objectType; a tracked_ships scene that claims aircraft yields no
    // kind. An empty label below likewise counts as no label.
    EXPECT_FALSE(tracked_kind_of_scene(*json::parse(R"({"kind":"tracked_ships","objectType":"aircraft"})")));
    EXPECT_EQ(object_label_of_scene(*json::parse(R"({"objectLabel":"DLH4"})")), "DLH4");
    EXPECT_FALSE(object_label_of_scene(*json::parse(R"({"objectLabel":""})")));

    auto running = test::session({b.string()});
    // A session without an end time counts as still running, and is refused even though its file
    // could be read.
    running.ended_ts.reset();
    EXPECT_EQ(package_recording(running, std::nullopt, dest, test::options(ikm)).error(),
              "that recording is still running - stop it first");
    // An empty file list and a list whose files are gone give different texts: the first means
    // nothing was written, the second that the files have since disappeared.
    EXPECT_EQ(package_recording(test::session({}), std::nullopt, dest, test::options(ikm)).error(),
              "\"Evening flights\" never wrote anything - no layers were on while it ran.");
    EXPECT_EQ(package_recording(test::session({(dir / "gone.kvexw").string()}), std::nullopt, dest, test::options(ikm)).error(),
              "\"Evening flights\" has no recording files left to package");
}

TEST(KvexPackager, DamagedSourceChunksMakeThePackagePartial) {
    test::TempDir dir;
    const auto ikm = test::test_key_material();
    const fs::path b = dir / "rec-1.kvexw";
    // Ten chunks, the second and the fourth damaged: every other one is still packaged.
    std::vector<std::vector<std::string>> chunks;
    Lines survivors;
    for (int k = 0; k < 10; ++k) {
        chunks.push_back({line(1100 + 10 * k, "aircraft", "{}")});
        if (k != 1 && k != 3) survivors.push_back(chunks.back()[0]);
    }
    test::write_bucket(b, chunks, ikm);
    std::string bytes = test::read_bytes(b);
    // Offset 33 is where the first chunk's length prefix is read. Each chunk is a 4-byte
    // little-endian length followed by that many bytes.
    std::size_t at = 33;
    for (int k = 0; k < 4; ++k) {
        const std::uint32_t n = sealed::get_le32(reinterpret_cast<const unsigned char*>(bytes.data() + at));
        // The flip lands in the payload, past the 4 length bytes. The length stays intact, so this
        // loop and the packager can both step to the next chunk.
        if (k == 1 || k == 3) bytes[at + 4 + 3] ^= 1;
        at += 4 + n;
    }
    test::write_bytes(b, bytes);
    test::LogCapture log;
    const fs::path dest = dir / "out.kvex";
    ASSERT_TRUE(package_recording(test::session({b.string()}), std::nullopt, dest, test::options(ikm)));
    EXPECT_TRUE(read_container_summary(dest, ikm)->partial);
    // The lines at 1110 and 1130 are lost and the other eight keep their order. Damage is reported
    // through the partial flag and two log lines, not as an error.
    EXPECT_EQ(test::open_all_segments(dest, ikm)[0].lines, survivors);
    EXPECT_EQ(log.matching("only partly decrypted").size(), 1u);
    EXPECT_EQ(log.matching("packaged what survived").size(), 1u);
}

// A new build that fails verification never replaces the container already in place.
TEST(KvexPackager, AFailedVerificationKeepsTheExistingContainer) {
    test::TempDir dir;
    const auto ikm = test::test_key_material();
    const fs::path b = dir / "rec-1.kvexw";
    test::write_bucket(b, {{line(1100, "aircraft", "{}")}}, ikm);
    const fs::path dest = dir / "sessions" / "ses.kvex";
    ASSERT_TRUE(package_recording(test::session({b.string()}), std::nullopt, dest, test::options(ikm)));
    const std::string good = test::read_bytes(dest);

    auto opts = test::options(ikm, 0x90);
    // The hook runs on the finished temporary file just before it is verified, which makes it
    // possible to spoil a build that would otherwise pass.
    opts.before_verify = [](const fs::path& temp) {
        std::string bytes = test::read_bytes(temp);
        bytes[bytes.size() - 20] ^= 1;  // inside the sealed index
        test::write_bytes(temp, bytes);
    };
    auto r = package_recording(test::session({b.string()}), std::nullopt, dest, opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("the saved recording did not verify and was removed ({})", sealed::kOpenFailed));
    EXPECT_EQ(test::read_bytes(dest), good);
    // The old container is the only entry, so the rejected temporary file was removed too.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vx::recording
