/*
 * Drives the registry that records single objects out of whole-domain frames. A start creates a
 * session and its working file, ingest keeps matching frame elements as pending lines, flush seals
 * them and ends sessions whose time is up, and stop seals and packages one session. The catalogue
 * idx-tracked.kvexw mirrors the sessions on disk, so many tests compare the registry's memory with
 * what a second registry loads from the same folder. A fake clock that moves only when told to
 * makes ids, which end in the start second, and expiry times exact.
 */
#include "recording/object_tracking.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/gzip_lines.hpp"
#include "support/log_capture.hpp"
#include "support/recording_support.hpp"

namespace vx::recording {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::int64_t kT0 = 1'700'000'000;

// Opens the sealed chunks, then splits their gzip plaintext into lines. A file that cannot be read
// and a file without lines both give an empty vector.
std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    auto chunks = read_working_chunks_file(p);
    if (!chunks) return out;
    // Each view is copied into a string of its own, so the result does not depend on the chunk
    // buffer, which ends with this function.
    vx::read_gzip_lines_resync(chunks->plaintext, [&](std::string_view l) { out.emplace_back(l); });
    return out;
}

// Member order matters: the folder path is derived from dir, and the registry takes that path and
// the address of the clock.
struct Fixture {
    test::TempDir dir;
    FakeClock clock{kT0 * 1000};
    fs::path tracked = dir.path() / "work" / "tracked";
    TrackingRegistry reg{tracked, &clock};

    // Dereferences the parse result unchecked, so the text must be valid JSON.
    bj::value frame(std::string_view text) { return *json::parse(text); }
    // A second registry knows only what was saved, so this shows the catalogue and not the memory
    // of reg. It shares the clock, so expiry is judged at the same moment. Loading can also
    // rewrite the catalogue, because expired sessions are dropped from it.
    std::vector<TrackingSession> reloaded() {
        TrackingRegistry again(tracked, &clock);
        again.load();
        return again.list();
    }
};

// One underscore stands for one character, not one byte: the two bytes C3 BC give "_", and the six
// bytes of the next case give "__". Different ids can therefore end up with the same safe form,
// which the registry has to handle when it names files.
TEST(TrackingNaming, SafeIdsReplaceEachCharacterOnce) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"ABC 12/x", "ABC_12_x"},
        {"4ca1d3", "4ca1d3"},
        {"Z\xC3\xBCrich-1", "Z_rich-1"},       // a two-byte letter
        {"\xE6\x97\xA5\xE6\x9C\xAC", "__"},    // two three-byte letters
        {"a.b\\c", "a_b_c"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(safe_object_id(in), want) << in;
    // The sessions folder is found by dropping the last two parts, work/tracked, and adding
    // sessions.
    EXPECT_EQ(sessions_folder_of("/r/work/tracked"), fs::path("/r/sessions"));
}

TEST(TrackingRegistryTest, StartNamesTheFileSavesTheCatalogueAndReloadsIt) {
    Fixture f;
    test::LogCapture log;
    auto s = f.reg.start("aircraft", "4ca1d3", "DLH1", 1800);
    ASSERT_TRUE(s) << s.error();
    // Domain, safe object id and start second, joined by "-"; the file name is this id with its
    // extension.
    const std::string id = "aircraft-4ca1d3-" + std::to_string(kT0);
    EXPECT_EQ(s->id, id);
    EXPECT_EQ(s->expires_at, kT0 + 1800);
    EXPECT_EQ(fs::path(s->file_path), f.tracked / (id + ".kvexw"));
    EXPECT_TRUE(fs::exists(s->file_path));
    EXPECT_EQ(log.matching("[track] started: " + id + " (DLH1 for Some(1800))").size(), 1u);

    std::string text;
    append_tracking_session_json(text, *s);
    // Pins the field names and their order as well as the values, since the text is compared
    // whole.
    EXPECT_EQ(text, R"({"id":")" + id + R"(","objectType":"aircraft","objectId":"4ca1d3","objectLabel":"DLH1","startedAt":)" +
                        std::to_string(kT0) + R"(,"expiresAt":)" + std::to_string(kT0 + 1800) + R"(,"filePath":")" +
                        s->file_path + R"(","eventsWritten":0})");
    // Compares complete sessions, so every field, the expiry included, has to survive the trip
    // through the file.
    EXPECT_EQ(f.reloaded(), std::vector<TrackingSession>{*s});
}

