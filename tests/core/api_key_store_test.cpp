/*
 * Checks how the API key store is decoded, encoded, loaded, saved and read for credentials. The
 * record tests work on JSON text alone; the load and save tests put a real api-keys.json into a
 * fresh temporary directory, call the store and then compare its result, the log lines, the file
 * names and the bytes left on disk. Fake clocks fix the time suffix of the copies kept beside the
 * file. The failing-disk test swaps the settings file calls for the whole process, so the swap
 * must be undone before anything else reads or writes settings.
 */
#include "core/api_key_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "base/json.hpp"
#include "core_test_support.hpp"
#include "core/settings_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace vx::core {
namespace {
namespace fs = std::filesystem;
namespace bj = boost::json;
using test::TempDir;

// Sets just the fields that most cases compare; the others keep their defaults, and a test that
// needs them assigns them afterwards.
ApiKeyProfile profile(std::string id, std::string name, std::string ais = "", std::string client_id = "") {
    ApiKeyProfile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.ais_stream_key = std::move(ais);
    p.client_id = std::move(client_id);
    return p;
}

// The text must be well-formed JSON, because bj::parse throws on a syntax error. What comes back
// as an error in the Result is a record of the wrong shape. The type_identity argument names the
// type to decode into.
Result<ApiKeyStore> decode_store(const char* text) {
    return decode_record(bj::parse(text), std::type_identity<ApiKeyStore>{});
}

// The mask keeps the nine permission bits and drops the file type, so the result compares directly
// with 0600. A failed stat is recorded without stopping the test, and the zeroed struct then gives
// mode 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST(ApiKeyRecords, DecodingErrorsReadLikeTheArgumentErrors) {
    // Errors are compared in full, so the wording is part of the contract. A null is refused where
    // a missing key would be accepted: leaving out spaceTrackPass gives the default, but null is a
    // type error. In the array forms a profile needs at least its id and name, so ["a"] fails with
    // length 1, and the store takes at most three elements, so four fail.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"profiles":[{"name":"n"}]})", "missing field `id`"},
        {R"({"profiles":[{"id":"a"}]})", "missing field `name`"},
        {R"({"profiles":[{"id":"a","name":"n","clientId":5}]})", "invalid type: integer `5`, expected a string"},
        {R"({"profiles":[{"id":"a","name":"n","spaceTrackPass":null}]})", "invalid type: null, expected a string"},
        {R"({"profiles":[{"id":"a","name":"n","premiumEnabled":"yes"}]})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"profiles":[{"id":"a","name":"n","premiumEnabled":null}]})", "invalid type: null, expected a boolean"},
        {R"({"profiles":null})", "invalid type: null, expected a sequence"},
        {R"({"profiles":{}})", "invalid type: map, expected a sequence"},
        {R"({"profiles":[7]})", "invalid type: integer `7`, expected struct ApiKeyProfile"},
        {R"({"profiles":[["a"]]})", "invalid length 1, expected struct ApiKeyProfile with 21 elements"},
        {R"({"activeProfileId":1})", "invalid type: integer `1`, expected a string"},
        {R"({"keyFailover":1})", "invalid type: integer `1`, expected a boolean"},
        {R"("x")", "invalid type: string \"x\", expected struct ApiKeyStore"},
        {R"(["a", [], false, 1])", "invalid length 4, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto r = decode_store(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(ApiKeyRecords, AcceptedForms) {
    ApiKeyStore want;
    want.active_profile_id = "b";
    want.profiles = {profile("a", "A"), profile("b", "B", "k")};
    want.profiles[1].premium_enabled = true;
    want.key_failover = true;
    // Array positions follow the field order of the written file. In
    // ["b","B","","","k","","","","",true] the "k" at index 4 is aisStreamKey and the true at
    // index 9 is premiumEnabled; fields after the end keep their defaults. Unknown keys are
    // skipped whatever they hold, null included.
    const char* forms[] = {
        R"({"keyFailover":true,"extra":1,"profiles":[{"id":"a","name":"A"},
            {"name":"B","id":"b","aisStreamKey":"k","premiumEnabled":true,"unknown":null}],"activeProfileId":"b"})",
        // The array form, in field order, for the store and for a profile.
        R"(["b", [["a","A"], {"id":"b","name":"B","aisStreamKey":"k","premiumEnabled":true}], true])",
        R"(["b", [["a","A"], ["b","B","","","k","","","","",true]], true])",
        // A key given twice: the later value wins.
        R"({"activeProfileId":"a","activeProfileId":"b","keyFailover":true,
            "profiles":[{"id":"a","name":"A"},{"id":"b","name":"B","aisStreamKey":"x","aisStreamKey":"k","premiumEnabled":true}]})",
    };
    for (const char* text : forms) {
        auto r = decode_store(text);
        ASSERT_TRUE(r.ok()) << text << ": " << r.error();
        EXPECT_EQ(*r, want) << text;
    }
    // None of the store's own fields is required, unlike the id and name of a profile.
    auto empty = decode_store("{}");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, ApiKeyStore{});
}

