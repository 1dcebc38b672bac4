/*
 * Drives the snapshot importer against a loopback TLS gateway and checks what it requests, stores,
 * logs and plans next. An attempt reads the manifest, then fetches either a chain of deltas or the
 * full file; failures add strikes, and at three strikes it uses the legacy endpoint with a session
 * token. The tests publish files in the gateway's tree, set the importer's state directly, run one
 * attempt or one cycle to its end, and inspect the results. Time comes from a fake clock that
 * moves only when a test or an awaited wait advances it.
 */
#include "ships/snapshot_importer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <mutex>

#include "fakeworld/snapshot_tree.hpp"
#include "net/gateway_client.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/test_pki.hpp"

namespace vx::ships {
namespace {

using namespace std::chrono_literals;
using fakeworld::SnapRow;

constexpr std::int64_t kNowMs = 1'700'000'000'000;
constexpr std::int64_t kNowS = kNowMs / 1000;

// Bytes a0 to bf. The cast is needed because these values are above the range of a signed char.
std::string test_key() {
    std::string k(32, '\0');
    for (int i = 0; i < 32; ++i) k[i] = static_cast<char>(0xa0 + i);
    return k;
}

// Waits that return at once and move the fake clock, so a cycle's 3 s renewal wait costs nothing.
class InstantWaits final : public StreamWaits {
public:
    explicit InstantWaits(FakeClock& clock) : clock_(clock) {}
    asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
        // The clock moves before the coroutine returns, so code after the wait already sees the
        // later time. Ages in log lines therefore include the wait.
        clock_.advance(d);
        std::lock_guard lock(mutex_);
        requested.push_back(d);
        co_return;
    }
    std::vector<std::chrono::milliseconds> requested;

private:
    FakeClock& clock_;
    std::mutex mutex_;
};

// The gateway: the static tree, and the whole snapshot for tokens it accepts.
struct Gateway {
    Gateway()
        : pki(test::make_test_pki("snapshot test root")),
          server([this](const test::RecordedRequest& r, test::Exchange& ex) { handle(r, ex); },
                 test::TlsIdentity{pki.leaf_pem, pki.leaf_key_pem}) {}

    // Static files need no token; only the legacy endpoint checks the bearer token against
    // accepted_token. Anything else gets a 404, so an unexpected path shows up as an error in the
    // test.
    void handle(const test::RecordedRequest& r, test::Exchange& ex) {
        if (tree.serve_static(r, ex)) return;
        if (r.target == "/v1/ships-snapshot") {
            const auto auth = r.header("Authorization");
            std::lock_guard lock(mutex);
            if (!auth || *auth != "Bearer " + accepted_token) {
                ex.respond(401, R"({"error":"Your gateway session has expired."})");
                return;
            }
            tree.serve_legacy(r, ex);
            return;
        }
        ex.respond(404, "{}");
    }

    // The importer appends paths that begin with a slash, so the trailing one is removed here.
    std::string origin() const {
        std::string u = server.url("/");
        u.pop_back();
        return u;
    }
    // Paths asked for, in order.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.target);
        return out;
    }
    std::size_t count(std::string_view target) const {
        std::size_t n = 0;
        // Adds the result of the comparison, which is 1 for a match and 0 otherwise.
        for (const auto& t : targets()) n += t == target;
        return n;
    }

    test::TestPki pki;
    fakeworld::SnapshotTree tree;
    std::mutex mutex;
    std::string accepted_token = "fresh";
    // Declared last on purpose: it is built after the certificates, tree, mutex and token that its
    // handler uses, and destroyed before them.
    test::LoopbackServer server;
};

// Numbers run on from first_mmsi, so fleet(245000000, 2, ...) gives 245000000 and 245000001. Tests
// use separate number ranges to tell from the table which file was imported.
std::vector<SnapRow> fleet(std::int64_t first_mmsi, int n, double lat, std::int64_t seen_s) {
    std::vector<SnapRow> rows;
    for (int i = 0; i < n; ++i) {
        SnapRow r;
        r.mmsi = first_mmsi + i;
        r.lat = lat + i * 0.01;
        r.lon = -30 - i * 0.01;
        r.sog = 10;
        r.last_seen = seen_s;
        r.name = fmt::format("TEST {}", i);
        rows.push_back(r);
    }
    return rows;
}

