/*
 * Checks the decoding of ship snapshots at three levels: the sealed container, the JSON payload
 * inside it, and the secret text that yields the key. The container tests gzip and seal JSON with
 * a fixed key, salt and nonce, then compare the decoded fields or the exact error text. The
 * payload tests feed JSON straight to the decoder, so a failure there points at parsing or row
 * rules and not at the encryption. The current time is passed in as kNowMs, which lets the age
 * limits be tested to the second.
 */
#include "ships/snapshot_container.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/domain_signals.hpp"
#include "fakeworld/gzip.hpp"
#include "fakeworld/snapshot_tree.hpp"

namespace vx::ships {
namespace {

using fakeworld::make_snapshot_container;
using fakeworld::seal_snapshot_container;

constexpr std::int64_t kNowMs = 1'700'000'000'000;
// Row times in the payload are in seconds, while the decoder's clock and Ship::last_seen are in
// milliseconds.
constexpr std::int64_t kNowS = kNowMs / 1000;

// Holds the bytes 00 to 1f. The first byte is zero, so the key must travel as a std::string with
// its length; read as a C string it would be empty.
std::string test_key() {
    std::string k(32, '\0');
    for (int i = 0; i < 32; ++i) k[i] = static_cast<char>(i);
    return k;
}

// The lengths matter: 16 bytes of salt and 12 of nonce fix the offsets that the Rejections cases
// flip.
std::string salt() { return std::string(16, '\x11'); }
std::string nonce() { return std::string(12, '\x22'); }

// Compresses first and seals second, so the decoder must authenticate and decrypt before it
// inflates. Tests that need a valid seal around bad gzip data call seal_snapshot_container
// themselves.
std::string sealed_json(std::string_view json) {
    return seal_snapshot_container(fakeworld::gzip(json), test_key(), salt(), nonce());
}

// A row is an array whose columns are mmsi, lat, lon, sog, cog, hdg, nav, last_seen, name, type
// and destination. The three rows cover a full one, one with nulls and two surplus columns, and
// one that stops after lon.
TEST(SnapshotContainer, RoundTripKeepsEveryField) {
    // Doubled braces are literal braces to fmt::format. The single pairs take the generation, then
    // last_seen of the first row and of the second.
    const std::string json = fmt::format(
        R"({{"generated":{},"base":5,"fleet":9,"extra":{{"x":[1,{{"y":2}}]}},"ships":[)"
        R"([244123456,51.9,4.1,12.5,90.0,91,3.7,{},"  BLUE HERON  ",70.9,"ROTTERDAM"],)"
        R"([244123457,52.0,4.2,null,null,null,null,{},null,null,null,"ignored",[1,2]],)"
        R"([244123458,52.1,4.3])"
        "]}}",
        kNowS - 100, kNowS - 100, kNowS);
    auto d = decode_snapshot_container(sealed_json(json), test_key(), kNowMs);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->generated, kNowS - 100);
    EXPECT_EQ(d->base, 5);
    EXPECT_EQ(d->fleet, 9u);
    // Counts the rows in the payload, usable or not: two ships plus one unusable row make three.
    EXPECT_EQ(d->rows, 3u);
    EXPECT_EQ(d->unusable, 1u);  // no last_seen
    ASSERT_EQ(d->ships.size(), 2u);
    const Ship& a = d->ships[0];
    EXPECT_EQ(a.mmsi, 244123456);
    EXPECT_DOUBLE_EQ(a.lat, 51.9);
    EXPECT_DOUBLE_EQ(a.lon, 4.1);
    EXPECT_EQ(a.sog, 12.5);
    EXPECT_EQ(a.cog, 90.0);
    EXPECT_EQ(a.hdg, 91.0);
    // Fractions are cut off, not rounded: 3.7 becomes 3 here, and type 70.9 becomes 70. The name
    // loses its outer spaces.
    EXPECT_EQ(a.nav_status, 3);
    EXPECT_EQ(a.type, 70);
    EXPECT_EQ(a.name, "BLUE HERON");
    EXPECT_EQ(a.destination, "ROTTERDAM");
    EXPECT_EQ(a.last_seen, (kNowS - 100) * 1000);
    EXPECT_EQ(a.source, "snapshot");
    const Ship& b = d->ships[1];
    // Null columns must stay unset instead of turning into zero, because 0 is a valid speed,
    // course and type.
    EXPECT_FALSE(b.sog || b.cog || b.hdg || b.nav_status || b.type || b.name || b.destination);
    EXPECT_EQ(b.last_seen, kNowMs);
}

// Made by an independent implementation (Python's cryptography package) with key 00..1f, salt
// 10..1f and nonce 20..2b: the layout, the key derivation and the tag position agree.
TEST(SnapshotContainer, OpensAContainerMadeElsewhere) {
    std::ifstream in(std::string(VANTORIX_TEST_FIXTURES) + "/ships/snapshot-independent.kvss", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Pins the fixture itself, so a missing or altered file fails here and not as a puzzling
    // decode error. Of the 187 bytes, 49 are header and tag and 138 are ciphertext.
    ASSERT_EQ(bytes.size(), 187u);
    auto d = decode_snapshot_container(bytes, test_key(), kNowMs);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->generated, 1'700'000'000);
    EXPECT_EQ(d->fleet, 2u);
    EXPECT_EQ(d->unusable, 1u);
    ASSERT_EQ(d->ships.size(), 1u);
    EXPECT_EQ(d->ships[0].name, "BLUE HERON");
    EXPECT_EQ(d->ships[0].last_seen, 1'699'999'990'000);
}

// An empty object is a valid payload. A missing generated reads as 0, while a missing base or
// fleet stays unset, so callers can tell "not given" from a real number.
TEST(SnapshotContainer, EmptyPayloadDecodesToGenerationZero) {
    auto d = decode_snapshot_container(sealed_json("{}"), test_key(), kNowMs);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->generated, 0);
    EXPECT_EQ(d->rows + d->unusable + d->past_retention + d->over_ceiling, 0u);
    EXPECT_FALSE(d->base || d->fleet);
}

// The offsets follow from the layout: 4 bytes of magic, a version byte at 4, salt from 5, nonce
// from 21, tag from 33, ciphertext from 49. So 48 bytes are too short to hold the fixed part, and
// 49 bytes pass the length check and fail at the tag, having lost their ciphertext.
TEST(SnapshotContainer, Rejections) {
    const std::string good = sealed_json("{}");
    // Works on a fresh copy and changes one bit, so each such case differs from the good container
    // at a single place.
    auto flipped = [&](std::size_t at) {
        std::string s = good;
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    std::string other_key = test_key();
    other_key[0] = 'x';
    // One text serves both causes, because a failed tag cannot tell altered bytes from a wrong
    // key.
    const std::string auth =
        "snapshot: authentication failed - the file was modified in transit, or SNAPSHOT_SECRET does not match the "
        "gateway's snapshot_secret";
    struct Case {
        const char* what;
        std::string bytes;
        std::string key;
        std::string error;
    };
    // The version and gzip cases are sealed with the right key, so they reach the check they are
    // meant for. The shortened gzip keeps 12 bytes, just past the 10-byte fixed gzip header, which
    // is why it reports an early end and not a bad header.
    const std::vector<Case> cases = {
        {"48 bytes", good.substr(0, 48), test_key(), "snapshot: truncated (48 bytes)"},
        {"empty", "", test_key(), "snapshot: truncated (0 bytes)"},
        {"49 bytes: judged by the later steps", good.substr(0, 49), test_key(), auth},
        {"magic", "KVSX" + good.substr(4), test_key(), "snapshot: not an KVSS container"},
        {"version 0", seal_snapshot_container(fakeworld::gzip("{}"), test_key(), salt(), nonce(), 0), test_key(),
         "snapshot: container version 0 is newer than this build understands"},
        {"version 2", seal_snapshot_container(fakeworld::gzip("{}"), test_key(), salt(), nonce(), 2), test_key(),
         "snapshot: container version 2 is newer than this build understands"},
        {"salt byte", flipped(5), test_key(), auth},
        {"nonce byte", flipped(21), test_key(), auth},
        {"tag byte", flipped(33), test_key(), auth},
        {"ciphertext byte", flipped(good.size() - 1), test_key(), auth},
        {"wrong key", good, other_key, auth},
        {"trailing byte", good + "x", test_key(), auth},
        {"plaintext not gzip", seal_snapshot_container("{}", test_key(), salt(), nonce()), test_key(),
         "snapshot: gunzip failed: invalid gzip header"},
        {"gzip cut short", seal_snapshot_container(fakeworld::gzip("{\"ships\":[]}").substr(0, 12), test_key(), salt(), nonce()),
         test_key(), "snapshot: gunzip failed: unexpected end of file"},
    };
    for (const auto& c : cases) {
        auto d = decode_snapshot_container(c.bytes, c.key, kNowMs);
        ASSERT_FALSE(d) << c.what;
        EXPECT_EQ(d.error(), c.error) << c.what;
    }
}

TEST(SnapshotContainer, InflatedCeilingIsExact) {
    SnapshotLimits limits;
    const std::string json = R"({"generated":7})";
    // The JSON is 15 bytes long, so a ceiling of 15 lets it through and 14 refuses it. The limit
    // is inclusive and counts bytes after inflation, not the size of the container.
    limits.inflated = json.size();
    auto at = decode_snapshot_container(sealed_json(json), test_key(), kNowMs, limits);
    ASSERT_TRUE(at) << at.error();
    EXPECT_EQ(at->generated, 7);
    limits.inflated = json.size() - 1;
    auto over = decode_snapshot_container(sealed_json(json), test_key(), kNowMs, limits);
    ASSERT_FALSE(over);
    // 14 bytes are 0 whole MiB, hence the 0 in the text.
    EXPECT_EQ(over.error(), "snapshot: inflated payload exceeds 0 MB - refusing it");
    // The text names the ceiling in MiB.
    limits.inflated = 2u << 20;
    // One byte over 2 MiB. The content is only spaces, which is not valid JSON, so getting the
    // ceiling error also shows that the size is judged before any parsing.
    auto big = decode_snapshot_container(sealed_json(std::string((2u << 20) + 1, ' ')), test_key(), kNowMs, limits);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "snapshot: inflated payload exceeds 2 MB - refusing it");
}

// A wrong type anywhere in a known field rejects the whole payload, whereas a value of the right
// type that is out of range costs just its row or column. The integer 9223372036854775808 is one
// more than a signed 64-bit number can hold, and 1700000000.0 is refused for last_seen because it
// is written as a fraction.
TEST(SnapshotPayload, StrictTypesFailTheWholePayload) {
    const std::vector<std::string> bad = {
        R"({"generated":1.5})",
        R"({"generated":"7"})",
        R"({"generated":null})",
        R"({"generated":9223372036854775808})",
        R"({"fleet":-1})",
        R"({"fleet":1.0})",
        R"({"base":"3"})",
        R"({"ships":{}})",
        R"({"ships":null})",
        R"({"ships":[{"mmsi":1}]})",
        R"({"ships":[5]})",
        R"({"ships":[["244123456",1,1]]})",
        R"({"ships":[[244123456.5,1,1]]})",
        R"({"ships":[[1,"51.9",1]]})",
        R"({"ships":[[1,1,1,0,0,0,0,1700000000.0]]})",
        R"({"ships":[[1,1,1,0,0,0,0,1,5]]})",
        R"({"ships":[[1,1,1,true]]})",
        R"({"generated":1,"generated":2})",
        R"({"ships":[],"ships":[]})",
        R"([])",
        R"(7)",
        R"({"ships":[]} x)",
        R"({"ships":[)",
        "",
    };
    for (const auto& json : bad) {
        auto d = decode_snapshot_payload(json, kNowMs);
        ASSERT_FALSE(d) << json;
        // rfind with position 0 is a starts-with test. The rest of the text depends on the fault
        // and is not compared here.
        EXPECT_EQ(d.error().rfind("snapshot: bad JSON: ", 0), 0u) << d.error();
    }
    auto row_object = decode_snapshot_payload(R"({"ships":[{"mmsi":1}]})", kNowMs);
    EXPECT_EQ(row_object.error(),
              "snapshot: bad JSON: invalid type: map, expected [mmsi, lat, lon, sog, cog, hdg, nav, last_seen, name, type, dest]");
    // Unknown keys may repeat and hold anything.
    EXPECT_TRUE(decode_snapshot_payload(R"({"x":1,"x":[{"a":1,"a":2}],"ships":[]})", kNowMs));
}

std::string one_row(std::string_view row) { return fmt::format(R"({{"ships":[{}]}})", row); }

// Each row must land in exactly one of three places: accepted, unusable or past retention. The
// limits are inclusive: 60 s in the future and 21600 s (6 h) in the past are accepted, one second
// more is not, and too far ahead counts as past retention too.
TEST(SnapshotPayload, RowRulesTable) {
    struct Case {
        std::string row;
        int accepted, unusable, past;
    };
    const std::string s = std::to_string(kNowS);
    // The last two rows sit on either side of the overflow: 9223372036854775 s times 1000 still
    // fits in 64 bits and is merely out of the window, while one second more would not fit and
    // makes the row unusable. A position almost at 0,0 is unusable as well.
    const std::vector<Case> cases = {
        {"[1,10,10]", 0, 1, 0},                                   // no last_seen
        {"[1,10,10,0,0,0,0," + std::to_string(kNowS + 61) + "]", 0, 0, 1},
        {"[1,10,10,0,0,0,0," + std::to_string(kNowS + 60) + "]", 1, 0, 0},
        {"[1,10,10,0,0,0,0," + std::to_string(kNowS - 21600) + "]", 1, 0, 0},
        {"[1,10,10,0,0,0,0," + std::to_string(kNowS - 21601) + "]", 0, 0, 1},
        {"[0,10,10,0,0,0,0," + s + "]", 0, 1, 0},
        {"[-5,10,10,0,0,0,0," + s + "]", 0, 1, 0},
        {"[1,91,10,0,0,0,0," + s + "]", 0, 1, 0},
        {"[1,10,181,0,0,0,0," + s + "]", 0, 1, 0},
        {"[1,0.00001,0.00002,0,0,0,0," + s + "]", 0, 1, 0},
        {"[1,null,10,0,0,0,0," + s + "]", 0, 1, 0},
        {"[1,10,10,0,0,0,0,0]", 0, 1, 0},
        {"[1,10,10,0,0,0,0,9223372036854775]", 0, 0, 1},
        {"[1,10,10,0,0,0,0,9223372036854776]", 0, 1, 0},  // ms would overflow
    };
    for (const auto& c : cases) {
        auto d = decode_snapshot_payload(one_row(c.row), kNowMs);
        ASSERT_TRUE(d) << c.row << ": " << d.error();
        EXPECT_EQ(d->ships.size(), static_cast<std::size_t>(c.accepted)) << c.row;
        EXPECT_EQ(d->unusable, static_cast<std::uint64_t>(c.unusable)) << c.row;
        EXPECT_EQ(d->past_retention, static_cast<std::uint64_t>(c.past)) << c.row;
    }
}

// A bad optional column is dropped and the ship is kept, unlike a bad position or time, which
// costs the row.
TEST(SnapshotPayload, FieldRangesTable) {
    struct Case {
        std::string sog, cog, hdg, nav, type;
        std::optional<double> want_sog, want_cog, want_hdg;
        std::optional<std::int64_t> want_nav, want_type;
    };
    // The range is checked before the fraction is cut: nav 14.5 and type 255.5 are dropped,
    // although cutting first would give the valid 14 and 255. A course or heading of 360 is
    // dropped while 359.9 stays, and speed must be below 102.2.
    const std::vector<Case> cases = {
        {"102.2", "360", "359.9", "3.7", "255", std::nullopt, std::nullopt, 359.9, 3, 255},
        {"102.19", "0", "-0.0", "14", "255.5", 102.19, 0.0, 0.0, 14, std::nullopt},
        {"-1", "-0.1", "360", "14.5", "-1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"0", "1e400", "null", "15", "0", 0.0, std::nullopt, std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const std::string row =
            fmt::format("[1,10,10,{},{},{},{},{},\" \",{}]", c.sog, c.cog, c.hdg, c.nav, kNowS, c.type);
        auto d = decode_snapshot_payload(one_row(row), kNowMs);
        // A number beyond the double range either fails the payload or is no course.
        if (!d && c.cog == "1e400") continue;
        ASSERT_TRUE(d) << row << ": " << d.error();
        ASSERT_EQ(d->ships.size(), 1u) << row;
        const Ship& ship = d->ships[0];
        EXPECT_EQ(ship.sog, c.want_sog) << row;
        EXPECT_EQ(ship.cog, c.want_cog) << row;
        EXPECT_EQ(ship.hdg, c.want_hdg) << row;
        EXPECT_EQ(ship.nav_status, c.want_nav) << row;
        EXPECT_EQ(ship.type, c.want_type) << row;
        // The name sent is a single space, which trims to nothing and must read as no name.
        EXPECT_FALSE(ship.name) << row;
    }
}

TEST(SnapshotPayload, RetentionFollowsTheWindowWithinItsBounds) {
    // The window is a process-wide atomic that other tests depend on, so it is saved here and
    // restored at the end. The checks are EXPECTs, which carry on after a failure and let the
    // restore run.
    const auto saved = ships_last_seen_window_ms.load();
    const std::string six_h = one_row("[1,10,10,0,0,0,0," + std::to_string(kNowS - 21600) + "]");
    ships_last_seen_window_ms = 3'600'000;  // 1 h: the floor of 6 h still holds
    EXPECT_EQ(decode_snapshot_payload(six_h, kNowMs)->ships.size(), 1u);
    ships_last_seen_window_ms = 200'000'000'000;  // above 1096 days: counts as 1096 days
    // 1096 days are 94'694'400 s. A row of exactly that age is kept and one a second older is not,
    // even though the window set above is about 2314 days.
    const std::string old = one_row("[1,10,10,0,0,0,0," + std::to_string(kNowS - 94'694'400 - 1) + "]");
    EXPECT_EQ(decode_snapshot_payload(old, kNowMs)->past_retention, 1u);
    const std::string edge = one_row("[1,10,10,0,0,0,0," + std::to_string(kNowS - 94'694'400) + "]");
    EXPECT_EQ(decode_snapshot_payload(edge, kNowMs)->ships.size(), 1u);
    ships_last_seen_window_ms = saved;
}

TEST(SnapshotPayload, RowCeilingCountsTheRestUnexamined) {
    SnapshotLimits limits;
    limits.rows = 3;
    const std::string s = std::to_string(kNowS);
    // The first three are examined (one unusable); the fourth is over the ceiling even though it is bad.
    const std::string json = R"({"ships":[[1,10,10,0,0,0,0,)" + s + R"(],[2,10,10],[3,11,11,0,0,0,0,)" + s +
                             R"(],[0,0,0]]})";
    auto d = decode_snapshot_payload(json, kNowMs, limits);
    ASSERT_TRUE(d) << d.error();
    // The row total includes those beyond the ceiling: 2 accepted, 1 unusable and 1 over the
    // ceiling make 4.
    EXPECT_EQ(d->rows, 4u);
    EXPECT_EQ(d->ships.size(), 2u);
    EXPECT_EQ(d->unusable, 1u);
    EXPECT_EQ(d->over_ceiling, 1u);
}

// A secret is hex or base64 text that must give at least 32 bytes. So 62 hex digits fail with 31
// bytes, 63 are no whole number of bytes, and 66 give a usable 33.
TEST(SnapshotSecret, ParsingTable) {
    const std::string hex64 = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";
    struct Case {
        std::string text;
        bool usable;
        std::size_t bytes;
    };
    const std::vector<Case> cases = {
        {hex64, true, 32},
        {"  " + hex64 + "\n", true, 32},
        {hex64.substr(0, 62), false, 0},
        {hex64.substr(0, 63), false, 0},
        {hex64 + "20", true, 33},
        {"", false, 0},
        {"   ", false, 0},
        {"CHANGE_ME", false, 0},
        {hex64.substr(0, 40) + "CHANGE_ME" + hex64.substr(0, 30), false, 0},
        {std::string(kBuiltinSnapshotSecret), false, 0},
        {"AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=", true, 32},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", true, 32},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh", false, 0},  // 31 bytes
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8*", false, 0},
    };
    for (const auto& c : cases) {
        auto k = parse_snapshot_secret(c.text);
        EXPECT_EQ(k.has_value(), c.usable) << c.text;
        if (k && c.usable) {
            EXPECT_EQ(k->size(), c.bytes) << c.text;
        }
    }
    // The hex and base64 spellings must lead to the same key bytes, in upper or lower case hex
    // digits alike.
    EXPECT_EQ(*parse_snapshot_secret(hex64), test_key());
    EXPECT_EQ(*parse_snapshot_secret("AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1="), test_key());
}

// The variable is read anew on each call, so the test can change it between checks. It ends unset,
// which is the state later tests start from.
TEST(SnapshotSecret, SettingDefaultsToThePlaceholderWhichDisablesTheImport) {
    ::unsetenv(kSnapshotSecretEnv);
    EXPECT_EQ(snapshot_secret_setting(), kBuiltinSnapshotSecret);
    EXPECT_FALSE(parse_snapshot_secret(snapshot_secret_setting()));
    ::setenv(kSnapshotSecretEnv, std::string(fakeworld::kStandInSnapshotSecretHex).c_str(), 1);
    EXPECT_EQ(snapshot_secret_setting(), fakeworld::kStandInSnapshotSecretHex);
    EXPECT_TRUE(parse_snapshot_secret(snapshot_secret_setting()));
    ::setenv(kSnapshotSecretEnv, "", 1);
    // An empty variable counts as unset and falls back to the placeholder, so it disables the
    // import in the same way.
    EXPECT_EQ(snapshot_secret_setting(), kBuiltinSnapshotSecret);
    ::unsetenv(kSnapshotSecretEnv);
}

// The key has 36 bytes. A container sealed with all of them must not open with the first 32 alone,
// which would happen if the key were cut to a fixed length.
TEST(SnapshotSecret, LongerKeyMaterialIsUsedWhole) {
    const std::string key = test_key() + "more";
    auto d = decode_snapshot_container(seal_snapshot_container(fakeworld::gzip("{}"), key, salt(), nonce()), key, kNowMs);
    EXPECT_TRUE(d) << d.error();
    EXPECT_FALSE(decode_snapshot_container(seal_snapshot_container(fakeworld::gzip("{}"), key, salt(), nonce()),
                                           test_key(), kNowMs));
}

}  // namespace
}  // namespace vx::ships