TEST(ApiKeyRecords, FileLayoutExactBytes) {
    // An empty list is written as [] on one line, and the text ends at the brace with no newline
    // after it.
    EXPECT_EQ(encode_api_key_store({}), "{\n  \"activeProfileId\": \"\",\n  \"profiles\": [],\n  \"keyFailover\": false\n}");
    ApiKeyStore s;
    s.active_profile_id = "p1";
    ApiKeyProfile p = profile("p1", "Home \"1\"", "ais", "cid");
    p.premium_enabled = true;
    p.netraveldata_pass = "np";
    s.profiles = {p};
    // Empty strings and false values are written too, so each profile shows its full set of keys.
    // The quotes in the name check the escaping.
    EXPECT_EQ(encode_api_key_store(s),
              "{\n"
              "  \"activeProfileId\": \"p1\",\n"
              "  \"profiles\": [\n"
              "    {\n"
              "      \"id\": \"p1\",\n"
              "      \"name\": \"Home \\\"1\\\"\",\n"
              "      \"clientId\": \"cid\",\n"
              "      \"clientSecret\": \"\",\n"
              "      \"aisStreamKey\": \"ais\",\n"
              "      \"radarboxKey\": \"\",\n"
              "      \"flightawareKey\": \"\",\n"
              "      \"rapidApiAdsbxKey\": \"\",\n"
              "      \"premiumProvider\": \"\",\n"
              "      \"premiumEnabled\": true,\n"
              "      \"googleMapsKey\": \"\",\n"
              "      \"spaceTrackUser\": \"\",\n"
              "      \"spaceTrackPass\": \"\",\n"
              "      \"ny511Key\": \"\",\n"
              "      \"trafikverketKey\": \"\",\n"
              "      \"asfinagKey\": \"\",\n"
              "      \"vegvesenUser\": \"\",\n"
              "      \"vegvesenPass\": \"\",\n"
              "      \"uticKey\": \"\",\n"
              "      \"netraveldataUser\": \"\",\n"
              "      \"netraveldataPass\": \"np\"\n"
              "    }\n"
              "  ],\n"
              "  \"keyFailover\": false\n"
              "}");
    // What is written reads back as the same store.
    auto back = decode_store(encode_api_key_store(s).c_str());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
}

// Builds the store expected from converting a flat file: one profile whose id matches the active
// id. Only the fields assigned here are carried over, so a fixture using another credential needs
// its line added.
ApiKeyStore migrated(Credentials c) {
    ApiKeyStore s;
    s.active_profile_id = "default";
    ApiKeyProfile p;
    p.id = "default";
    p.name = "Default";
    p.client_id = c.client_id;
    p.client_secret = c.client_secret;
    p.ais_stream_key = c.ais_stream_key;
    p.radarbox_key = c.radarbox_key;
    p.premium_enabled = c.premium_enabled;
    p.space_track_user = c.space_track_user;
    s.profiles = {p};
    return s;
}