TEST(TrackingRegistryTest, ReloadLeavesOutExpiredSessions) {
    Fixture f;
    ASSERT_TRUE(f.reg.start("ships", "257000001", "A", 60));
    auto running = f.reg.start("ships", "257000002", "B", std::nullopt);
    ASSERT_TRUE(running);
    // Lands exactly on the first session's end, kT0 + 60: a session whose end equals the present
    // time already counts as expired.
    f.clock.advance(std::chrono::seconds(60));
    test::LogCapture log;
    auto back = f.reloaded();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].id, running->id);
    EXPECT_EQ(log.matching("[track] reloaded 1 sessions from").size(), 1u);
    // The catalogue on disk drops the expired one at once: its file is packaged at start, and a
    // catalogue still naming it would count lines that no working file holds any more.
    auto text = read_working_file(f.tracked / "idx-tracked.kvexw");
    ASSERT_TRUE(text && *text);
    auto saved = tracking_sessions_from_json(**text);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ((*saved)[0].id, running->id);
}

TEST(TrackingRegistryTest, AnUnreadableCatalogueIsLoggedAndOverwrittenByTheNextSave) {
    Fixture f;
    // The fixture only names this folder; it has to exist before the bytes can be written.
    fs::create_directories(f.tracked);
    // Eighty plain bytes are no sealed file, so reading fails. Loading then logs the failure and
    // starts with an empty list, which leaves recording usable.
    test::write_bytes(f.tracked / "idx-tracked.kvexw", std::string(80, 'x'));
    test::LogCapture log;
    TrackingRegistry reg(f.tracked, &f.clock);
    reg.load();
    EXPECT_TRUE(reg.list().empty());
    EXPECT_EQ(log.matching("[track] the per-object catalogue could not be read (").size(), 1u);
    ASSERT_TRUE(reg.start("ground", "bus-7", "7", std::nullopt));
    EXPECT_EQ(f.reloaded().size(), 1u);
}

TEST(TrackingRegistryTest, CatalogueRecordsAreReadStrictly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"([{"id":"a","objectType":"ships","objectLabel":"","startedAt":1,"filePath":"p","eventsWritten":0}])",
         "missing field `objectId`"},
        {R"([{"id":"a","id":"b","objectType":"ships","objectId":"1","objectLabel":"","startedAt":1,"filePath":"p","eventsWritten":0}])",
         "duplicate field `id`"},
    };
    for (auto [text, want] : cases) {
        auto r = tracking_sessions_from_json(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().find(want), std::string::npos) << r.error();
    }
    // An absent expiresAt means no end, and an unknown field is ignored; strictness covers missing
    // required fields and duplicates.
    auto ok = tracking_sessions_from_json(
        R"([{"id":"a","objectType":"ships","objectId":"1","objectLabel":"","startedAt":1,"filePath":"p","eventsWritten":3,"extra":1}])");
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)[0].expires_at, std::nullopt);
    EXPECT_EQ((*ok)[0].events_written, 3u);
}

