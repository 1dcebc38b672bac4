/*
 * Covers the session catalogue from the JSON form of a row up to the list shown to a user. Rows
 * are written as one compact array into a sealed working file, and loading them drops the computed
 * fields, which the listing then works out afresh from the files on disk. Saving a row is a load,
 * a change and a write, so the tests look at concurrent savers, unreadable files and failed
 * renames. The id rules, the path fence and the packaging marks are tested here too. Each test
 * that touches the disk has its own temporary folder.
 */
#include "recording/sessions_catalogue.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"
#include "recording/kvex_packager.hpp"
#include "recording/working_file.hpp"
#include "support/kvex_support.hpp"
#include "support/log_capture.hpp"
#include "support/recording_support.hpp"

namespace vx::recording {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::write_bytes;

// Leaves ended_ts unset, so a row built here counts as not ended until a test sets a value.
Session row(std::string id, std::int64_t started, std::vector<std::string> files = {}) {
    Session s;
    s.id = std::move(id);
    s.name = "Evening flights";
    s.started_ts = started;
    s.files = std::move(files);
    return s;
}

// Keeps the order of the rows, so comparing the result checks sorting as well as membership.
std::vector<std::string> ids(const std::vector<Session>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

// The name is fixed and carries no counter, so one set-aside catalogue is kept and a newer one
// takes its place.
fs::path bad_path(const fs::path& folder) {
    return folder / "work" / "idx-sessions.kvexw.bad";
}

// A file of `n` bytes, with its parent folders.
std::string touch(const fs::path& p, std::size_t n) {
    fs::create_directories(p.parent_path());
    write_bytes(p, std::string(n, 'x'));
    return p.string();
}

// The expected text is compared as a whole, so field order, spacing and the choice between null
// and a left-out key are all pinned.
TEST(SessionRecord, JsonFormIsByteExact) {
    Session full = row("ses-20231114-221320", 1700000000, {"/r/work/a/rec-1.kvexw", "/r/work/a/rec-2.kvexw"});
    full.ended_ts = 1700000900;
    full.auto_ = true;
    full.scene = *json::parse(R"({"view":{"zoom":3.5},"recordedDomains":["aircraft"]})");
    full.file = "/r/sessions/ses-20231114-221320.kvex";
    // The largest unsigned 64-bit value, 2^64 - 1. Passing through a signed integer would print
    // -1, and passing through a double would round it up to 2^64.
    full.events = 18446744073709551615ull;
    full.size_bytes = 4096;
    full.container_missing = true;
    full.packaging = true;
    full.tracked_kind = "tracked_ships";

    // Has no end, no container and a start before 1970. The missing end is written as null, while
    // "file" and "trackedKind" are left out altogether.
    const Session running = row("ses-1", -5);

    struct Case {
        // A reference, so the sessions must be declared before the table and outlive it.
        const Session& s;
        std::string_view json;
    } cases[] = {
        {full,
         R"({"id":"ses-20231114-221320","startedTs":1700000000,"endedTs":1700000900,"name":"Evening flights",)"
         R"("auto":true,"scene":{"view":{"zoom":3.5},"recordedDomains":["aircraft"]},)"
         R"("files":["/r/work/a/rec-1.kvexw","/r/work/a/rec-2.kvexw"],"file":"/r/sessions/ses-20231114-221320.kvex",)"
         R"("events":18446744073709551615,"sizeBytes":4096,"containerMissing":true,"packaging":true,)"
         R"("trackedKind":"tracked_ships"})"},
        {running,
         R"({"id":"ses-1","startedTs":-5,"endedTs":null,"name":"Evening flights","auto":false,"scene":null,)"
         R"("files":[],"events":0,"sizeBytes":0,"containerMissing":false,"packaging":false})"},
    };
    for (const auto& c : cases) EXPECT_EQ(session_to_json(c.s), c.json);
    EXPECT_EQ(sessions_to_json({}), "[]");
    EXPECT_EQ(sessions_to_json({running, running}),
              "[" + session_to_json(running) + "," + session_to_json(running) + "]");

    // Stored values come back; the computed ones start afresh.
    auto back = sessions_from_json(sessions_to_json({full}));
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->size(), 1u);
    const Session& b = back->front();
    EXPECT_EQ(b.ended_ts, full.ended_ts);
    EXPECT_EQ(b.events, full.events);
    EXPECT_EQ(b.file, full.file);
    EXPECT_EQ(b.files, full.files);
    EXPECT_EQ(json::to_text(b.scene), json::to_text(full.scene));
    // Written as 4096 but read as 0: a size in the file could be stale, so the reader does not
    // take it over.
    EXPECT_EQ(b.size_bytes, 0u);
    EXPECT_FALSE(b.container_missing);
    EXPECT_FALSE(b.packaging);
    EXPECT_FALSE(b.tracked_kind);
}

TEST(SessionRecord, ReadingTakesDefaultsAndRejectsWrongShapes) {
    // The keys are out of order, one is unknown and endedTs is null. None of that is an error, and
    // the fields not given take their defaults.
    auto minimal = sessions_from_json(R"([{"name":"n","startedTs":7,"id":"a","unknown":1,"endedTs":null}])");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(session_to_json(minimal->front()),
              R"({"id":"a","startedTs":7,"endedTs":null,"name":"n","auto":false,"scene":null,"files":[],)"
              R"("events":0,"sizeBytes":0,"containerMissing":false,"packaging":false})");

    // The error text is matched by substring. One bad element rejects the whole array, as with the
    // valid row followed by 5, so a caller does not get a partial list. The last case is cut off
    // in the middle of the text and fails in the parser, which reports an offset.
    struct Case {
        std::string_view json;
        std::string_view error_has;
    } cases[] = {
        {R"({"id":"a","name":"n","startedTs":1})", "invalid type: map"},
        {R"([{"id":"a","name":"n"}])", "missing field `startedTs`"},
        {R"([{"startedTs":1,"name":"n"}])", "missing field `id`"},
        {R"([{"id":"a","startedTs":1}])", "missing field `name`"},
        {R"([{"id":"a","name":"n","startedTs":1,"id":"b"}])", "duplicate field `id`"},
        {R"([{"id":"a","name":"n","startedTs":"1"}])", "invalid type"},
        {R"([{"id":"a","name":"n","startedTs":1,"events":-1}])", "invalid"},
        {R"([{"id":"a","name":"n","startedTs":1,"files":[1]}])", "invalid type"},
        {R"([{"id":"a","name":"n","startedTs":1}, 5])", "invalid type"},
        {R"([{"id":"a")", "offset"},
    };
    for (const auto& c : cases) {
        auto r = sessions_from_json(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_NE(r.error().find(c.error_has), std::string::npos) << c.json << " -> " << r.error();
    }
}

// The returned list is empty in each of these cases. What differs is whether the file counts as
// damaged and is moved aside, or just counts as empty and stays.
TEST(SessionsCatalogue, LoadingSetsAsideWhatCannotBeRead) {
    // What the catalogue file holds (nullopt: no file) -> whether it is moved aside.
    struct Case {
        std::string_view name;
        std::optional<std::string> plaintext;  // sealed as a working file
        // An empty string here is not the same as nullopt: it creates a file of zero bytes, which
        // must be left in place without a log line.
        std::optional<std::string> raw;        // written as it is
        bool moved;
    } cases[] = {
        {"no file", std::nullopt, std::nullopt, false},
        {"zero bytes", std::nullopt, std::string(), false},
        {"blank chunk", std::string(" \t\r\n\n  "), std::nullopt, false},
        {"object, not array", std::string(R"({"id":"a"})"), std::nullopt, true},
        {"row without startedTs", std::string(R"([{"id":"a","name":"n"}])"), std::nullopt, true},
        {"not a working file", std::nullopt, std::string("[]"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path cat = sessions_catalogue_path(dir.path());
        // An older .bad is replaced by the newer one.
        touch(bad_path(dir.path()), 3);
        if (c.plaintext) {
            ASSERT_TRUE(create_working_file(cat, *c.plaintext));
        }
        if (c.raw) write_bytes(cat, *c.raw);
        // Read before the load, which may rename the file. The bytes are compared later to show
        // that the move preserved the content.
        const std::string before = c.plaintext || c.raw ? read_bytes(cat) : std::string();

        test::LogCapture logs;
        EXPECT_TRUE(load_sessions_catalogue(dir.path()).empty());
        if (c.moved) {
            EXPECT_FALSE(fs::exists(cat));
            EXPECT_EQ(read_bytes(bad_path(dir.path())), before);
            // Exactly one line, so a damaged catalogue is reported once and by a single message.
            ASSERT_EQ(logs.lines().size(), 1u);
            EXPECT_EQ(logs.lines()[0].rfind("[record] the recordings catalogue could not be read (", 0), 0u);
            EXPECT_NE(logs.lines()[0].find("; moved to " + bad_path(dir.path()).string() + " and starting a fresh one"),
                      std::string::npos);
        } else {
            // The file must still exist if the case created one, and loading must not create one
            // where there was none.
            EXPECT_EQ(fs::exists(cat), c.plaintext || c.raw);
            EXPECT_EQ(fs::file_size(bad_path(dir.path())), 3u);
            EXPECT_TRUE(logs.lines().empty()) << logs.all();
        }
    }
}

TEST(SessionsCatalogue, AFailedMoveAsideLeavesTheFileAndASaveReplacesIt) {
    test::TempDir dir;
    const fs::path cat = sessions_catalogue_path(dir.path());
    // A properly sealed file whose content is an object and not an array, so it is the JSON step
    // that rejects it.
    ASSERT_TRUE(create_working_file(cat, "{}"));
    fs::create_directories(bad_path(dir.path()) / "in-the-way");  // a non-empty folder cannot be renamed over
    test::LogCapture logs;
    EXPECT_TRUE(load_sessions_catalogue(dir.path()).empty());
    // The unreadable file survives a failed move, so at this point nothing has been lost yet.
    EXPECT_TRUE(fs::exists(cat));
    ASSERT_EQ(logs.matching("could not be moved aside (").size(), 1u) << logs.all();

    // The save loads first, gets an empty list from the unreadable file and then writes its own
    // row over it, so one failed move does not block later recordings.
    save_session_row(dir.path(), row("ses-a", 1));
    EXPECT_EQ(ids(load_sessions_catalogue(dir.path())), std::vector<std::string>{"ses-a"});
}

TEST(SessionsCatalogue, RowsAreUpsertedInPlaceInCatalogueOrder) {
    test::TempDir dir;
    save_session_row(dir.path(), row("ses-b", 20));
    save_session_row(dir.path(), row("ses-a", 10));
    save_session_row(dir.path(), row("ses-c", 30));
    // The id matches an existing row, so this replaces that row's content and does not add a
    // fourth.
    Session updated = row("ses-a", 10, {"/x/rec-1.kvexw"});
    updated.ended_ts = 99;
    updated.events = 4;
    updated.size_bytes = 99;  // computed: not kept
    save_session_row(dir.path(), updated);

    const auto rows = load_sessions_catalogue(dir.path());
    // The starts are 20, 10 and 30: stored order is the order of first saving, not sorted by time.
    // Sorting is left to the listing.
    EXPECT_EQ(ids(rows), (std::vector<std::string>{"ses-b", "ses-a", "ses-c"}));
    EXPECT_EQ(rows[1].ended_ts, 99);
    EXPECT_EQ(rows[1].events, 4u);
    EXPECT_EQ(rows[1].files, std::vector<std::string>{"/x/rec-1.kvexw"});
    EXPECT_EQ(rows[1].size_bytes, 0u);
    // The file holds the compact array itself, under the working file's seal; computed values are
    // written as given and only dropped when read.
    auto plain = read_working_file(sessions_catalogue_path(dir.path()));
    // Two layers have to be checked: the read may fail, and a successful read may still hold no
    // content.
    ASSERT_TRUE(plain && *plain);
    // The updated row is compared with its size of 99 included, while the load above gave 0 for
    // it.
    EXPECT_EQ(**plain, sessions_to_json({row("ses-b", 20), updated, row("ses-c", 30)}));
}

// Each save reads the file, adds a row and writes it back. If two savers could overlap between
// read and write, the later one would overwrite the earlier one's row.
TEST(SessionsCatalogue, ConcurrentRowSavesLoseNoRow) {
    test::TempDir dir;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing it while the
        // thread runs.
        threads.emplace_back([&, t] {
            for (int k = 0; k < 5; ++k) save_session_row(dir.path(), row(fmt::format("ses-{}-{}", t, k), k));
        });
    }
    for (auto& th : threads) th.join();
    // 4 threads with 5 saves each and no id used twice, so 20 rows must be there.
    EXPECT_EQ(load_sessions_catalogue(dir.path()).size(), 20u);
}

TEST(SessionsCatalogue, FailedSavesAreReportedAndLeaveNoTempFile) {
    test::TempDir dir;
    // A catalogue that exists as a folder cannot be replaced by the rename.
    fs::create_directories(sessions_catalogue_path(dir.path()) / "x");
    auto r = save_sessions_catalogue(dir.path(), {row("ses-a", 1)});
    ASSERT_FALSE(r);
    // The prefix names the step that failed. Reaching the rename means that the new content had
    // already been written to a temporary file.
    EXPECT_EQ(r.error().rfind("rename: ", 0), 0u) << r.error();
    // The one entry left is the catalogue folder made above; a second would be the temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "work"), fs::directory_iterator()), 1);

    // "work" is a file: nothing can be read, moved aside or written, and each step says so.
    test::TempDir other;
    touch(other / "work", 4);
    test::LogCapture logs;
    // The call returns nothing, so both failures, of the move and of the save, have to show up in
    // the log.
    save_session_row(other.path(), row("ses-a", 1));
    EXPECT_EQ(logs.matching("could not be moved aside (").size(), 1u) << logs.all();
    EXPECT_EQ(logs.matching("[record] could not save the recordings catalogue: create dir: ").size(), 1u)
        << logs.all();
    // Still the original four bytes: the failed steps did not replace the file that was in their
    // way.
    EXPECT_EQ(fs::file_size(other / "work"), 4u);
}

TEST(SessionsCatalogue, LayoutAndIds) {
    EXPECT_EQ(sessions_catalogue_path("/rec"), fs::path("/rec/work/idx-sessions.kvexw"));
    EXPECT_EQ(session_container_path("/rec", "ses-1"), fs::path("/rec/sessions/ses-1.kvex"));

    // The longest id accepted; one more character is refused.
    const std::string longest(128, 'a');
    // An id becomes part of file and folder names. Dots and slashes are refused, which rules out
    // "../x", and so are spaces, bytes outside ASCII and the empty id.
    struct Case {
        std::string id;
        bool usable;
    } cases[] = {
        {"ses-20231114-221320-2", true}, {"A_z-09", true}, {longest, true},   {longest + "a", false},
        {"", false},                     {"a.b", false},   {"caf\xc3\xa9", false}, {"a b", false},
        {"../x", false},                 {"a/b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_usable_session_id(c.id).has_value(), c.usable) << c.id;
}

TEST(SessionsCatalogue, PathsAreFencedInsideTheFolder) {
    test::TempDir dir;
    // One level below the temporary folder, so that there is room for neighbours outside the
    // fence.
    const fs::path rec = dir / "rec";
    touch(rec / "sessions" / "a.kvex", 1);
    touch(dir / "rec2" / "b.kvex", 1);
    touch(dir / "outside.kvex", 1);
    fs::create_symlink(dir / "outside.kvex", rec / "sessions" / "link.kvex");
    // Answers come back in canonical form, and the temporary folder may itself be reached through
    // a link, so the expected paths are built from the resolved folder.
    const fs::path canon = fs::canonical(rec);

    // The folder itself counts as inside. The link lies inside but resolves to a file outside, and
    // a missing file cannot be resolved at all, so both give nullopt.
    struct Case {
        fs::path path;
        std::optional<fs::path> answer;
    } cases[] = {
        {rec / "sessions" / "a.kvex", canon / "sessions" / "a.kvex"},
        {rec / "sessions" / ".." / "sessions" / "a.kvex", canon / "sessions" / "a.kvex"},
        {rec, canon},
        {rec / ".." / "outside.kvex", std::nullopt},
        {dir / "rec2" / "b.kvex", std::nullopt},  // a sibling whose name starts like the folder
        {rec / "sessions" / "link.kvex", std::nullopt},
        {rec / "sessions" / "missing.kvex", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ensure_inside_recordings_dir(rec, c.path), c.answer) << c.path;
    // If the recordings folder cannot be resolved there is nothing to compare with, and the answer
    // is a refusal.
    EXPECT_EQ(ensure_inside_recordings_dir(dir / "no-such-folder", dir / "outside.kvex"), std::nullopt);
}

TEST(SessionsCatalogue, PackagingIsExclusivePerId) {
    auto first = mark_session_packaging("ses-pack");
    ASSERT_TRUE(first);
    EXPECT_TRUE(is_session_packaging("ses-pack"));
    auto second = mark_session_packaging("ses-pack");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kAlreadyPackaging);
    // Comparing with the constant alone would pass after any rewording; the byte length catches
    // one that changes the size.
    EXPECT_EQ(second.error().size(), 51u);
    // The guard is a temporary that dies at the end of this statement and takes its mark with it.
    EXPECT_TRUE(mark_session_packaging("ses-other"));  // dropped at once
    EXPECT_FALSE(is_session_packaging("ses-other"));
    {
        // Ownership of the mark passes to the new guard. The old one is still alive after the
        // block, so the check there shows that a moved-from guard neither keeps the mark nor
        // matters for its release.
        PackagingGuard moved = std::move(*first);
        EXPECT_TRUE(is_session_packaging("ses-pack"));
    }
    EXPECT_FALSE(is_session_packaging("ses-pack"));
    // A released id can be marked again.
    EXPECT_TRUE(mark_session_packaging("ses-pack"));
}

TEST(SessionListing, ComputesFieldsAndHidesDeadRows) {
    test::TempDir dir;
    const fs::path rec = dir.path();
    const fs::path work = rec / "work";
    // Container gone by hand, two of three buckets left.
    Session lost = row("ses-lost", 50,
                       {touch(work / "ses-lost" / "rec-1.kvexw", 100), (work / "ses-lost" / "rec-2.kvexw").string(),
                        touch(work / "ses-lost" / "rec-3.kvexw", 20)});
    // The path is recorded but no such file is created, which is how a container removed by hand
    // looks to the listing.
    lost.file = session_container_path(rec, "ses-lost").string();
    Session packaged = row("ses-packaged", 40, {(work / "gone.kvexw").string()});
    packaged.file = touch(session_container_path(rec, "ses-packaged"), 77);
    // Newer than ses-lost, but with neither its container nor its bucket on disk. It named files
    // once and has none left, so it is hidden.
    Session dead = row("ses-dead", 60, {(work / "gone.kvexw").string()});
    dead.file = session_container_path(rec, "ses-dead").string();
    Session empty = row("ses-empty", 40);  // never had a file: kept
    Session tie = row("ses-tie", 40);
    ASSERT_TRUE(save_sessions_catalogue(rec, {lost, packaged, dead, empty, tie}));

    Session live = row("ses-live", 70);  // not saved yet
    // Shares its id with the stored ses-empty but has a bucket of 5 bytes, so the size tells which
    // of the two rows was used.
    Session live_saved = row("ses-empty", 40, {touch(work / "ses-empty" / "rec-1.kvexw", 5)});
    bool pruned = false;
    auto guard = mark_session_packaging("ses-packaged");
    ASSERT_TRUE(guard);

    // The callback is handed the recordings folder, and the listing must have called it by the
    // time it returns.
    const auto rows = list_sessions({rec, live, [&](const fs::path& f) { pruned = f == rec; }});
    EXPECT_TRUE(pruned);
    // Newest start first: 70, 50, then three at 40, which keep their catalogue order. ses-dead,
    // with 60, would have come second.
    EXPECT_EQ(ids(rows), (std::vector<std::string>{"ses-live", "ses-lost", "ses-packaged", "ses-empty", "ses-tie"}));
    const std::string json = sessions_to_json(rows);
    EXPECT_NE(json.find(R"({"id":"ses-live","startedTs":70,"endedTs":null,)"), std::string::npos) << json;
    // The path to the lost container is withheld and a flag set instead, so a caller is not sent
    // to a file that is gone.
    EXPECT_EQ(rows[1].file, std::nullopt);
    EXPECT_TRUE(rows[1].container_missing);
    // 100 + 20 from the two buckets still there; the missing one adds nothing and is no error.
    EXPECT_EQ(rows[1].size_bytes, 120u);
    EXPECT_EQ(session_to_json(rows[1]).find("\"file\""), std::string::npos);
    // The size of the container, which is enough to keep the row although its bucket is gone.
    EXPECT_EQ(rows[2].size_bytes, 77u);
    EXPECT_TRUE(rows[2].packaging);
    EXPECT_FALSE(rows[2].container_missing);
    EXPECT_EQ(rows[3].size_bytes, 0u);

    // The live session replaces its stored row in place.
    const auto with_saved = list_sessions({rec, live_saved, {}});
    // The count stays at four: the live session stands in for its stored row and is not listed
    // beside it.
    EXPECT_EQ(ids(with_saved), (std::vector<std::string>{"ses-lost", "ses-packaged", "ses-empty", "ses-tie"}));
    EXPECT_EQ(with_saved[2].size_bytes, 5u);

    // Without a folder the list is empty, even though a live session is passed in.
    EXPECT_TRUE(list_sessions({std::nullopt, live, {}}).empty());
}

TEST(SessionListing, AddsPerObjectTrackingContainers) {
    test::TempDir dir;
    const fs::path rec = dir.path();
    const fs::path work = rec / "work" / "tracked";
    fs::create_directories(work);
    const fs::path bucket = work / "t.kvexw";
    {
        auto w = open_working_file_for_append(bucket);
        ASSERT_TRUE(w) << w.error();
        // Starts out empty; appending the first line is what creates the compressed member, so
        // finish may be called on it afterwards.
        std::optional<gzip::Writer> member;
        ASSERT_TRUE(append_line_to_member(member, R"({"data":{"mmsi":1},"t":1500})"));
        ASSERT_TRUE(w->append(*member->finish()));
    }
    // Each container gets the same header id and name, so an entry that shows anything else must
    // have taken it from the file name or the scene.
    auto package = [&](std::string_view file_name, std::string_view scene, std::int64_t started) {
        PackageSource s;
        s.id = "header-id";
        s.name = "Header name";
        s.started_ts = started;
        s.ended_ts = started + 10;
        s.scene = *json::parse(scene);
        s.files = {bucket.string()};
        const fs::path dest = rec / "sessions" / std::string(file_name);
        fs::create_directories(dest.parent_path());
        ASSERT_TRUE(package_recording(s, std::string("ships"), dest)) << file_name;
    };
    package("Ship-One.KVEX", R"({"kind":"tracked_ships","objectType":"ships","objectLabel":"MV Example"})", 30);
    package("Ship Two.kvex", R"({"kind":"tracked_ships","objectType":"ships"})", 30);
    package("mismatch.kvex", R"({"kind":"tracked_ships","objectType":"aircraft"})", 30);
    package("ordinary.kvex", R"({"recordedDomains":["ships"]})", 30);
    touch(rec / "sessions" / "broken.kvex", 10);
    ASSERT_TRUE(save_sessions_catalogue(rec, {row("ses-old", 10), row("ses-tie", 30), row("ses-new", 50)}));

    const auto rows = list_sessions({rec, std::nullopt, {}});
    // Ship-One takes its id from the file name, and the upper-case extension does not keep it out.
    // At the shared start of 30 the catalogue row comes first. The others are left out: a space is
    // not allowed in an id, the kind and object type disagree, the scene has no tracking kind, or
    // the file cannot be read.
    ASSERT_EQ(ids(rows), (std::vector<std::string>{"ses-new", "ses-tie", "Ship-One", "ses-old"}));
    const Session& t = rows[2];
    EXPECT_EQ(t.tracked_kind, "tracked_ships");
    // The label in the scene wins over the name in the header.
    EXPECT_EQ(t.name, "MV Example");
    // The scene is used to recognise and name the entry but is not handed on with it.
    EXPECT_TRUE(t.scene.is_null());
    EXPECT_EQ(t.ended_ts, 40);
    EXPECT_EQ(t.events, 1u);
    // The path keeps the file's own spelling; rebuilding it from the id would give a lower-case
    // extension and miss the file on a case-sensitive system.
    EXPECT_EQ(t.file, (rec / "sessions" / "Ship-One.KVEX").string());
    EXPECT_EQ(t.size_bytes, fs::file_size(rec / "sessions" / "Ship-One.KVEX"));
}

}  // namespace
}  // namespace vx::recording