TEST(ApiKeyStoreLoad, FixtureFiles) {
    Credentials four;
    // The values here carry the text SECRET so that the loop below can search the log lines for
    // leaked keys.
    four.client_id = "SECRET-cid";
    four.client_secret = "SECRET-cs";
    four.ais_stream_key = "SECRET-ais";
    four.radarbox_key = "SECRET-rb";
    ApiKeyStore good;
    good.active_profile_id = "b";
    good.profiles = {profile("a", "A", "SECRET-1"), profile("b", "B", "SECRET-2")};

    // A marker compared with file_after, not real file content: it tells the loop to expect the
    // original bytes.
    const std::string kept = "(kept)";
    const struct {
        const char* name;
        std::optional<std::string> content;  // none: no file
        ApiKeyStore want;
        std::vector<std::string> logs;       // "{path}" stands for the file's path
        std::string file_after;              // kept: unchanged
    } cases[] = {
        {"no file", std::nullopt, {},
         {"[creds] no api-keys.json at {path} — running blank (set keys via Settings > API Keys)"}, ""},
        {"flat file with four keys",
         R"({"clientId":"SECRET-cid","clientSecret":"SECRET-cs","aisStreamKey":"SECRET-ais","radarboxKey":"SECRET-rb"})",
         migrated(four), {"[creds] migrating legacy flat api-keys.json -> profile store"},
         encode_api_key_store(migrated(four))},
        {"empty object", "{}", migrated({}), {"[creds] migrating legacy flat api-keys.json -> profile store"},
         encode_api_key_store(migrated({}))},
        {"flat array form", R"(["SECRET-cid", "SECRET-cs", "SECRET-ais", "SECRET-rb"])", migrated(four),
         {"[creds] migrating legacy flat api-keys.json -> profile store"}, encode_api_key_store(migrated(four))},
        {"profiles null", R"({"profiles":null,"clientId":"SECRET-x"})", {},
         {"[creds] loaded store with 0 profile(s), active=''"}, kept},
        {"profile without a name", R"({"activeProfileId":"a","profiles":[{"id":"a","aisStreamKey":"SECRET-a"}]})", {},
         {"[creds] loaded store with 0 profile(s), active=''"}, kept},
        {"byte-order mark", "\xEF\xBB\xBF{\"profiles\":[]}", {},
         {"[creds] parse {path} failed: syntax error at line 1 column 1"}, kept},
        {"cut short", "{\n  \"profiles\": [\n", {}, {"[creds] parse {path} failed: incomplete JSON at line 3 column 1"},
         kept},
        {"null", "null", {}, {}, kept},
        {"a number", "5", {}, {}, kept},
        {"flat record of the wrong type", R"({"clientId":1})", {}, {}, kept},
        {"profile store, a key twice",
         R"({"activeProfileId":"a","profiles":[{"id":"a","name":"A","aisStreamKey":"SECRET-1"},
             {"id":"b","name":"B","aisStreamKey":"SECRET-2"}],"activeProfileId":"b"})",
         good, {"[creds] loaded store with 2 profile(s), active='b'"}, kept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path file = tmp.path() / "api-keys.json";
        if (c.content) test::write_text(file, *c.content);
        test::LogCapture logs;
        EXPECT_EQ(load_api_key_store(tmp.path()), c.want);
        std::vector<std::string> want_logs;
        // The line is taken by value because the placeholder is replaced in it; 6 is the length of
        // "{path}".
        for (std::string l : c.logs) {
            if (auto at = l.find("{path}"); at != std::string::npos) l.replace(at, 6, file.string());
            want_logs.push_back(l);
        }
        EXPECT_EQ(logs.lines(), want_logs);
        for (const auto& l : logs.lines()) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
        // Loading from an empty directory must not create the file.
        if (!c.content) {
            EXPECT_FALSE(fs::exists(file));
        } else if (c.file_after == kept) {
            EXPECT_EQ(test::read_text(file), *c.content);
        } else {
            EXPECT_EQ(test::read_text(file), c.file_after);
            // A converted file holds keys, so it has to end up readable by its owner alone.
            EXPECT_EQ(mode_of(file), 0600u);
        }
    }
}

TEST(ApiKeyStoreLoad, UnreadableFileIsLoggedWithTheSystemsText) {
    TempDir tmp;
    // A directory in the file's place makes the read fail even for root, whom permission bits
    // would not stop.
    fs::create_directory(tmp.path() / "api-keys.json");
    test::LogCapture logs;
    EXPECT_EQ(load_api_key_store(tmp.path()), ApiKeyStore{});
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"[creds] read " + (tmp.path() / "api-keys.json").string() +
                                                     " failed: Is a directory"});
}