TEST(TrackingRegistryTest, ARepeatedStartKeepsTheRunningSessionAndACollidingObjectIsRefused) {
    Fixture f;
    auto first = f.reg.start("aircraft", "ABC 12", "one", 600);
    ASSERT_TRUE(first);
    // Leaves one line pending in memory. Replacing the session on the next start would lose it.
    f.reg.ingest("aircraft", f.frame(R"({"states":[{"id":"ABC 12"}]})"), kT0);

    auto again = f.reg.start("aircraft", "ABC 12", "one", 1800);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(again->expires_at, kT0 + 1800);  // the later of the two
    EXPECT_EQ(again->events_written, 1u);      // its pending line is kept
    // Asking for 60 seconds cannot shorten a running session: the end stays at kT0 + 1800 and does
    // not move to kT0 + 60.
    auto forever = f.reg.start("aircraft", "ABC 12", "one", 60);
    ASSERT_TRUE(forever);
    EXPECT_EQ(forever->expires_at, kT0 + 1800);

    // "ABC 12" and "ABC_12" share the safe form ABC_12, and the clock has not moved, so both would
    // get the same id and file. The second object is refused, as its lines would mix with the
    // first one's; a second later the id would differ, hence the advice in the message.
    auto other = f.reg.start("aircraft", "ABC_12", "two", std::nullopt);
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().find("try again in a second"), std::string::npos);
    ASSERT_EQ(f.reg.list().size(), 1u);
    EXPECT_EQ(f.reg.list()[0].object_id, "ABC 12");
}

TEST(TrackingRegistryTest, StartRefusals) {
    Fixture f;
    struct Case {
        std::string type, id;
        std::string_view want;
    } cases[] = {
        {"trains", "1", "\"trains\" is not a domain that can be recorded per object"},
        {"ships", std::string(65, '1'), "at most 64 bytes"},
    };
    for (const auto& c : cases) {
        auto r = f.reg.start(c.type, c.id, "x", std::nullopt);
        ASSERT_FALSE(r) << c.type;
        EXPECT_NE(r.error().find(c.want), std::string::npos) << r.error();
    }
    // A folder that cannot hold the file: "create ... failed", nothing registered.
    test::TempDir other;
    // A regular file stands where the folder should be, so creating the folder fails.
    test::write_bytes(other / "tracked", "a file, not a folder");
    TrackingRegistry blocked(other / "tracked", &f.clock);
    auto r = blocked.start("ships", "257000001", "x", std::nullopt);
    ASSERT_FALSE(r);
    // A search from the end that starts at position 0 can only match there, so this checks that
    // the error begins with the text.
    EXPECT_EQ(r.error().rfind("create " + (other / "tracked").string(), 0), 0u) << r.error();
    EXPECT_NE(r.error().find(" failed: "), std::string::npos);
    EXPECT_TRUE(blocked.list().empty());

    // The free functions share one registry for the whole process. Clearing it first makes the
    // result independent of tests that ran earlier. Without a registry, start and stop return an
    // error, while the queries answer with an empty list or false.
    reset_tracking_registry_for_tests();
    EXPECT_EQ(start_tracking_session("ships", "1", "x", std::nullopt).error(), "registry not initialised");
    EXPECT_EQ(stop_tracking_session("x").error(), "registry not initialised");
    EXPECT_TRUE(list_tracking_sessions().empty());
    EXPECT_FALSE(domain_has_tracking("ships"));
}

TEST(TrackingRegistryTest, LabelsAreBoundedAndLoseControlCharacters) {
    Fixture f;
    // The newline and the escape byte go, but the printable "[31m" after the escape stays. That
    // leaves 10 characters, and with 300 more the label is 310 long and gets cut to 200.
    std::string label = "MAY\nDAY\x1b[31m";
    label += std::string(300, 'x');
    auto s = f.reg.start("ships", "257000001", label, std::nullopt);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->object_label.rfind("MAYDAY[31m", 0), 0u);
    EXPECT_EQ(s->object_label.size(), 200u);
}

