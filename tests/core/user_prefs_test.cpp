/*
 * Checks the user preferences from text to disk: decoding in accepted and rejected forms, the
 * exact encoded bytes, then loading and saving real files in a temporary folder. Loading answers
 * with defaults for whatever it cannot use and changes nothing on disk. Saving is the step that
 * moves an unusable file aside, so a damaged file survives both a load and the save that follows
 * it. The test of that copy passes a fake clock, because the copy's name carries the time.
 */
#include "core/user_prefs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "core_test_support.hpp"

namespace vx::core {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// std::nullopt means no recording folder is given, which is not the same as an empty one: the case
// with an empty recordingDir expects an empty string, not std::nullopt.
UserPrefs prefs(std::optional<std::string> dir, std::uint64_t days,
                std::map<std::string, std::string> keys = {}) {
    return UserPrefs{std::move(dir), days, std::move(keys)};
}

TEST(UserPrefsDecode, AcceptedForms) {
    const struct {
        const char* text;
        UserPrefs want;
    } cases[] = {
        {"{}", {}},
        {R"({"transitDataTtlDays":7})", prefs(std::nullopt, 7)},
        {" \n{\"recordingDir\": null}\n\t ", {}},
        {R"({"transitAgencyKeys":{"b":"2"},"other":[1,{"x":1}],"recordingDir":"/r","transitDataTtlDays":30})",
         prefs("/r", 30, {{"b", "2"}})},
        {R"({"recordingDir":""})", prefs("", 0)},
        // A repeated agency id is no error: the later key wins.
        {R"({"transitAgencyKeys":{"a":"1","a":"2"}})", prefs(std::nullopt, 0, {{"a", "2"}})},
        // Only the three keys of the record itself must be unique.
        {R"({"other":1,"other":2,"transitDataTtlDays":1})", prefs(std::nullopt, 1)},
        {R"({"transitAgencyKeys":{"recordingDir":"a","recordingDir":"b"}})",
         prefs(std::nullopt, 0, {{"recordingDir", "b"}})},
        // Array form in field order; values left out take their defaults.
        {R"(["/r", 3, {"a":"k"}])", prefs("/r", 3, {{"a", "k"}})},
        {R"([null, 2])", prefs(std::nullopt, 2)},
        {"[]", {}},
    };
    // The assertion comes before the comparison because a failed result holds no record to read;
    // the cases have no names, so the JSON text itself labels a failure.
    for (const auto& c : cases) {
        auto r = decode_user_prefs(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
        EXPECT_EQ(*r, c.want) << c.text;
    }
}

// One bad member fails the whole decode, with no partly filled record. A null is accepted for
// recordingDir but not for the other two members, and 7.0 is refused although its value is whole.
// 18446744073709551616 is 2 to the power 64, one more than the unsigned 64-bit field can hold. The
// array form may be shorter than three values but not longer.
TEST(UserPrefsDecode, RejectsTheWholeFile) {
    const char* cases[] = {
        R"({"transitDataTtlDays":-1})",
        R"({"transitDataTtlDays":1.5})",
        R"({"transitDataTtlDays":7.0})",
        R"({"transitDataTtlDays":"7"})",
        R"({"transitDataTtlDays":null})",
        R"({"transitDataTtlDays":18446744073709551616})",
        R"({"transitAgencyKeys":{"a":1}})",
        R"({"transitAgencyKeys":["a"]})",
        R"({"transitAgencyKeys":null})",
        R"({"recordingDir":5})",
        R"({"recordingDir":"/a","recordingDir":"/b"})",
        R"({"transitDataTtlDays":1,"transitDataTtlDays":1})",
        R"({"transitDataTtlDays":1} x)",
        R"({"transitDataTtlDays":1}})",
        "\xEF\xBB\xBF{}",
        R"({"transitDataTtlDays":1,})",
        "",
        "not json",
        "7",
        "null",
        R"(["/r", 3, {}, 4])",
        R"(["/r", -3])",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(decode_user_prefs(text).ok()) << text;
    }
}

TEST(UserPrefsEncode, ExactBytes) {
    // Without a recording folder its member is left out rather than written as null, an empty map
    // stays on one line, and no line end follows the last brace.
    EXPECT_EQ(encode_user_prefs({}), "{\n  \"transitDataTtlDays\": 0,\n  \"transitAgencyKeys\": {}\n}");
    // The agencies are given out of order and come out sorted, since std::map iterates by key. The
    // control byte 1 becomes an escape, while the two UTF-8 bytes of the accented letter pass
    // through unchanged.
    EXPECT_EQ(encode_user_prefs(prefs("D:\\rec \"x\"\n\x01 \xC3\xA9", 14, {{"sf_bay_area", "k2"}, {"mta_nyc", "k1"}})),
              "{\n"
              "  \"recordingDir\": \"D:\\\\rec \\\"x\\\"\\n\\u0001 \xC3\xA9\",\n"
              "  \"transitDataTtlDays\": 14,\n"
              "  \"transitAgencyKeys\": {\n"
              "    \"mta_nyc\": \"k1\",\n"
              "    \"sf_bay_area\": \"k2\"\n"
              "  }\n"
              "}");
}

TEST(UserPrefsFile, MissingOrUnusableFileGivesDefaultsAndIsLeftAlone) {
    TempDir tmp;
    test::LogCapture logs;
    EXPECT_EQ(load_user_prefs(tmp.path() / "absent"), UserPrefs{});
    EXPECT_FALSE(fs::exists(tmp.path() / "absent"));
    // recordingDir is valid here on its own, so a load that kept the good members would return
    // /keep and fail the comparison with the defaults.
    const std::string damaged = R"({"recordingDir":"/keep","transitDataTtlDays":-1})";
    test::write_text(tmp.path() / "user-prefs.json", damaged);
    EXPECT_EQ(load_user_prefs(tmp.path()), UserPrefs{});
    EXPECT_EQ(test::read_text(tmp.path() / "user-prefs.json"), damaged);
    fs::create_directory(tmp.path() / "dir");
    fs::create_directory(tmp.path() / "dir" / "user-prefs.json");
    EXPECT_EQ(load_user_prefs(tmp.path() / "dir"), UserPrefs{});
    // Loading stays silent in all of the cases above, even for the damaged file.
    EXPECT_TRUE(logs.lines().empty());
}

TEST(UserPrefsFile, SaveCreatesThePrivateDataRootAndRoundTrips) {
    TempDir tmp;
    // None of these three folders exists yet, so the save has to create the whole chain.
    const fs::path root = tmp.path() / "a" / "b" / "com.vantorix.app";
    const UserPrefs p = prefs("/media/rec", 3, {{"hsl_helsinki", "x"}});
    ASSERT_TRUE(save_user_prefs(root, p).ok());
    EXPECT_EQ(load_user_prefs(root), p);
    EXPECT_EQ(test::read_text(root / "user-prefs.json"), encode_user_prefs(p));
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    // The mask keeps only the permission bits; 0700 gives access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Appending an empty name leaves a trailing slash, so the last component of this path is
    // empty. The folder before the slash must still get the private mode, which is why the stat
    // below names it without the slash.
    const fs::path slashed = tmp.path() / "c" / "root" / "";
    ASSERT_TRUE(save_user_prefs(slashed, p).ok());
    ASSERT_EQ(::stat((tmp.path() / "c" / "root").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Read-modify-write of one field keeps the others; unknown members are not written back.
    test::write_text(root / "user-prefs.json",
                     R"({"extra":true,"recordingDir":"/r","transitAgencyKeys":{"a":"k"}})");
    UserPrefs q = load_user_prefs(root);
    q.transit_data_ttl_days = 9;
    ASSERT_TRUE(save_user_prefs(root, q).ok());
    EXPECT_EQ(test::read_text(root / "user-prefs.json"),
              "{\n  \"recordingDir\": \"/r\",\n  \"transitDataTtlDays\": 9,\n  \"transitAgencyKeys\": {\n"
              "    \"a\": \"k\"\n  }\n}");
    // Neither a temporary file nor a set-aside copy may remain; the file with the unknown member
    // counted as readable.
    EXPECT_EQ(test::file_names(root), std::vector<std::string>{"user-prefs.json"});
}

TEST(UserPrefsFile, SaveFailureIsTheSystemsDescription) {
    TempDir tmp;
    test::write_text(tmp.path() / "plain-file", "x");
    // The root is a plain file, so nothing can be created below it and the system answers with
    // ENOTDIR.
    auto r = save_user_prefs(tmp.path() / "plain-file", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::strerror(ENOTDIR));
    EXPECT_EQ(test::read_text(tmp.path() / "plain-file"), "x");

    fs::create_directory(tmp.path() / "user-prefs.json");  // a folder where the file belongs
    r = save_user_prefs(tmp.path(), {});
    ASSERT_FALSE(r.ok());
    // Unlike a damaged file, a folder is not moved aside: the save fails and the folder stays.
    EXPECT_EQ(r.error(), std::strerror(EISDIR));
    EXPECT_TRUE(fs::is_directory(tmp.path() / "user-prefs.json"));
}

TEST(UserPrefsFile, UnusableFileIsSetAsideOnceBeforeTheNextSave) {
    TempDir tmp;
    test::LogCapture logs;
    // Milliseconds; the copy's name below uses whole seconds, so 1700000123456 becomes 1700000123.
    FakeClock clock(1'700'000'123'456);
    const fs::path file = tmp.path() / "user-prefs.json";
    // The JSON after the byte order mark is fine, but the mark alone makes the file unreadable to
    // the decoder.
    const std::string damaged = "\xEF\xBB\xBF{\"recordingDir\":\"/mine\",\"transitDataTtlDays\":5}";
    test::write_text(file, damaged);
    UserPrefs p = load_user_prefs(tmp.path());
    EXPECT_EQ(p, UserPrefs{});
    p.transit_data_ttl_days = 2;
    ASSERT_TRUE(save_user_prefs(tmp.path(), p, clock).ok());

    const fs::path aside = tmp.path() / "user-prefs.json.unreadable-1700000123";
    EXPECT_EQ(test::read_text(aside), damaged);
    EXPECT_EQ(test::read_text(file), encode_user_prefs(p));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"[prefs] set aside the unreadable " + file.string() +
                                                     " as " + aside.string()});

    // The next save finds a good file: nothing more is set aside or logged.
    ASSERT_TRUE(save_user_prefs(tmp.path(), p, clock).ok());
    EXPECT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(test::file_names(tmp.path()),
              (std::vector<std::string>{"user-prefs.json", "user-prefs.json.unreadable-1700000123"}));

    // A second damaged file within the same second does not replace the first copy.
    test::write_text(file, "{");
    ASSERT_TRUE(save_user_prefs(tmp.path(), p, clock).ok());
    EXPECT_EQ(test::read_text(aside), damaged);
    // The clock has not moved, so the first name is already taken and the second copy gets the
    // suffix -2.
    EXPECT_EQ(test::read_text(tmp.path() / "user-prefs.json.unreadable-1700000123-2"), "{");
}

}  // namespace
}  // namespace vx::core