TEST(ApiKeyStoreSave, PrivateModesAndTheSetAsideOfAnUnusableFile) {
    TempDir tmp;
    const fs::path root = tmp.path() / "share" / "com.vantorix.app";
    ApiKeyStore s;
    s.profiles = {profile("a", "A", "k")};
    // Neither share nor the folder below it exists yet, so the save has to create the path itself.
    ASSERT_TRUE(save_api_key_store(root, s).ok());
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(root / "api-keys.json"), 0600u);
    EXPECT_EQ(load_api_key_store(root), s);

    // A file that fails to load is kept aside before the next save writes the new store.
    const std::string damaged = R"({"profiles":[{"id":"mine","aisStreamKey":"SECRET-keep"}]})";
    test::write_text(root / "api-keys.json", damaged);
    test::LogCapture logs;
    EXPECT_EQ(load_api_key_store(root), ApiKeyStore{});
    // The clock is in milliseconds and the suffix in whole seconds, cut and not rounded:
    // 1'700'000'000'999 gives 1700000000, where rounding would give 1700000001.
    FakeClock clock(1'700'000'000'999);
    // Two saves at the same time: the first moves the damaged file aside, the second finds a valid
    // store and must move nothing. The name list and the single log line below both depend on
    // that.
    ASSERT_TRUE(save_api_key_store(root, s, clock).ok());
    ASSERT_TRUE(save_api_key_store(root, s, clock).ok());
    const fs::path aside = root / "api-keys.json.unreadable-1700000000";
    EXPECT_EQ(test::read_text(aside), damaged);
    EXPECT_EQ(test::read_text(root / "api-keys.json"), encode_api_key_store(s));
    EXPECT_EQ(test::file_names(root), (std::vector<std::string>{"api-keys.json", "api-keys.json.unreadable-1700000000"}));
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);  // the load's own line, then the set-aside once
    EXPECT_EQ(lines[1], "[creds] set aside the unreadable " + (root / "api-keys.json").string() + " as " +
                            aside.string());

    // A file still in the flat form is readable: it is replaced, not set aside.
    test::write_text(root / "api-keys.json", R"({"clientId":"x"})");
    ASSERT_TRUE(save_api_key_store(root, s, clock).ok());
    // The two names are the store and the copy set aside earlier; a third would mean the flat file
    // had been set aside as well.
    EXPECT_EQ(test::file_names(root).size(), 2u);
}

TEST(ApiKeyStoreSave, FailureIsTheSystemsDescription) {
    TempDir tmp;
    // A regular file where the directory should be makes the save fail. The error is the bare
    // system text, without a path or prefix.
    test::write_text(tmp.path() / "file", "");
    auto r = save_api_key_store(tmp.path() / "file", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Not a directory");
}

TEST(ApiKeyStoreRules, ActiveProfile) {
    // Reduces the chosen credentials to client_id, which differs in each profile below and so
    // shows which one was picked.
    auto creds_of = [](std::string active, std::vector<ApiKeyProfile> profiles) {
        ApiKeyStore s;
        s.active_profile_id = std::move(active);
        s.profiles = std::move(profiles);
        return credentials_of_active_profile(s).client_id;
    };
    const std::vector<ApiKeyProfile> three = {profile("a", "A", "", "ca"), profile("b", "B", "", "cb"),
                                              profile("b", "B2", "", "cb2")};
    EXPECT_EQ(creds_of("b", three), "cb");      // first match in list order
    EXPECT_EQ(creds_of("B", three), "ca");      // case-sensitive: no match, first profile
    EXPECT_EQ(creds_of(" b", three), "ca");     // no trimming
    EXPECT_EQ(creds_of("", three), "ca");
    EXPECT_EQ(creds_of("zz", three), "ca");
    // With no profiles there is no first one to fall back on, so the credentials are blank even
    // though an active id is set.
    EXPECT_EQ(credentials_of_active_profile(ApiKeyStore{"a", {}, true}), Credentials{});

    // The padded values must come through with their spaces, as no trimming happens here.
    ApiKeyProfile full = profile("x", "X", " ais ", " cid ");
    full.client_secret = "cs";
    full.radarbox_key = "rb";
    full.flightaware_key = "fa";
    full.rapid_api_adsbx_key = "adsbx";
    full.premium_provider = "radarbox";
    full.premium_enabled = true;
    full.space_track_user = "u";
    full.space_track_pass = "p";
    full.google_maps_key = "g";
    // The values are given by position, so they must follow the member order of Credentials. The
    // google_maps_key set above is not among them: it does not travel with the credentials.
    const Credentials want{" cid ", "cs", " ais ", "rb", "fa", "adsbx", "radarbox", true, "u", "p"};
    EXPECT_EQ(credentials_of_active_profile(ApiKeyStore{"x", {full}, false}), want);
}

TEST(ApiKeyStoreRules, AisStreamKeyFailover) {
    // Failover starts only when the active key is exactly empty. A key of two spaces is not empty
    // and is returned as it stands. A key found by failover is trimmed: "  kb\t" becomes "kb", and
    // a key that is blank after trimming is passed over. Trimming covers the non-ASCII spaces
    // around "kb" in the fifth case too.
    const struct {
        const char* name;
        ApiKeyStore store;
        std::string want;
    } cases[] = {
        {"active key", {"b", {profile("a", "A", "ka"), profile("b", "B", "kb")}, true}, "kb"},
        {"failover to a padded key", {"a", {profile("a", "A", ""), profile("b", "B", "  kb\t")}, true}, "kb"},
        {"failover off", {"a", {profile("a", "A", ""), profile("b", "B", "kb")}, false}, ""},
        {"blank active key does not fail over", {"a", {profile("a", "A", "  "), profile("b", "B", "kb")}, true}, "  "},
        {"blank keys are skipped", {"c", {profile("a", "A", " \n "), profile("b", "B", "\xC2\xA0kb\xE3\x80\x80"),
                                          profile("c", "C", "")}, true}, "kb"},
        {"nobody has one", {"a", {profile("a", "A", ""), profile("b", "B", " ")}, true}, ""},
        {"no profiles", {"a", {}, true}, ""},
        {"unknown active id takes the first", {"zz", {profile("a", "A", "ka"), profile("b", "B", "kb")}, true}, "ka"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_ais_stream_key(c.store), c.want) << c.name;
}

}  // namespace
}  // namespace vx::core

