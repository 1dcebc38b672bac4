/*
 * Checks how a finished per-object working file becomes a .kvex container, through direct
 * packaging, the start-up pass over a folder and a registry stop. The fixture seals lines into raw
 * files under work/tracked and describes each with a TrackingSession; packaging then writes into
 * the sibling sessions folder. The tests pair the outcome kind with the fate of the raw file: it
 * goes once a container holds its frames or when it held none, and stays when packaging failed.
 * Every test builds its own fixture on a temporary directory, so the same stem can be used again
 * and again.
 */
#include <gtest/gtest.h>

#include "recording/kvex_reader.hpp"
#include "recording/object_tracking.hpp"
#include "recording/sessions_catalogue.hpp"
#include "support/kvex_support.hpp"
#include "support/log_capture.hpp"

namespace vx::recording {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kT0 = 1'700'000'000;

// The data goes in unquoted, so it must itself be JSON text: tracked(5, "{}") gives
// {"data":{},"t":5}.
std::string tracked(std::int64_t t, std::string_view data) {
    return fmt::format(R"({{"data":{},"t":{}}})", data, t);
}

struct Fixture {
    test::TempDir dir;
    // The clock counts milliseconds while kT0 and the line times are seconds, hence the factor.
    FakeClock clock{(kT0 + 100) * 1000};
    fs::path tracked_dir = dir.path() / "work" / "tracked";
    // Not created by the constructor, so a saved outcome also shows that packaging makes the
    // folder when it needs it.
    fs::path sessions = dir.path() / "sessions";
    // Holds the address of the clock member above, so a Fixture must stay where it was built while
    // the options are in use.
    PackagingOptions options{&clock};

    Fixture() { fs::create_directories(tracked_dir); }

    // The outer vector has one entry per sealed chunk, the inner one the lines in it. The stem
    // serves as session id and file name, but object_id is fixed whatever the stem says.
    TrackingSession raw(std::string stem, const std::vector<std::vector<std::string>>& chunks,
                        std::string type = "ships") {
        TrackingSession s;
        s.id = stem;
        s.object_type = std::move(type);
        s.object_id = "257000001";
        s.object_label = "BALTIC";
        s.started_at = kT0;
        s.file_path = (tracked_dir / (stem + ".kvexw")).string();
        // The key has to be the one the packager opens with, or no chunk would decrypt.
        test::write_bucket(s.file_path, chunks, sealed::recording_key_material());
        return s;
    }
    StopOutcome package(const TrackingSession& s) { return package_tracking_session(s, sessions, options); }
};

TEST(TrackingPackaging, SavesAContainerNamedAfterTheFileAndDropsTheRawFile) {
    Fixture f;
    auto s = f.raw("ships-257000001-1700000000", {{tracked(kT0 + 1, R"({"mmsi":257000001})"), tracked(kT0 + 6, "{}")}});
    test::LogCapture log;
    const StopOutcome o = f.package(s);
    ASSERT_EQ(o.kind, StopOutcome::Kind::saved) << stop_outcome_debug(o);
    EXPECT_EQ(fs::path(o.path), f.sessions / "ships-257000001-1700000000.kvex");
    EXPECT_FALSE(o.partial);
    EXPECT_FALSE(fs::exists(s.file_path));
    auto summary = read_container_summary(o.path);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->events, 2u);
    EXPECT_EQ(summary->header.session.name, "Ship BALTIC");
    EXPECT_EQ(boost::json::serialize(summary->header.session.scene),
              R"({"kind":"tracked_ships","objectId":"257000001","objectLabel":"BALTIC","objectType":"ships"})");
    EXPECT_EQ(log.matching("[track] packaged ships-257000001-1700000000 -> ").size(), 1u);
    EXPECT_EQ(stop_outcome_debug(o), "Saved { path: \"" + o.path + "\", partial: false }");
}