TEST(TrackingRegistryTest, DomainQueriesListByStartThenId) {
    Fixture f;
    ASSERT_TRUE(f.reg.start("ships", "257000002", "b", std::nullopt));
    ASSERT_TRUE(f.reg.start("ships", "257000001", "a", std::nullopt));
    f.clock.advance(std::chrono::seconds(5));
    // Five seconds later the id ends in another second, so the same ship gets a second session
    // beside the first and its object id is listed twice.
    ASSERT_TRUE(f.reg.start("ships", "257000001", "a again", std::nullopt));
    ASSERT_TRUE(f.reg.start("aircraft", "abc", "c", std::nullopt));
    // The first two share a start second and are ordered by id, although they were started the
    // other way round; the later start comes last.
    EXPECT_EQ(f.reg.tracked_ids("ships"), (std::vector<std::string>{"257000001", "257000002", "257000001"}));
    EXPECT_TRUE(f.reg.has_tracking("aircraft"));
    EXPECT_FALSE(f.reg.has_tracking("ground"));
}

// Three cases: digits are already a number and need no lookup, a name with one candidate is
// re-keyed, and a name with several candidates is ambiguous and stays as it is.
TEST(TrackingRegistryTest, SatelliteSessionsAreReKeyedToOneNoradNumber) {
    Fixture f;
    auto digits = f.reg.start("satellites", " 25544 ", "ISS", std::nullopt);
    auto named = f.reg.start("satellites", "HUBBLE", "HST", std::nullopt);
    auto shared = f.reg.start("satellites", "STARLINK", "many", std::nullopt);
    ASSERT_TRUE(digits && named && shared);
    // Goes up when the lookup is asked for a name other than the two below, so 0 shows that the
    // padded digits never reached it.
    int asked_for_digits = 0;
    test::LogCapture log;
    auto [rekeyed, unresolved] = f.reg.migrate_satellites([&](std::string_view name) -> std::vector<std::string> {
        if (name == "HUBBLE") return {"20580"};
        if (name == "STARLINK") return {"44235", "44236"};
        ++asked_for_digits;
        return {};
    });
    EXPECT_EQ(rekeyed, 1u);
    EXPECT_EQ(unresolved, 1u);
    EXPECT_EQ(asked_for_digits, 0);
    EXPECT_EQ(log.matching("[track] migrated satellite session " + named->id + ": name \"HUBBLE\" -> NORAD 20580").size(), 1u);
    // The message contains a run of 22 spaces; building it from a count keeps the number visible
    // and exact.
    EXPECT_EQ(log.matching("which 2 catalogue" + std::string(22, ' ') + "entries share").size(), 1u);
    // Read back from disk, so a new key that was only changed in memory would still show as HUBBLE
    // here.
    for (const auto& s : f.reloaded()) {
        if (s.id == named->id) EXPECT_EQ(s.object_id, "20580");
        if (s.id == shared->id) EXPECT_EQ(s.object_id, "STARLINK");
    }
}

// Which frame elements become a line of which session.
TEST(TrackingIngest, MatchTable) {
    Fixture f;
    auto ship_num = f.reg.start("ships", "257000001", "n", std::nullopt);
    auto ship_text = f.reg.start("ships", "257000002", "t", std::nullopt);
    auto sat = f.reg.start("satellites", "25544", "ISS", std::nullopt);
    // Blank on purpose: the second satellite element below has a blank number too, and two blanks
    // must not count as a match.
    auto blank_sat = f.reg.start("satellites", "  ", "blank", std::nullopt);
    // The number 257000003 has no leading zero in its JSON text, so it does not equal this id
    // although the values agree.
    auto padded = f.reg.start("ships", "0257000003", "z", std::nullopt);
    auto plane = f.reg.start("aircraft", "4ca1d3", "p", std::nullopt);
    ASSERT_TRUE(ship_num && ship_text && sat && blank_sat && padded && plane);

    // A number matches by its JSON text, a string by its exact bytes; the first match is taken.
    f.reg.ingest("ships", f.frame(R"({"ships":[{"mmsi":257000001,"n":1},{"mmsi":"257000001","n":2},
                                             {"mmsi":"257000002","n":3},{"mmsi":257000002,"n":4},
                                             {"mmsi":257000003,"n":5}]})"), kT0 + 1);
    // The number is taken from the first element line: "1 25544U 98067A" gives 25544, with the
    // classification letter left out.
    f.reg.ingest("satellites", f.frame(R"({"tles":[{"l1":"1 25544U 98067A","name":"ISS"},{"l1":"1    "}]})"), kT0 + 2);
    // Another domain's frame, or a frame without its array, writes nothing.
    f.reg.ingest("aircraft", f.frame(R"({"ships":[{"id":"4ca1d3"}]})"), kT0 + 3);
    // Carries the array that aircraft frames use, but under another domain, so the array name
    // alone does not route a frame.
    f.reg.ingest("weather", f.frame(R"({"states":[{"id":"4ca1d3"}]})"), kT0 + 3);
    (void)f.reg.flush();

    // The element is stored as it came, a number staying a number, with the frame's time beside
    // it. Element n = 2 names the same ship but comes second in the frame.
    EXPECT_EQ(lines_of(ship_num->file_path), (std::vector<std::string>{R"({"data":{"mmsi":257000001,"n":1},"t":1700000001})"}));
    EXPECT_EQ(lines_of(ship_text->file_path), (std::vector<std::string>{R"({"data":{"mmsi":"257000002","n":3},"t":1700000001})"}));
    EXPECT_EQ(lines_of(sat->file_path).size(), 1u);
    EXPECT_TRUE(lines_of(blank_sat->file_path).empty());
    EXPECT_TRUE(lines_of(padded->file_path).empty());
    EXPECT_TRUE(lines_of(plane->file_path).empty());
}