namespace vx::core {
namespace {

// A disk that fails one kind of call with one error; everything else is the real system.
struct FailingDisk {
    enum Op { open_call, read_call, write_call };
    // Static because the replaced calls are plain functions with no object to read from. Two live
    // instances would therefore share one op and one error.
    static inline Op op = open_call;
    static inline int error = 0;
    static int open(const char* p, int f, mode_t m) {
        // The comma expression sets errno and then returns -1, which is how the real call reports
        // a failure.
        if (op == open_call) return errno = error, -1;
        return ::open(p, f, m);
    }
    static ssize_t read(int fd, void* b, std::size_t n) {
        if (op == read_call) return errno = error, -1;
        return ::read(fd, b, n);
    }
    static ssize_t write(int fd, const void* b, std::size_t n) {
        if (op == write_call) return errno = error, -1;
        return ::write(fd, b, n);
    }
    FailingDisk(Op o, int e) {
        op = o;
        error = e;
        // The op and error are set before the functions are installed, so the first replaced call
        // already sees them. The set that was in place is kept for the destructor.
        before = set_settings_file_calls({&FailingDisk::open, &FailingDisk::read, &FailingDisk::write});
    }
    // Puts the earlier calls back, even when the scope is left early, so a failure cannot leak
    // into a later test.
    ~FailingDisk() { set_settings_file_calls(before); }
    SettingsFileCalls before;
};

TEST(SettingsSave, AFailingDiskLeavesWhatIsOnIt) {
    ApiKeyStore next;
    next.profiles = {profile("n", "N", "SECRET-new")};
    const std::string valid = encode_api_key_store([] {
        ApiKeyStore s;
        s.profiles = {profile("v", "V", "SECRET-valid")};
        return s;
    }());
    // Well-formed JSON whose profile has no name: the file can be read, but it does not decode.
    const std::string corrupt = R"({"profiles":[{"id":"c","aisStreamKey":"SECRET-corrupt"}]})";
    enum Existing { valid_file, corrupt_file, missing_file, folder };
    enum After { unchanged, written };
    struct Case {
        const char* name;
        FailingDisk::Op op;
        int error;
        Existing existing;
        bool ok;
        After after;
    };
    // The existing file is read before anything is written, so a read error must stop the save:
    // the content is unknown and may hold good keys. With no file the failing read is never
    // reached, so "EIO, missing" succeeds. A full disk must leave even the corrupt file under its
    // own name. Error 0 in the last row means no fault is put in.
    const Case cases[] = {
        {"EMFILE, valid", FailingDisk::open_call, EMFILE, valid_file, false, unchanged},
        {"EMFILE, corrupt", FailingDisk::open_call, EMFILE, corrupt_file, false, unchanged},
        {"EMFILE, missing", FailingDisk::open_call, EMFILE, missing_file, false, unchanged},
        {"EIO, valid", FailingDisk::read_call, EIO, valid_file, false, unchanged},
        {"EIO, corrupt", FailingDisk::read_call, EIO, corrupt_file, false, unchanged},
        {"EIO, missing", FailingDisk::read_call, EIO, missing_file, true, written},
        {"ENOSPC, valid", FailingDisk::write_call, ENOSPC, valid_file, false, unchanged},
        {"ENOSPC, corrupt", FailingDisk::write_call, ENOSPC, corrupt_file, false, unchanged},
        {"ENOSPC, missing", FailingDisk::write_call, ENOSPC, missing_file, false, unchanged},
        {"a folder in its place", FailingDisk::read_call, 0, folder, false, unchanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path file = tmp.path() / "api-keys.json";
        if (c.existing == valid_file) test::write_text(file, valid);
        if (c.existing == corrupt_file) test::write_text(file, corrupt);
        if (c.existing == folder) fs::create_directory(file);
        // Taken before the save, so that a set-aside copy or a leftover temporary file shows up as
        // a difference.
        const auto names_before = test::file_names(tmp.path());
        // Declared outside the inner block so that the result outlives the failing disk; the
        // starting value is overwritten there.
        Result<void> r = ok();
        {
            // The block ends the fault before the checks run, so they look at the directory
            // through the real calls.
            std::optional<FailingDisk> disk;
            // The folder case skips this and runs on the real calls, where the directory itself
            // causes the failure.
            if (c.error) disk.emplace(c.op, c.error);
            r = save_api_key_store(tmp.path(), next);
        }
        EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
        // The folder case has no errno to compare with, so only its failure is checked, not its
        // text.
        if (c.error && !c.ok) {
            EXPECT_EQ(r.error(), std::strerror(c.error));
        }
        if (c.after == written) {
            EXPECT_EQ(test::read_text(file), encode_api_key_store(next));
            // The remaining checks expect an untouched directory, which does not hold once a new
            // file has been written.
            continue;
        }
        // Nothing set aside, no temporary file left, the file as it was.
        EXPECT_EQ(test::file_names(tmp.path()), names_before);
        if (c.existing == valid_file) {
            EXPECT_EQ(test::read_text(file), valid);
        } else if (c.existing == corrupt_file) {
            EXPECT_EQ(test::read_text(file), corrupt);
        } else if (c.existing == folder) {
            EXPECT_TRUE(fs::is_directory(file));
        }
    }
    // With the disk healthy again, the valid file is replaced and the corrupt one set aside.
    TempDir tmp;
    test::write_text(tmp.path() / "api-keys.json", corrupt);
    // 5'000 milliseconds is 5 seconds, which gives the suffix 5.
    ASSERT_TRUE(save_api_key_store(tmp.path(), next, FakeClock(5'000)).ok());
    EXPECT_EQ(test::file_names(tmp.path()), (std::vector<std::string>{"api-keys.json", "api-keys.json.unreadable-5"}));
}

TEST(ApiKeyStoreLoad, TheFlatFormIsKeptBesideTheConversion) {
    // Keys are matched by case, so "Profiles" is not a profiles key and the file counts as flat.
    // Conversion finds no flat keys in it and would lose SECRET-typo if the original were not
    // copied first.
    const char* originals[] = {
        R"({"Profiles":[{"id":"a","name":"A","aisStreamKey":"SECRET-typo"}]})",
        "{}",
        "[]",
        R"({"aisStreamKey":"SECRET-flat"})",
    };
    for (const char* original : originals) {
        SCOPED_TRACE(original);
        TempDir tmp;
        test::write_text(tmp.path() / "api-keys.json", original);
        test::LogCapture logs;
        (void)load_api_key_store(tmp.path(), FakeClock(7'000));
        const fs::path kept = tmp.path() / "api-keys.json.before-profiles-7";
        // The copy holds the exact original bytes, and the mode check below gives it the same
        // privacy as the store.
        EXPECT_EQ(test::read_text(kept), original);
        EXPECT_EQ(mode_of(kept), 0600u);
        // Shows that the conversion really replaced the file, so the copy is the one place where
        // the original text remains.
        EXPECT_NE(test::read_text(tmp.path() / "api-keys.json"), original);
        // A second start converts nothing more and keeps the first copy.
        (void)load_api_key_store(tmp.path(), FakeClock(8'000));
        // Two names are the store and the -7 copy. A second conversion at 8'000 would have added a
        // file ending in -8.
        EXPECT_EQ(test::file_names(tmp.path()).size(), 2u);
    }
}

}  // namespace
}  // namespace vx::core