// Files that hold nothing worth a recording, or cannot be built from.
TEST(TrackingPackaging, NothingCapturedAndKeptFiles) {
    Fixture f;
    // A header-only file and one whose lines all have t = 0: empty, removed.
    auto header_only = f.raw("ships-1-1700000000", {});
    // A "t" given as a string is no better than 0 here, so neither line makes a frame.
    auto zero = f.raw("ships-2-1700000000", {{tracked(0, "{}"), R"({"data":{},"t":"5"})"}});
    for (const auto& s : {header_only, zero}) {
        test::LogCapture log;
        EXPECT_EQ(f.package(s).kind, StopOutcome::Kind::nothing_captured);
        EXPECT_FALSE(fs::exists(s.file_path));
        EXPECT_EQ(log.matching("recorded nothing; removing the empty file").size(), 1u);
    }
    // A missing file: nothing captured, without a word.
    {
        test::LogCapture log;
        // The loop above has already removed this file, so this block has to come after it.
        EXPECT_EQ(f.package(header_only).kind, StopOutcome::Kind::nothing_captured);
        EXPECT_TRUE(log.lines().empty());
    }

    // 6 + 130 + 11 = 147 characters, each of them acceptable in itself: the length alone rules the
    // name out.
    const std::string long_stem = "ships-" + std::string(130, '1') + "-1700000000";
    // Every case holds a valid frame, so a refusal cannot be mistaken for an empty recording.
    struct Case {
        TrackingSession s;
        std::string_view want;
    } cases[] = {
        {f.raw(long_stem, {{tracked(kT0, "{}")}}), "is not a name a recording file can be built from"},
        {f.raw("ships-a.b-1700000000", {{tracked(kT0, "{}")}}), "is not a name a recording file can be built from"},
        {f.raw("trains-1-1700000000", {{tracked(kT0, "{}")}}, "trains"),
         "\"trains\" is not a domain that can be recorded per object"},
    };
    for (const auto& c : cases) {
        const StopOutcome o = f.package(c.s);
        EXPECT_EQ(o.kind, StopOutcome::Kind::failed_raw_kept) << c.s.id;
        EXPECT_NE(o.reason.find(c.want), std::string::npos) << o.reason;
        // No container was built, so the raw file is still the only copy of the frames.
        EXPECT_TRUE(fs::exists(c.s.file_path));
    }
}

TEST(TrackingPackaging, APartlyDecryptableFileIsKept) {
    Fixture f;
    // Two chunks, so that damage to the second leaves the first readable and the decryption is
    // partial, not a total failure.
    auto s = f.raw("ships-257000001-1700000000", {{tracked(kT0 + 1, "{}")}, {tracked(kT0 + 2, "{}")}});
    std::string bytes = test::read_bytes(s.file_path);
    bytes[bytes.size() - 3] ^= 0x55;  // the last chunk no longer opens
    test::write_bytes(s.file_path, bytes);
    test::LogCapture log;
    const StopOutcome o = f.package(s);
    // The one readable frame is not packaged alone: dropping the raw file afterwards would lose
    // the rest.
    EXPECT_EQ(o.kind, StopOutcome::Kind::failed_raw_kept);
    EXPECT_EQ(o.reason, s.file_path + " could not be read");
    EXPECT_EQ(log.matching("only partly decrypted").size(), 1u);
    EXPECT_TRUE(fs::exists(s.file_path));
}

TEST(TrackingPackaging, AMetadataErrorThatIsNotAMissingFileKeepsTheFile) {
    Fixture f;
    // A path through a regular file: its metadata fails with "Not a directory", not "missing".
    auto s = f.raw("ships-257000001-1700000000", {{tracked(kT0 + 1, "{}")}});
    // Only the path changes. The id stays usable, so the failure comes from the file lookup and
    // not from the name check.
    TrackingSession odd = s;
    odd.file_path = s.file_path + "/inner.kvexw";
    const StopOutcome o = f.package(odd);
    EXPECT_EQ(o.kind, StopOutcome::Kind::failed_raw_kept);
    EXPECT_NE(o.reason.find("could not be read (Not a directory)"), std::string::npos) << o.reason;
    EXPECT_TRUE(fs::exists(s.file_path));
}

