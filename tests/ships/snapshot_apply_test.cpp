/*
 * Checks the steps that bring a published ship snapshot into the ship table, from the manifest to
 * the log line. A manifest is parsed strictly and then compared with the generation held, which
 * gives a plan: nothing to do, a chain of deltas or the full file. Failed downloads become either
 * a delay before the next try or a final error, and a downloaded artifact must match its hash
 * before it is decrypted. Most of these steps are tested as plain functions over tables of cases.
 * Applying rows is different, as it works on the ship table and static cache shared by the whole
 * process, so its fixture removes its own vessels before and after.
 */
#include "ships/snapshot_apply.hpp"

#include <gtest/gtest.h>

#include "fakeworld/gzip.hpp"
#include "fakeworld/snapshot_tree.hpp"
#include "support/log_capture.hpp"

namespace vx::ships {
namespace {

// An empty name is replaced by one built from the generations, for example d-100-300. The hash and
// the size stay blank because the plan depends on the generations and the name.
Artifact delta(std::int64_t from, std::int64_t to, std::string name = "") {
    return Artifact{name.empty() ? fmt::format("d-{}-{}", from, to) : name, from, to, "", 0};
}

// Turns the plan variant into a short text so that one table can state every outcome. A chain
// lists its steps in the order they are to be applied, such as "chain 7>8 8>10".
std::string plan_text(const SnapshotPlan& p) {
    if (std::holds_alternative<PlanUpToDate>(p)) return "up-to-date";
    if (std::holds_alternative<PlanManifestBehind>(p)) return "behind";
    if (std::holds_alternative<PlanNeedFull>(p)) return "full";
    std::string s = "chain";
    for (const auto& d : std::get<PlanChain>(p).deltas) s += fmt::format(" {}>{}", d.from, d.to);
    return s;
}

// The order of the rules shows in the cases: a manifest with generation 0 is up to date even when
// forced, and after that a forced update or nothing held asks for the full file. Otherwise the
// deltas must lead from the held generation exactly to the published one.
TEST(SnapshotPlan, Table) {
    struct Case {
        const char* what;
        std::int64_t generated, held;
        bool force;
        std::vector<Artifact> deltas;
        std::string want;
    };
    // With 7 held and 10 published, 7>8 and 8>10 land on 10 and form a chain. If the second is
    // 9>10 there is no step from 8, and 8>11 goes past the target, so both fall back to the full
    // file. A delta whose name is not plain cannot be used either.
    const std::vector<Case> cases = {
        {"nothing published", 0, 300, true, {}, "up-to-date"},
        {"nothing held", 300, 0, false, {delta(100, 300)}, "full"},
        {"forced", 300, 100, true, {delta(100, 300)}, "full"},
        {"same generation", 300, 300, false, {}, "up-to-date"},
        {"manifest behind", 300, 400, false, {}, "behind"},
        {"listed out of order", 300, 100, false, {delta(200, 300), delta(100, 200)}, "chain 100>200 200>300"},
        {"7 to 8 to 10", 10, 7, false, {delta(7, 8), delta(8, 10)}, "chain 7>8 8>10"},
        {"missing link", 10, 7, false, {delta(7, 8), delta(9, 10)}, "full"},
        {"overshoot", 10, 7, false, {delta(7, 8), delta(8, 11)}, "full"},
        {"only overshoot", 200, 100, false, {delta(100, 250)}, "full"},
        {"no delta from held", 200, 100, false, {delta(150, 200)}, "full"},
        {"dot name", 200, 100, false, {delta(100, 200, ".hidden")}, "full"},
        {"slash name", 200, 100, false, {delta(100, 200, "a/b")}, "full"},
        {"duplicate from: the later wins", 200, 100, false, {delta(100, 150), delta(100, 200)}, "chain 100>200"},
        {"duplicate from: the later overshoots", 200, 100, false, {delta(100, 200), delta(100, 250)}, "full"},
        {"from equals to", 200, 100, false, {delta(100, 100), delta(100, 200, "x")}, "chain 100>200"},
        {"from 0", 200, 100, false, {delta(0, 200)}, "full"},
    };
    for (const auto& c : cases) {
        // The full entry is left unset, so a plan of "full" does not depend on the manifest
        // describing that file.
        Manifest m;
        m.v = 1;
        m.generated = c.generated;
        m.deltas = c.deltas;
        EXPECT_EQ(plan_text(plan_snapshot_update(m, c.held, c.force)), c.want) << c.what;
    }
}

TEST(SnapshotPlan, PlainArtifactNames) {
    // Rejected are an empty name, a leading dot, both slashes, a colon, a percent sign, a question
    // mark and a hash sign. The percent sign matters because %2e%2e is the URL escape of two dots.
    for (std::string_view bad : {"", ".", ".full", "a/b", "a\\b", "c:d", "%2e%2e", "x?y", "x#y", "../etc"})
        EXPECT_FALSE(is_plain_artifact_name(bad)) << bad;
    // Spaces, dots after the first character and non-ASCII letters are allowed.
    for (std::string_view good : {"full-1.kvss", "delta 7-8", "a.b.c", "ünïcode"})
        EXPECT_TRUE(is_plain_artifact_name(good)) << good;
}

// Unknown keys are passed over at the top level and inside an artifact, and absent fields keep
// their defaults. A known key must have the right type and may appear once.
TEST(SnapshotManifest, StrictReading) {
    auto m = parse_manifest(
        R"({"v":1,"generated":10,"extra":{"a":1},"full":{"name":"f","to":10,"sha256":"AB","bytes":5,"x":null},)"
        R"("deltas":[{"name":"d","from":7,"to":8}]})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->v, 1u);
    EXPECT_EQ(m->generated, 10);
    // The full entry gives no "from", which therefore reads as 0.
    EXPECT_EQ(m->full, (Artifact{"f", 0, 10, "AB", 5}));
    ASSERT_EQ(m->deltas.size(), 1u);
    EXPECT_EQ(m->deltas[0], (Artifact{"d", 7, 8, "", 0}));
    // An empty object is a valid manifest of generation 0, and the plan for it is to do nothing
    // rather than to fail.
    auto empty = parse_manifest("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->v, 0u);
    EXPECT_EQ(plan_text(plan_snapshot_update(*empty, 5, false)), "up-to-date");
    // In turn: a repeated key at the top and in an artifact, a negative version, a number given as
    // a string, an array for an object and the reverse, a fraction, a negative size, a root that
    // is not an object and text that is not JSON.
    for (std::string_view bad : {R"({"v":1,"v":1})", R"({"full":{"name":"a","name":"b"}})", R"({"v":-1})",
                                 R"({"generated":"1"})", R"({"full":[]})", R"({"deltas":{}})",
                                 R"({"deltas":[{"to":1.5}]})", R"({"full":{"bytes":-1}})", R"([])", "not json"}) {
        EXPECT_FALSE(parse_manifest(bad)) << bad;
    }
}

TEST(SnapshotRetryAfter, Table) {
    // Seconds from 1 up are taken as given and capped at 3600, with outer spaces and one plus sign
    // allowed. Everything else gives 600: an absent header, zero, a negative number, a date or
    // trailing letters. The last value overflows 64 bits, so it counts as unreadable and gives
    // 600, not the cap.
    const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases = {
        {"120", 120},       {" +120 ", 120}, {"0", 600},     {"-5", 600},  {"7200", 3600}, {"3600", 3600},
        {"1", 1},           {std::nullopt, 600}, {"", 600},  {"  ", 600},  {"+", 600},     {"-", 600},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 600},  {"12a", 600}, {"+-5", 600}, {"99999999999999999999", 600},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(parse_retry_after(value), want) << value.value_or("(none)");
}

TEST(SnapshotHttpError, Table) {
    const std::string u = "https://gw/static/ships/manifest.json";
    struct Case {
        std::uint16_t status;
        std::optional<std::string> retry_after;
        bool retry;
        std::uint64_t delay;
        std::string text;
    };
    // 403 and 404 wait 300 s whatever the header says, and their text adds a hint. 429 and 503
    // follow Retry-After under the rules above, so 5000 becomes 3600 and a missing header 600.
    // Other 5xx codes wait 300 s and ignore the header, as 502 with "10" shows. 400 and 401 are
    // final.
    const std::vector<Case> cases = {
        {404, std::nullopt, true, 300, "HTTP 404 for " + u + " (no static tree published yet?)"},
        {403, "10", true, 300, "HTTP 403 for " + u + " (no static tree published yet?)"},
        {429, std::nullopt, true, 600, "HTTP 429 for " + u},
        {503, "5000", true, 3600, "HTTP 503 for " + u},
        {503, "120", true, 120, "HTTP 503 for " + u},
        {502, "10", true, 300, "HTTP 502 for " + u},
        {500, std::nullopt, true, 300, "HTTP 500 for " + u},
        {401, std::nullopt, false, 0, "HTTP 401 for " + u},
        {400, std::nullopt, false, 0, "HTTP 400 for " + u},
    };
    for (const auto& c : cases) {
        auto e = snapshot_http_error(c.status, u, c.retry_after);
        if (c.retry) {
            // The assertion has to come first, because std::get throws when the variant holds the
            // other type.
            ASSERT_TRUE(std::holds_alternative<FetchRetryAfter>(e)) << c.status;
            EXPECT_EQ(std::get<FetchRetryAfter>(e).delay_s, c.delay) << c.status;
            EXPECT_EQ(std::get<FetchRetryAfter>(e).message, c.text);
        } else {
            ASSERT_TRUE(std::holds_alternative<FetchFailed>(e)) << c.status;
            EXPECT_EQ(std::get<FetchFailed>(e).message, c.text);
        }
    }
}

TEST(SnapshotRequest, Headers) {
    auto r = snapshot_request("https://gw/static/ships/manifest.json", std::string("\"m1\""));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->headers.size(), 2u);
    EXPECT_EQ(r->headers[0].name, "User-Agent");
    EXPECT_EQ(r->headers[0].value, "Vantorix/1.1.0");
    EXPECT_EQ(r->headers[1].name, "If-None-Match");
    // The stored tag is sent back unchanged, including its quotes, which are part of an HTTP
    // entity tag.
    EXPECT_EQ(r->headers[1].value, "\"m1\"");
    EXPECT_EQ(snapshot_request("https://gw/x", std::nullopt)->headers.size(), 1u);
    auto bad = snapshot_request("no url", std::nullopt);
    ASSERT_FALSE(bad);
    // Searching backwards from position 0 tests for a prefix, so the reason after the colon can
    // vary.
    EXPECT_EQ(bad.error().rfind("building no url: ", 0), 0u);
}

TEST(SnapshotArtifact, Sha256IsCheckedBeforeDecryption) {
    const std::string key(32, 'k');
    const std::string container = fakeworld::make_snapshot_container(R"({"generated":5})", key);
    // The digest does not cover the whole container: the last check of this test gets the digest
    // of empty input from its first 49 bytes.
    const std::string sha = snapshot_body_sha256(container);
    const std::int64_t now = 1'700'000'000'000;
    auto ok = import_snapshot_artifact("f", sha, container, key, now);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->generated, 5);
    std::string upper = sha;
    // The hex digits may be in either case. toupper needs the cast, as a negative char would be
    // undefined behaviour.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(import_snapshot_artifact("f", upper, container, key, now));
    const std::string refusal =
        "f: sha256 does not match the manifest - REFUSING to import it (a stale or half-published file, not a decryption "
        "problem)";
    // The key is right in all four cases, so the hash alone causes the refusal. A trailing space
    // or a missing first digit is not tolerated, and an absent hash does not skip the check.
    for (const std::string& expected : {std::string(), sha + " ", sha.substr(1), std::string(64, '0')}) {
        auto r = import_snapshot_artifact("f", expected, container, key, now);
        ASSERT_FALSE(r) << expected;
        EXPECT_EQ(r.error(), refusal);
    }
    // A matching hash with the wrong key is a decryption failure, told apart from a stale file.
    auto wrong_key = import_snapshot_artifact("f", sha, container, std::string(32, 'x'), now);
    ASSERT_FALSE(wrong_key);
    EXPECT_EQ(wrong_key.error().rfind("snapshot: authentication failed", 0), 0u);
    // A 49-byte file hashes as the empty input.
    EXPECT_EQ(snapshot_body_sha256(container.substr(0, 49)),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The ship table and the static cache are registered once per process and the first registration
// stays, so the test works on whatever another test or an earlier repetition registered: it takes
// its own vessels out of both before and after, and counts only those.
class SnapshotApply : public ::testing::Test {
protected:
    // kBad lies outside the 5,000 MMSIs that start at kFirst, which end at 211005000. own_rows
    // therefore does not count it, and the cleanup has to erase it separately.
    static constexpr std::int64_t kFirst = 211000001, kRows = 5000, kBad = 211999999;
    void SetUp() override {
        register_ship_tables(std::make_shared<ShipTable>(), std::make_shared<ShipStaticCache>());
        // Read back rather than kept from the line above, because an earlier registration may have
        // won and the new objects would then not be the ones in use.
        table_ = ship_table_handle();
        statics_ = static_cache_handle();
        forget_own_vessels();
    }
    void TearDown() override { forget_own_vessels(); }
    void forget_own_vessels() {
        std::unique_lock table_lock(table_->mutex);
        std::unique_lock statics_lock(statics_->mutex);
        for (std::int64_t m = kFirst; m < kFirst + kRows; ++m) {
            table_->map.erase(m);
            statics_->map.erase(m);
        }
        table_->map.erase(kBad);
    }
    // Takes no lock itself, so the caller must hold the table's mutex, as the test below does.
    std::size_t own_rows() {
        std::size_t n = 0;
        for (std::int64_t m = kFirst; m < kFirst + kRows; ++m) n += table_->map.contains(m) ? 1 : 0;
        return n;
    }
    ShipTablePtr table_;
    ShipStaticCachePtr statics_;
};

TEST_F(SnapshotApply, RowsTakeMissingTypeAndLengthFromTheStaticCache) {
    const std::int64_t now = system_clock().unix_ms();
    {
        // The inner scope releases the cache before apply_snapshot_rows runs, since that call
        // takes the missing fields from it.
        std::unique_lock lock(statics_->mutex);
        ShipStatic known;
        known.type = 80;
        known.length_m = 250;
        statics_->map[kFirst] = known;
        statics_->map[kFirst + 1] = known;
    }
    std::vector<Ship> rows;
    for (std::int64_t i = 0; i < kRows; ++i) {
        Ship s;
        s.mmsi = kFirst + i;
        // Latitudes run from 10 to 14.999, so all 5,000 rows are valid and a wrong count cannot
        // come from a position.
        s.lat = 10 + i * 1e-3;
        s.lon = 20;
        s.last_seen = now;
        s.source = "snapshot";
        rows.push_back(s);
    }
    rows[1].type = 30;  // a row's own type beats the cache
    Ship bad;
    bad.mmsi = kBad;
    // A latitude over 90 makes the row unusable. Of the 5,001 rows handed over, 5,000 are counted
    // as applied.
    bad.lat = 91;
    rows.push_back(bad);
    EXPECT_EQ(apply_snapshot_rows(*table_, std::move(rows)), 5000u);
    std::shared_lock lock(table_->mutex);
    EXPECT_EQ(own_rows(), 5000u);
    EXPECT_FALSE(table_->map.contains(kBad));
    EXPECT_EQ(table_->map.at(kFirst).type, 80);
    EXPECT_EQ(table_->map.at(kFirst).length_m, 250);
    EXPECT_EQ(table_->map.at(kFirst + 1).type, 30);
    EXPECT_EQ(table_->map.at(kFirst + 1).length_m, 250);
    // No cache entry exists for this vessel, so its type stays unset instead of getting a default.
    EXPECT_FALSE(table_->map.at(kFirst + 2).type);
}

TEST(SnapshotSummary, AgesAndDrops) {
    const std::int64_t now_ms = 1'700'000'000'000, now_s = now_ms / 1000;
    // Ages under 90 s are given in seconds, those under 5400 s in minutes and the rest in hours,
    // rounded to the nearest: 90 s is 1.5 min and reads 2 min, and 5400 s is 1.5 h and reads 2 h.
    // A generation of zero or less has no known age.
    const std::vector<std::pair<std::int64_t, std::string>> ages = {
        {0, "unknown age"}, {-3, "unknown age"}, {now_s + 1, "in the future"}, {now_s - 89, "89 s ago"},
        {now_s - 90, "2 min ago"}, {now_s - 5399, "90 min ago"}, {now_s - 5400, "2 h ago"}, {now_s, "0 s ago"},
    };
    for (const auto& [generated, want] : ages) EXPECT_EQ(snapshot_age_text(generated, now_ms), want) << generated;

    core::AppState state;
    test::LogCapture logs;
    DecodedSnapshot d;
    d.generated = now_s - 30;
    d.rows = 12;
    snapshot_import_summary(state, d, 11, 40, now_ms, false, 0, "full");
    d.unusable = 3;
    // With the flag set, the status takes the count passed in, 777, instead of the 12 rows
    // decoded. The log line still says 12 ships.
    snapshot_import_summary(state, d, 9, 2, now_ms, true, 777, "delta 7→8");
    EXPECT_EQ(state.ships_status.read([](const auto& s) { return s.snapshot_count; }), 777u);
    EXPECT_EQ(state.ships_status.read([](const auto& s) { return s.snapshot_generated; }), now_s - 30);
    d.past_retention = 2;
    d.over_ceiling = 1;
    // The same record is reused, so its 3 unusable rows appear again in the third line. Drop
    // counts of zero are left out of the text, which is why the first line ends at the size.
    snapshot_import_summary(state, d, 9, 2, now_ms, false, 0, "legacy full");
    EXPECT_EQ(state.ships_status.read([](const auto& s) { return s.snapshot_count; }), 12u);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[ships-snap] full · 12 ships · generated 30 s ago · 11 imported · 40 KB");
    EXPECT_EQ(lines[1], "[ships-snap] delta 7→8 · 12 ships · generated 30 s ago · 9 imported · 2 KB · 3 unusable");
    EXPECT_EQ(lines[2],
              "[ships-snap] legacy full · 12 ships · generated 30 s ago · 9 imported · 2 KB · 2 past retention · 3 "
              "unusable · 1 over the 300000 ceiling NOT imported");
}

}  // namespace
}  // namespace vx::ships