// Members are destroyed in reverse order, so the importer, declared last, goes before the clock,
// waits, flags and table it works with. Keep that order when adding members.
class SnapshotImport : public ::testing::Test {
protected:
    SnapshotImport() {
        enabled = true;
        deps.gateway_origin = [this] { return gateway.origin(); };
        deps.token = [this]() -> std::optional<std::string> {
            std::lock_guard lock(token_mutex);
            if (tokens.empty()) return std::nullopt;
            std::string t = tokens.front();
            // Hands out the tokens in turn and then repeats the last one. With stale and fresh
            // listed, the first call gets stale and later calls get fresh; an empty list means no
            // session.
            if (tokens.size() > 1) tokens.erase(tokens.begin());
            return t;
        };
        deps.offline = [this] { return offline.load(); };
        deps.ship_tracked = [this] { return tracked.load(); };
        deps.clear_ships = [this] { ++clears; };
        deps.ships_enabled = &enabled;
        deps.clock = &clock;
        deps.waits = &waits;
        // A fixed jitter of 5 s makes the normal cycle length exactly 605 s.
        deps.random = [] { return std::optional<std::uint32_t>(5); };
        // The client trusts just the root made for this gateway, so its TLS checks stay switched
        // on during the tests.
        const std::array<std::string_view, 1> roots{gateway.pki.root_pem};
        auto c = net::build_gateway_client_trusting(30s, roots);
        EXPECT_TRUE(c) << c.error();
        client.emplace(std::move(*c));
        importer.emplace(test_key(), table, state, deps);
    }

    // Publishes a full snapshot of generation g (its rows seen at g).
    Artifact publish_full(std::int64_t g, int ships = 3) {
        // The rows carry a last_seen ten seconds before the fake start time, whatever g is. That
        // keeps them inside the retention even when a test uses a tiny generation such as 10.
        const auto json = fakeworld::snapshot_payload_json(g, fleet(244000000, ships, 40, kNowS - 10), std::nullopt, ships);
        return gateway.tree.put(fmt::format("full-{}.kvss", g), fakeworld::make_snapshot_container(json, test_key(), 1), 0, g);
    }
    // The base inside the payload is given apart from the from in the manifest entry, so a test
    // can make the two disagree.
    Artifact publish_delta(std::int64_t from, std::int64_t to, std::optional<std::int64_t> base, std::int64_t first_mmsi) {
        const auto json = fakeworld::snapshot_payload_json(to, fleet(first_mmsi, 2, 45, kNowS - 10), base);
        return gateway.tree.put(fmt::format("delta-{}-{}.kvss", from, to),
                                fakeworld::make_snapshot_container(json, test_key(), 2), from, to);
    }
    void publish_manifest(std::int64_t g, const Artifact& full, const std::vector<Artifact>& deltas) {
        gateway.tree.set_manifest(fakeworld::manifest_json(g, full, deltas));
    }
    // The importer as it stands after a full import of generation `held` a minute ago.
    void hold(std::int64_t held) {
        // A held generation together with a recent full import is what lets the importer choose
        // deltas; primed stops a cycle from forcing a full file first.
        importer->state.held_generation = held;
        importer->state.last_full_ms = clock.unix_ms() - 60'000;
        importer->state.primed = true;
    }

    // Calls the importer's attempt directly. It does not look at next_attempt_ms, which is
    // honoured by cycle(), so tests can repeat attempts without moving the clock.
    void attempt() { run(importer->attempt(*client)); }
    // Returns how long the importer wants to sleep before the next cycle. Nothing sleeps for that
    // time here, and the clock does not move by it.
    std::chrono::seconds cycle() {
        std::chrono::seconds out{};
        asio::io_context io;
        asio::co_spawn(io, importer->cycle(*client), [&](std::exception_ptr e, std::chrono::seconds s) {
            EXPECT_FALSE(e);
            out = s;
        });
        io.run();
        return out;
    }
    // Uses a fresh io_context, whose run() returns once the coroutine has finished. An exception
    // that escapes the coroutine is reported as a test failure.
    static void run(asio::awaitable<void> a) {
        asio::io_context io;
        asio::co_spawn(io, std::move(a), [](std::exception_ptr e) { EXPECT_FALSE(e); });
        io.run();
    }
    bool holds(std::int64_t mmsi) {
        std::shared_lock lock(table->mutex);
        return table->map.contains(mmsi);
    }
    std::vector<std::string> snap_lines() { return logs.matching("[ships-snap]"); }