TEST(TrackingPackaging, AnExistingTargetIsKeptWhenItHoldsAsMuchAndAvoidedWhenItHoldsLess) {
    Fixture f;
    const std::string stem = "ships-257000001-1700000000";
    auto first = f.raw(stem, {{tracked(kT0 + 1, "{}"), tracked(kT0 + 2, "{}")}});
    ASSERT_EQ(f.package(first).kind, StopOutcome::Kind::saved);

    // The same frames again: the container holds them, the raw file goes.
    auto same = f.raw(stem, {{tracked(kT0 + 1, "{}"), tracked(kT0 + 2, "{}")}});
    StopOutcome o = f.package(same);
    EXPECT_EQ(o.kind, StopOutcome::Kind::saved);
    EXPECT_EQ(fs::path(o.path), f.sessions / (stem + ".kvex"));
    EXPECT_FALSE(fs::exists(same.file_path));

    // More frames than the container holds: built beside it as "-2".
    auto more = f.raw(stem, {{tracked(kT0 + 1, "{}"), tracked(kT0 + 2, "{}"), tracked(kT0 + 3, "{}")}});
    o = f.package(more);
    EXPECT_EQ(o.kind, StopOutcome::Kind::saved);
    EXPECT_EQ(fs::path(o.path), f.sessions / (stem + "-2.kvex"));
    EXPECT_EQ(read_container_summary(o.path)->events, 3u);

    // Another domain's recording under the name: not this one either; -2 is taken, so -3.
    auto plane = f.raw(stem, {{tracked(kT0 + 1, "{}")}}, "aircraft");
    o = f.package(plane);
    EXPECT_EQ(fs::path(o.path), f.sessions / (stem + "-3.kvex"));
}

TEST(TrackingPackaging, ABusyStemIsLeftToTheBuildUnderWay) {
    Fixture f;
    auto s = f.raw("ships-257000001-1700000000", {{tracked(kT0 + 1, "{}")}});
    // Held in a named variable so that the stem is still marked as busy while package runs.
    auto guard = mark_session_packaging("ships-257000001-1700000000");
    ASSERT_TRUE(guard);
    const StopOutcome o = f.package(s);
    EXPECT_EQ(o, StopOutcome::failed("that recording is already saving"));
    EXPECT_TRUE(fs::exists(s.file_path));
}

TEST(TrackingPackaging, TheStartUpPassSkipsTheCatalogueAndLiveFiles) {
    Fixture f;
    FakeClock clock{kT0 * 1000};
    TrackingRegistry reg(f.tracked_dir, &clock);
    auto live = reg.start("aircraft", "4ca1d3", "p", std::nullopt);  // also writes idx-tracked.kvexw
    ASSERT_TRUE(live);
    // Gives the live file a sealed line, so it is skipped for being live and not for being empty.
    reg.ingest("aircraft", *json::parse(R"({"states":[{"id":"4ca1d3"}]})"), kT0 + 1);
    (void)reg.flush();
    (void)f.raw("ships-257-000-1699999000", {{tracked(kT0 - 900, "{}")}});  // an id with "-"
    (void)f.raw("ground-bus-1699999500", {{tracked(kT0 - 400, "{}")}});
    test::write_bytes(f.tracked_dir / "notes.txt", "x");

    test::LogCapture log;
    // The ship and the ground file. The live file, the catalogue and notes.txt do not count.
    EXPECT_EQ(package_finished_tracking_files(reg, f.options), 2u);
    EXPECT_TRUE(fs::exists(live->file_path));
    EXPECT_TRUE(fs::exists(f.tracked_dir / "idx-tracked.kvexw"));
    auto ship = read_container_summary(f.sessions / "ships-257-000-1699999000.kvex");
    ASSERT_TRUE(ship) << ship.error();
    // With no session to ask, the parts come from the file name: "ships-257-000-1699999000" splits
    // into ships, 257-000 and 1699999000, and the id stands in for the label.
    EXPECT_EQ(ship->header.session.name, "Ship 257-000");
    EXPECT_EQ(ship->header.session.started_ts, 1699999000);
    EXPECT_EQ(log.matching("[track] packaged 2 finished per-object recording(s) into .kvex").size(), 1u);
}