TEST(TrackingIngest, CatalogueCountsOnlySealedLinesAndAFrameWithoutMatchesSavesNothing) {
    Fixture f;
    auto s = f.reg.start("aircraft", "4ca1d3", "p", std::nullopt);
    ASSERT_TRUE(s);
    const fs::path cat = f.tracked / "idx-tracked.kvexw";
    const std::string before = test::read_bytes(cat);
    f.reg.ingest("aircraft", f.frame(R"({"states":[{"id":"4ca1d3","a":1},{"id":"4ca1d3","a":2}]})"), kT0);
    f.reg.ingest("aircraft", f.frame(R"({"states":[{"id":"other"}]})"), kT0 + 1);
    EXPECT_EQ(f.reg.list()[0].events_written, 1u);  // twice in one frame: one line
    EXPECT_EQ(test::read_bytes(cat), before);       // memory only until the seal
    // The disk still says 0 while memory says 1: a line that is only pending would be lost in a
    // crash, so the saved count must not promise it.
    EXPECT_EQ(f.reloaded()[0].events_written, 0u);
    // Another start saves the catalogue while the line is still in memory: not counted there.
    f.clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(f.reg.start("ships", "257000001", "s", std::nullopt));
    auto counted = [&](std::string_view id) {
        for (const auto& r : f.reloaded())
            if (r.id == id) return r.events_written;
        // A value no session here reaches, so a session missing from the catalogue fails the
        // checks and is not taken for a count of 0.
        return std::uint64_t{999};
    };
    EXPECT_EQ(counted(s->id), 0u);
    EXPECT_EQ(f.reg.list().size(), 2u);

    (void)f.reg.flush();
    EXPECT_EQ(lines_of(s->file_path).size(), 1u);
    EXPECT_EQ(counted(s->id), 1u);
    const std::string sealed = test::read_bytes(cat);
    (void)f.reg.flush();  // nothing new: no save
    EXPECT_EQ(test::read_bytes(cat), sealed);
}

TEST(TrackingIngest, ADeletedFileIsReopenedWithAFreshHeader) {
    Fixture f;
    auto s = f.reg.start("ground", "bus-7", "7", std::nullopt);
    ASSERT_TRUE(s);
    f.reg.ingest("ground", f.frame(R"({"vehicles":[{"id":"bus-7"}]})"), kT0);
    (void)f.reg.flush();
    fs::remove(s->file_path);
    f.reg.ingest("ground", f.frame(R"({"vehicles":[{"id":"bus-7","n":2}]})"), kT0 + 30);
    (void)f.reg.flush();
    // The first line went with the deleted file. The file comes back at the same path and holds
    // only what was sealed afterwards, and it opens normally because it has a header again.
    EXPECT_EQ(lines_of(s->file_path), (std::vector<std::string>{R"({"data":{"id":"bus-7","n":2},"t":1700000030})"}));
}