    test::LogCapture logs;
    FakeClock clock{kNowMs};
    InstantWaits waits{clock};
    Gateway gateway;
    std::atomic<bool> enabled{true}, offline{false}, tracked{false};
    std::atomic<int> clears{0};
    std::mutex token_mutex;
    std::vector<std::string> tokens{"fresh"};
    ShipTablePtr table = std::make_shared<ShipTable>();
    core::AppStatePtr state = std::make_shared<core::AppState>();
    SnapshotImporterDeps deps;
    std::optional<net::HttpClient> client;
    std::optional<SnapshotImporter> importer;
};

TEST_F(SnapshotImport, ChainSevenToEightToTen) {
    const auto full = publish_full(10);
    const auto d78 = publish_delta(7, 8, 7, 245000000);
    const auto d810 = publish_delta(8, 10, 8, 246000000);
    // The deltas are listed in the wrong order on purpose. The importer has to link them by
    // generation, 7 to 8 and then 8 to 10, and fetch them in that order.
    publish_manifest(10, full, {d810, d78});
    hold(7);
    attempt();
    EXPECT_EQ(importer->state.held_generation, 10);
    EXPECT_EQ(importer->state.strikes, 0u);
    EXPECT_TRUE(importer->state.manifest_etag);
    EXPECT_TRUE(holds(245000000) && holds(246000001));
    EXPECT_FALSE(holds(244000000));  // the full file was not fetched
    const auto t = gateway.targets();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[1], "/static/ships/delta-7-8.kvss");
    EXPECT_EQ(t[2], "/static/ships/delta-8-10.kvss");
    const auto lines = snap_lines();
    // One line for each delta and one for the finished chain. Generations 8 and 10 are seconds
    // after 1970, which is why the age is given in hours.
    ASSERT_EQ(lines.size(), 3u) << logs.all();
    EXPECT_EQ(lines[0].rfind("[ships-snap] delta 7→8 · 2 ships · generated ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" h ago · 2 imported · 0 KB"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[2], "[ships-snap] chain complete: 2 delta(s) · 0 KB total · now at generation 10");
    EXPECT_EQ(state->ships_status.read([](const auto& s) { return s.snapshot_generated; }), 10);
}

// A chain is used only if it leads from the held generation exactly to the manifest's. If a link
// is missing or the last delta goes past the target, no delta is fetched at all and the full file
// is taken instead.
TEST_F(SnapshotImport, PlanCasesAgainstTheTree) {
    // Generations as real times, so that the rows are inside the retention.
    const std::int64_t g7 = kNowS - 300, g8 = kNowS - 200, g9 = kNowS - 150, g10 = kNowS - 100, g11 = kNowS - 50;
    struct Case {
        const char* what;
        std::vector<std::pair<std::int64_t, std::int64_t>> deltas;
        std::vector<std::string> fetched;  // after the manifest
    };
    // In the last case, keeping the first entry for g7 would end the chain at g9, short of g10,
    // and force the full file. Fetching the single delta to g10 shows that the later entry
    // replaced it.
    const std::vector<Case> cases = {
        {"7 to 8 to 10", {{g7, g8}, {g8, g10}},
         {fmt::format("delta-{}-{}.kvss", g7, g8), fmt::format("delta-{}-{}.kvss", g8, g10)}},
        {"missing link", {{g7, g8}, {g9, g10}}, {fmt::format("full-{}.kvss", g10)}},
        {"overshoot", {{g7, g8}, {g8, g11}}, {fmt::format("full-{}.kvss", g10)}},
        {"duplicate from: the later wins", {{g7, g9}, {g7, g10}}, {fmt::format("delta-{}-{}.kvss", g7, g10)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new gateway for each case starts with an empty request list and tree, so the fetched
        // paths can be compared in full.
        Gateway gw;
        deps.gateway_origin = [&gw] { return gw.origin(); };
        const std::array<std::string_view, 1> roots{gw.pki.root_pem};
        auto cl = net::build_gateway_client_trusting(30s, roots);
        ASSERT_TRUE(cl);
        SnapshotImporter imp(test_key(), table, state, deps);
        imp.state.held_generation = g7;
        imp.state.last_full_ms = clock.unix_ms() - 60'000;
        std::vector<Artifact> list;
        std::int64_t mmsi = 247000000;
        for (auto [from, to] : c.deltas) {
            // mmsi grows by 10 per delta and each holds 2 ships, so the deltas never share a ship.
            const auto json = fakeworld::snapshot_payload_json(to, fleet(mmsi += 10, 2, 45, to), from);
            list.push_back(gw.tree.put(fmt::format("delta-{}-{}.kvss", from, to),
                                       fakeworld::make_snapshot_container(json, test_key(), 2), from, to));
        }
        const auto json = fakeworld::snapshot_payload_json(g10, fleet(244000000, 3, 40, g10));
        const auto full = gw.tree.put(fmt::format("full-{}.kvss", g10), fakeworld::make_snapshot_container(json, test_key()), 0, g10);
        gw.tree.set_manifest(fakeworld::manifest_json(g10, full, list));
        run(imp.attempt(*cl));
        auto t = gw.targets();
        ASSERT_FALSE(t.empty());
        // Drops the manifest request, which comes first in every case, to leave the files the plan
        // chose.
        t.erase(t.begin());
        std::vector<std::string> want;
        for (const auto& f : c.fetched) want.push_back("/static/ships/" + f);
        EXPECT_EQ(t, want);
        EXPECT_EQ(imp.state.held_generation, g10);
        EXPECT_EQ(imp.state.strikes, 0u) << logs.all();
    }
}

TEST_F(SnapshotImport, UnchangedManifestIsA304AndASuccess) {
    const std::int64_t g = kNowS - 60;
    publish_manifest(g, publish_full(g), {});
    attempt();
    ASSERT_EQ(importer->state.held_generation, g) << logs.all();
    EXPECT_TRUE(holds(244000002));
    const auto etag = importer->state.manifest_etag;
    ASSERT_TRUE(etag);
    // Strikes are set by hand to show that a 304 clears them just as a finished import does.
    importer->state.strikes = 2;
    attempt();
    EXPECT_EQ(importer->state.strikes, 0u);
    const auto requests = gateway.server.requests();
    ASSERT_EQ(requests.size(), 3u);  // manifest, full, manifest again
    EXPECT_EQ(requests[2].header("If-None-Match"), *etag);
    EXPECT_EQ(requests[2].header("User-Agent"), "Vantorix/1.1.0");
    // The second attempt must add no line: an unchanged manifest is silent.
    EXPECT_EQ(snap_lines().size(), 1u) << logs.all();  // only the full import's summary
    EXPECT_EQ(state->ships_status.read([](const auto& s) { return s.snapshot_count; }), 3u);
    EXPECT_EQ(state->ships_status.read([](const auto& s) { return s.snapshot_generated; }), g);
}

TEST_F(SnapshotImport, FirstCycleAfterEnablingImportsTheFullFile) {
    const std::int64_t g7 = kNowS - 300, g8 = kNowS - 100;
    const auto d = publish_delta(g7, g8, g7, 245000000);
    publish_manifest(g8, publish_full(g8), {d});
    // The held generation has a fitting delta and the last full import is recent, so only the
    // missing primed flag can explain the full download.
    importer->state.held_generation = g7;
    importer->state.last_full_ms = clock.unix_ms();
    EXPECT_EQ(cycle(), 605s);
    EXPECT_EQ(gateway.count(fmt::format("/static/ships/full-{}.kvss", g8)), 1u);
    EXPECT_TRUE(importer->state.primed);
    // Switched off: no request, 5 s polls; back on: primed again, so the next attempt is full again.
    enabled = false;
    EXPECT_EQ(cycle(), 5s);
    EXPECT_FALSE(importer->state.primed);
    enabled = true;
    // Makes an attempt due at once, whatever time the earlier cycle left here; the clock has not
    // moved since. The manifest is unchanged, so priming also has to get past a 304 to fetch the
    // full file again.
    importer->state.next_attempt_ms = 0;
    cycle();
    EXPECT_EQ(gateway.count(fmt::format("/static/ships/full-{}.kvss", g8)), 2u);
}

TEST_F(SnapshotImport, OfflineMakesNoRequestAndNoStrike) {
    offline = true;
    cycle();
    EXPECT_TRUE(gateway.targets().empty());
    EXPECT_EQ(importer->state.strikes, 0u);
}

TEST_F(SnapshotImport, TrackedOnlyImportsThenClearsToTheTrackedRows) {
    const std::int64_t g = kNowS - 60;
    publish_manifest(g, publish_full(g), {});
    // Ships are off but one is tracked, so the import still runs and clear_ships is called
    // afterwards.
    enabled = false;
    tracked = true;
    cycle();
    EXPECT_EQ(gateway.count(fmt::format("/static/ships/full-{}.kvss", g)), 1u);
    EXPECT_EQ(clears.load(), 1);
    // The generation must be forgotten after the clearing. A later delta would otherwise be
    // applied to a table that no longer holds its base.
    EXPECT_EQ(importer->state.held_generation, 0);
}

TEST_F(SnapshotImport, DeltaWithoutItsBaseIsRefusedAndAFullFollows) {
    const std::int64_t g7 = kNowS - 300, g8 = kNowS - 100;
    // The manifest entry fits the held generation, so the delta is planned and downloaded. Only
    // its payload lacks the base, and the check has to come before any row reaches the table.
    const auto d = publish_delta(g7, g8, std::nullopt, 245000000);
    const auto full = publish_full(g8);
    publish_manifest(g8, full, {d});
    hold(g7);
    attempt();
    EXPECT_FALSE(holds(245000000));
    EXPECT_EQ(importer->state.held_generation, 0);
    EXPECT_EQ(importer->state.strikes, 1u);
    // The ETag has to go as well. With it, the next manifest request could end in a 304 and the
    // promised full import would never start.
    EXPECT_FALSE(importer->state.manifest_etag);
    EXPECT_EQ(importer->state.next_attempt_ms, clock.unix_ms() + 300'000);
    ASSERT_EQ(snap_lines().size(), 1u);
    EXPECT_EQ(snap_lines()[0], fmt::format("[ships-snap] {}: delta says base=None but we hold {} - REFUSING it; a full "
                                           "follows next cycle - strike 1/3, next attempt in 300 s",
                                           d.name, g7));
    clock.advance(301s);
    attempt();
    EXPECT_EQ(importer->state.held_generation, g8);
    EXPECT_TRUE(holds(244000000));
}

TEST_F(SnapshotImport, ManifestFaultsAreStrikes) {
    struct Case {
        std::string manifest;
        std::string text;
    };
    // Each manifest has one fault. An absent v reads as 0, an absent full gives an empty name, and
    // f%2F.. is refused because %2F is an encoded slash. Generation 50 is ahead of the held 40, so
    // those cases get past the rollback check that generation 3 fails.
    const std::vector<Case> cases = {
        {R"({"v":2,"generated":5})", "manifest version 2 is newer than this build understands"},
        {R"({"generated":5})", "manifest version 0 is newer than this build understands"},
        {R"({"v":1,"v":1})", "manifest is not JSON we understand: duplicate field `v`"},
        {R"({"v":1,"generated":50})", "manifest names no usable full snapshot (got \"\") - a name must be a plain basename"},
        {R"({"v":1,"generated":50,"full":{"name":"../x","to":50}})",
         "manifest names no usable full snapshot (got \"../x\") - a name must be a plain basename"},
        {R"({"v":1,"generated":50,"full":{"name":"f%2F..","to":50}})",
         "manifest names no usable full snapshot (got \"f%2F..\") - a name must be a plain basename"},
        {R"({"v":1,"generated":50,"full":{"name":"nothere","to":50,"sha256":"00"}})",
         "HTTP 404 for " + gateway.origin() + "/static/ships/nothere (no static tree published yet?)"},
        {R"({"v":1,"generated":3})", "manifest generation 3 is BEHIND the 40 we already hold - a server rollback, a dead "
                                     "cron leaving a frozen manifest, or a stale mirror"},
    };
    for (const auto& c : cases) {
        logs.clear();
        gateway.tree.set_manifest(c.manifest);
        // State and strikes are reset for each case, so every fault is the first strike, with its
        // 300 s wait.
        hold(40);
        importer->state.strikes = 0;
        attempt();
        EXPECT_EQ(importer->state.strikes, 1u) << c.manifest;
        ASSERT_EQ(snap_lines().size(), 1u) << c.manifest << logs.all();
        EXPECT_EQ(snap_lines()[0], "[ships-snap] " + c.text + " - strike 1/3, next attempt in 300 s");
    }
    // No request below the tree ever names anything but a plain file.
    for (const auto& t : gateway.targets()) EXPECT_EQ(t.find(".."), std::string::npos) << t;
}

TEST_F(SnapshotImport, ThreeStrikesTakeTheLegacyRoadWhichRenewsItsTokenOnce) {
    // The failure comes with the value 5000, yet the next attempt is set 3600 s ahead: a long wait
    // is limited to an hour.
    gateway.tree.fail_static(503, "5000");
    const std::int64_t g = kNowS - 30;
    const auto json = fakeworld::snapshot_payload_json(g, fleet(248000000, 4, 30, g));
    gateway.tree.set_legacy(fakeworld::make_snapshot_container(json, test_key()), "\"L1\"");
    for (int i = 1; i <= 3; ++i) {
        attempt();
        EXPECT_EQ(importer->state.strikes, static_cast<std::uint32_t>(i));
        EXPECT_EQ(importer->state.next_attempt_ms, clock.unix_ms() + 3'600'000);
    }
    EXPECT_EQ(snap_lines()[2], "[ships-snap] HTTP 503 for " + gateway.origin() +
                                   "/static/ships/manifest.json - strike 3/3, next attempt in 3600 s");
    // The session's token has gone stale; after one 401 and the 3 s wait the renewed one works.
    tokens = {"stale", "fresh"};
    logs.clear();
    attempt();
    EXPECT_EQ(gateway.count("/v1/ships-snapshot"), 2u);
    ASSERT_FALSE(waits.requested.empty());
    EXPECT_EQ(waits.requested.back(), 3s);
    EXPECT_TRUE(holds(248000003));
    EXPECT_EQ(importer->state.held_generation, g);
    EXPECT_EQ(importer->state.legacy_etag, "\"L1\"");
    // A legacy attempt takes one strike off, so the following attempt tries the manifest again and
    // does not stay on the legacy road.
    EXPECT_EQ(importer->state.strikes, 2u);
    ASSERT_EQ(snap_lines().size(), 1u) << logs.all();
    // The snapshot was 30 s old at the start, and the 3 s wait moved the fake clock, hence 33 s.
    EXPECT_EQ(snap_lines()[0].rfind("[ships-snap] legacy full · 4 ships · generated 33 s ago · 4 imported", 0), 0u);
    const auto requests = gateway.server.requests();
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer fresh");
    // The next attempt is a manifest attempt again; its failure brings the legacy road back, where
    // the held ETag now gives a 304.
    attempt();
    EXPECT_EQ(importer->state.strikes, 3u);
    attempt();
    EXPECT_EQ(gateway.server.requests().back().header("If-None-Match"), "\"L1\"");
    EXPECT_EQ(gateway.count("/v1/ships-snapshot"), 3u);
}

TEST_F(SnapshotImport, LegacyRoadOutcomes) {
    // Each legacy attempt lowers the strikes to 2, so they are set back to 3 before every step.
    // Otherwise the next attempt would ask for the manifest.
    importer->state.strikes = 3;
    tokens.clear();
    attempt();  // no session: silent, nothing asked
    EXPECT_TRUE(gateway.targets().empty());
    EXPECT_TRUE(snap_lines().empty());
    EXPECT_EQ(importer->state.strikes, 2u);

    tokens = {"stale"};  // a 401 stays a 401 when no other token comes
    importer->state.strikes = 3;
    attempt();
    // One repeat and no more: the same stale token comes back, and the second 401 is final. Legacy
    // failures are logged without a strike count.
    EXPECT_EQ(gateway.count("/v1/ships-snapshot"), 2u);
    EXPECT_EQ(snap_lines().back(), "[ships-snap] HTTP 401 - the gateway refused this session");

    tokens = {"fresh"};
    importer->state.strikes = 3;
    attempt();  // nothing published there
    EXPECT_EQ(snap_lines().back(), "[ships-snap] HTTP 404");

    // The explicit length of 5 covers the magic and the version byte. With 60 filler bytes the
    // container is 65 long, enough to pass the length check, so it fails at authentication.
    gateway.tree.set_legacy(std::string("KVSS\x01", 5) + std::string(60, 'j'), "");
    importer->state.strikes = 3;
    attempt();
    EXPECT_EQ(snap_lines().back(), "[ships-snap] snapshot: authentication failed - the file was modified in transit, "
                                   "or SNAPSHOT_SECRET does not match the gateway's snapshot_secret");
}

TEST_F(SnapshotImport, ArtifactRefusedWhenItsHashDiffers) {
    const std::int64_t g = kNowS - 60;
    auto full = publish_full(g);
    // Changed after the file was stored, so the container itself is intact and would decrypt. The
    // hash comparison alone must stop the import.
    full.sha256 = std::string(64, 'a');
    publish_manifest(g, full, {});
    attempt();
    EXPECT_EQ(snap_lines().back(),
              fmt::format("[ships-snap] {}: sha256 does not match the manifest - REFUSING to import it (a stale or "
                          "half-published file, not a decryption problem) - strike 1/3, next attempt in 300 s",
                          full.name));
    EXPECT_EQ(importer->state.held_generation, 0);
}

// The sleep is the longer of the normal cycle and the back-off: 3600 s beats 605 s, while a 300 s
// back-off does not shorten it.
TEST_F(SnapshotImport, CycleSleepsAtLeastTheJitterAndHonoursLongBackoffs) {
    gateway.tree.fail_static(429, "3600");
    EXPECT_EQ(cycle(), 3600s);
    gateway.tree.fail_static(500);
    // The clock still stands inside the 3600 s back-off, so without this the second cycle would
    // make no attempt.
    importer->state.next_attempt_ms = 0;
    EXPECT_EQ(cycle(), 605s);  // a 300 s back-off waits for the normal cycle
    // Without a random number the jitter is 0 and the cycle is the plain 600 s. The callback is
    // replaced before the new importer is built from these deps.
    deps.random = [] { return std::optional<std::uint32_t>(); };
    SnapshotImporter no_random(test_key(), table, state, deps);
    no_random.state.next_attempt_ms = clock.unix_ms() + 1;  // no attempt
    asio::io_context io;
    std::chrono::seconds s{};
    asio::co_spawn(io, no_random.cycle(*client), [&](std::exception_ptr, std::chrono::seconds v) { s = v; });
    io.run();
    EXPECT_EQ(s, 600s);
}

TEST(SnapshotStart, PlaceholderDisablesTheImportAndTheSecretIsNeverLogged) {
    test::LogCapture logs;
    int spawned = 0;
    std::string handed;
    EXPECT_FALSE(start_ships_snapshot(kBuiltinSnapshotSecret, [&](std::string) { ++spawned; }));
    // 62 hex digits are 31 bytes, one short of a key, so this text is refused like the
    // placeholder.
    EXPECT_FALSE(start_ships_snapshot(std::string(62, 'a'), [&](std::string) { ++spawned; }));
    EXPECT_EQ(spawned, 0);
    ASSERT_EQ(logs.lines().size(), 2u);
    EXPECT_EQ(logs.lines()[0],
              "[ships-snap] inactive: SNAPSHOT_SECRET is unset (paste the gateway's config `snapshot_secret` into "
              "sources/ships_snapshot). Live AIS feeds are unaffected.");
    const std::string secret(fakeworld::kStandInSnapshotSecretHex);
    EXPECT_TRUE(start_ships_snapshot(" " + secret + " ", [&](std::string key) {
        ++spawned;
        handed = std::move(key);
    }));
    EXPECT_EQ(spawned, 1);
    EXPECT_EQ(handed.size(), 32u);
    EXPECT_EQ(handed, *parse_snapshot_secret(secret));
    // Still the two lines of the refused calls: a successful start logs nothing.
    EXPECT_EQ(logs.lines().size(), 2u);
    EXPECT_EQ(logs.all().find(secret.substr(0, 16)), std::string::npos);
}

TEST_F(SnapshotImport, NoLineEverHoldsTheSecret) {
    const std::int64_t g = kNowS - 60;
    // Runs two roads that log, a full import and then a refused legacy request, so the search
    // covers success and failure lines.
    publish_manifest(g, publish_full(g), {});
    attempt();
    importer->state.strikes = 3;
    tokens = {"stale"};
    attempt();
    std::string hex;
    // Reading the key as unsigned char gives two digits per byte, such as a0.
    for (unsigned char c : test_key()) hex += fmt::format("{:02x}", c);
    const std::string all = logs.all();
    // An empty log would let the two searches below pass without proving anything. They look for a
    // short prefix, in hex and as raw bytes, so a shortened key would be found too.
    EXPECT_FALSE(all.empty());
    EXPECT_EQ(all.find(hex.substr(0, 12)), std::string::npos);
    EXPECT_EQ(all.find(test_key().substr(0, 8)), std::string::npos);
}

}  // namespace
}  // namespace vx::ships