// A file the writer found damaged goes on in "<stem>_2.kvexw": the two are one recording, never two.
TEST(TrackingPackaging, AContinuationFileIsPackagedWithTheFileItContinues) {
    {
        Fixture f;
        auto base = f.raw("ships-257000001-1700000000", {{tracked(kT0 + 1, "{}")}});
        auto cont = f.raw("ships-257000001-1700000000_2", {{tracked(kT0 + 6, "{}"), tracked(kT0 + 11, "{}")}});
        FakeClock clock{kT0 * 1000};
        TrackingRegistry reg(f.tracked_dir, &clock);
        // Counts recordings, not files: one frame from the base and two from the continuation make
        // a single container of three.
        EXPECT_EQ(package_finished_tracking_files(reg, f.options), 1u);
        auto summary = read_container_summary(f.sessions / "ships-257000001-1700000000.kvex");
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ(summary->events, 3u);
        EXPECT_FALSE(fs::exists(base.file_path));
        EXPECT_FALSE(fs::exists(cont.file_path));
        EXPECT_FALSE(fs::exists(f.sessions / "ships-257000001-1700000000_2.kvex"));
    }
    {
        // Written by the registry: a chunk of the file no longer opens, so the next seal goes on
        // in the continuation; the stop keeps both, and so does the start-up pass.
        Fixture f;
        FakeClock clock{kT0 * 1000};
        TrackingRegistry reg(f.tracked_dir, &clock);
        auto s = reg.start("ships", "257000001", "BALTIC", std::nullopt);
        ASSERT_TRUE(s);
        reg.ingest("ships", *json::parse(R"({"ships":[{"mmsi":257000001}]})"), kT0 + 1);
        (void)reg.flush();
        std::string bytes = test::read_bytes(s->file_path);
        bytes[bytes.size() - 3] ^= 0x55;
        test::write_bytes(s->file_path, bytes);
        // The damage is met when the next line is sealed, so a second ingest and flush are needed
        // to make the continuation appear.
        reg.ingest("ships", *json::parse(R"({"ships":[{"mmsi":257000001}]})"), kT0 + 6);
        (void)reg.flush();
        const fs::path cont = working_continuation_path(s->file_path, 2);
        ASSERT_TRUE(fs::exists(cont));
        EXPECT_EQ(package_finished_tracking_files(reg, f.options), 0u);  // the live session's own
        auto stopped = reg.stop(s->id, f.options);
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->kind, StopOutcome::Kind::failed_raw_kept);
        // After the stop the files belong to no live session, yet the damaged chunk still blocks
        // packaging, so the pass counts nothing.
        EXPECT_EQ(package_finished_tracking_files(reg, f.options), 0u);
        EXPECT_TRUE(fs::exists(s->file_path));
        EXPECT_TRUE(fs::exists(cont));
        // The folder may be absent or present without content; either way no partial container was
        // left.
        EXPECT_TRUE(!fs::exists(f.sessions) || fs::is_empty(f.sessions));
    }
}

TEST(TrackingPackaging, FramesAreCountedByTheirTime) {
    // Only the time decides, not "data". The lines before "not json" give one frame at most, so
    // reaching 2 needs one from after it: a bad line is passed over and does not end the count.
    const std::string text = test::gzip_member(
        "{\"data\":{},\"t\":5}\n{\"data\":{},\"t\":0}\nnot json\n{\"t\":1.5}\n{\"t\":-3}\n");
    EXPECT_EQ(count_tracked_frames(text), 2u);
}

}  // namespace
}  // namespace vx::recording