TEST(TrackingExpiry, ADurationEndsAtTheFirstFlushAtOrAfterItsEnd) {
    Fixture f;
    auto s = f.reg.start("aircraft", "4ca1d3", "p", 60);
    // A duration of 0 ends at its own start second, so the first flush ends it without the clock
    // moving.
    auto zero = f.reg.start("aircraft", "abc", "z", 0);
    ASSERT_TRUE(s && zero);
    auto ended = f.reg.flush();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].session.id, zero->id);

    f.reg.ingest("aircraft", f.frame(R"({"states":[{"id":"4ca1d3"}]})"), kT0 + 10);
    // One second before the end the session still runs; at exactly kT0 + 60 it ends, so the end
    // itself is already outside the duration.
    f.clock.set((kT0 + 59) * 1000);
    EXPECT_TRUE(f.reg.flush().empty());
    f.clock.set((kT0 + 60) * 1000);
    test::LogCapture log;
    ended = f.reg.flush();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].session.events_written, 1u);
    EXPECT_EQ(ended[0].sessions_folder, f.dir.path() / "sessions");
    EXPECT_EQ(log.matching("[track] stopped: " + s->id + " (wrote 1 events)").size(), 1u);
    EXPECT_TRUE(f.reg.list().empty());
    EXPECT_EQ(lines_of(s->file_path).size(), 1u);  // sealed before it left
    EXPECT_TRUE(f.reloaded().empty());
}

TEST(TrackingStop, StopPackagesAndASecondStopHasNoSession) {
    Fixture f;
    auto s = f.reg.start("ships", "257000001", "BALTIC", std::nullopt);
    ASSERT_TRUE(s);
    f.reg.ingest("ships", f.frame(R"({"ships":[{"mmsi":257000001,"lat":1,"lon":2}]})"), kT0 + 5);
    // No flush comes before this, so stop has to seal the pending line itself; otherwise the file
    // would hold nothing to package.
    auto outcome = f.reg.stop(s->id);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->kind, StopOutcome::Kind::saved);
    EXPECT_EQ(fs::path(outcome->path), f.dir.path() / "sessions" / (s->id + ".kvex"));
    EXPECT_FALSE(fs::exists(s->file_path));
    // The first stop took the session out of the registry, so the second gets an error and cannot
    // package the recording again.
    EXPECT_EQ(f.reg.stop(s->id).error(), "no such session");
}

TEST(TrackingRegistryTest, AFolderSwitchMovesNewSessionsAndTheCatalogueOnly) {
    Fixture f;
    auto old = f.reg.start("ships", "257000001", "a", std::nullopt);
    ASSERT_TRUE(old);
    test::TempDir other;
    // Changes where new files and the catalogue go; sessions already running keep the file path
    // they were given at start.
    f.reg.switch_dir(other / "work" / "tracked");
    f.clock.advance(std::chrono::seconds(1));
    auto fresh = f.reg.start("ships", "257000002", "b", std::nullopt);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fs::path(fresh->file_path).parent_path(), other / "work" / "tracked");
    f.reg.ingest("ships", f.frame(R"({"ships":[{"mmsi":257000001}]})"), kT0 + 2);
    (void)f.reg.flush();
    EXPECT_EQ(lines_of(old->file_path).size(), 1u);  // still writes where it started
    TrackingRegistry there(other / "work" / "tracked", &f.clock);
    there.load();
    // The new catalogue lists both sessions, the older one too, although its file lies outside
    // this folder. That works because each record carries its own file path.
    EXPECT_EQ(there.list().size(), 2u);
    EXPECT_EQ(f.reg.sessions_folder(), other.path() / "sessions");
}

}  // namespace
}  // namespace vx::recording
