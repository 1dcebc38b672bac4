// The catalogue feed against the loopback stand-in with a fake clock and sleeper: full and
// partial rounds, HTML pages, a blocked CelesTrak with the Space-Track and mirror fallbacks, the
// exact status texts, the cache file, and the publish rule.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <random>

#include "base/atomic_file.hpp"
#include "satellites/catalog_feed.hpp"
#include "satellites/satellite_signals.hpp"
#include "satellites/satellites_store.hpp"
#include "support/fakeworld_process.hpp"
#include "support/log_capture.hpp"
#include "support/null_app.hpp"

namespace vx::satellites {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Counts the records under "tles", so an event whose payload lacks that array throws here instead
// of passing unnoticed.
struct EventApp : test::NullApp {
    std::vector<std::pair<std::string, std::size_t>> events;  // name, record count
    Result<void> emit(std::string_view name, const bj::value& payload) override {
        events.emplace_back(std::string(name), payload.at("tles").as_array().size());
        return ok();
    }
};

// Notes what the feed hands on. `tracked` is the input a test sets: it is returned for any domain,
// and while it is empty the feed must not ingest.
struct RecordingHandoff : SatellitesHandoff {
    std::vector<std::size_t> recorded;
    std::vector<std::string> ingested;  // domain of each ingest
    std::vector<std::string> tracked;
    int migrations = 0;
    void record_satellites_frame(const SatellitesSnapshot& s) override { recorded.push_back(s.tles.size()); }
    std::vector<std::string> tracked_ids_for_domain(std::string_view) override { return tracked; }
    void ingest_tracked_snapshot(std::string_view d, const bj::value&, std::int64_t) override {
        ingested.emplace_back(d);
    }
    // Resolves one known name during the call, so a test can tell that the resolver it was given
    // really finds satellites in the held catalogue.
    void migrate_satellite_tracking(const NameResolver& r) override {
        ++migrations;
        resolved = r("ISS (ZARYA)");
    }
    std::vector<std::string> resolved;
};

// Runs one coroutine to its end on an io_context of its own. run() returns only when no work is
// left, so the locals captured by reference outlive the coroutine, and the optional spares T a
// default constructor.
template <class T>
T run_sync(asio::awaitable<T> aw) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, asio::detached);
    io.run();
    return std::move(*out);
}

// One server process serves the whole suite, so its settings and request counters outlive a test;
// SetUp resets them and gives each test its own folder and state.
class CatalogFeedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world_ = new test::FakeworldProcess(); }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override {
        if (!world_->has("celestrak")) GTEST_SKIP() << "fakeworld is not built next to the tests";
        world_->control("/control/satellites?reset=1");
        std::random_device rd;
        dir_ = fs::temp_directory_path() / fmt::format("vx-sat-feed-{:x}{:x}", rd(), rd());
        fs::create_directories(dir_);
        state_ = std::make_shared<core::AppState>();
        state_->data_root.set(dir_);
        state_->satellites_enabled = true;
        // A process-wide flag: left set by an earlier test, it would make check() ask for a round
        // at once.
        space_track_credentials_changed = false;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The feed borrows clock_, app_ and, through the sleep callback, the fixture itself, so it
    // must be destroyed before the fixture, as a local in a test body is.
    std::unique_ptr<CatalogFeed> feed() {
        FeedEnv env;
        env.clock = &clock_;
        // Nothing really waits: each pause is noted and moves the fake clock forward, so a round
        // with six 700 ms pauses ends 4.2 s after it began.
        env.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
            sleeps_.push_back(d);
            clock_.advance(d);
            co_return;
        };
        env.endpoints = {world_->url("celestrak"), world_->url("space_track"), world_->url("tle_mirror")};
        env.handoff = handoff_;
        return std::make_unique<CatalogFeed>(app_, state_, env);
    }
    std::size_t held() const {
        auto h = state_->satellites_snapshot.get();
        return h ? h->tles.size() : 0;
    }
    core::SatelliteSourceStatus status() const { return state_->satellites_status.get(); }
    // An empty query changes no setting and serves to read the request counters.
    bj::object control(const std::string& q) const {
        return json::parse(world_->control("/control/satellites?" + q)).value().as_object();
    }

    static test::FakeworldProcess* world_;
    fs::path dir_;
    core::AppStatePtr state_;
    FakeClock clock_{1'760'000'000'000};
    std::vector<std::chrono::milliseconds> sleeps_;
    EventApp app_;
    std::shared_ptr<RecordingHandoff> handoff_ = std::make_shared<RecordingHandoff>();
    test::LogCapture log_;
};
test::FakeworldProcess* CatalogFeedTest::world_ = nullptr;

TEST_F(CatalogFeedTest, StartsFromTheSeedThenAFullRoundReplacesItAndWritesTheCache) {
    auto f = feed();
    f->start();
    EXPECT_EQ(held(), 501u);
    EXPECT_EQ(status().source, "seed");
    ASSERT_EQ(app_.events.size(), 1u);
    EXPECT_EQ(app_.events[0], (std::pair<std::string, std::size_t>{"satellites-update", 501}));
    const std::int64_t t0 = clock_.unix_s();
    EXPECT_EQ(f->check(), std::chrono::seconds(0));  // the seed is small: a round at once
    EXPECT_TRUE(handoff_->ingested.empty());  // nothing tracked: tracking is not handed the catalogue

    handoff_->tracked = {"25544"};
    // The result is the wait in seconds before the next round: 21600 after a full round, 1800
    // after one that lacks the "active" group.
    EXPECT_EQ(run_sync(f->run_round()), 21600u);
    EXPECT_EQ(held(), 12000u);
    EXPECT_EQ(status().source, "celestrak");
    EXPECT_EQ(status().note, "");
    EXPECT_FALSE(status().blocked);
    // A round is stamped with its start: the pauses moved the clock on by 4.2 s, yet the stamp
    // equals t0.
    EXPECT_EQ(f->last_full_round_at(), t0);
    // Seven groups are fetched one after another with a pause between neighbours, hence six
    // pauses.
    EXPECT_EQ(std::count(sleeps_.begin(), sleeps_.end(), std::chrono::milliseconds(700)), 6);
    EXPECT_EQ(control("")["celestrakRequests"].as_int64(), 7);
    EXPECT_EQ(handoff_->recorded.back(), 12000u);
    EXPECT_EQ(handoff_->ingested.back(), "satellites");

    // The cache holds what is held, written through a temporary file that is gone afterwards.
    auto cached = load_satellites_cache(*state_);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->tles.size(), 12000u);
    EXPECT_EQ(cached->fetched_at, state_->satellites_snapshot.get()->fetched_at);
    std::size_t files = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++files;
    EXPECT_EQ(files, 1u);

    // Groups label their members: the stations keep their specific label over "active".
    auto snap = state_->satellites_snapshot.get();
    auto iss = std::find_if(snap->tles.begin(), snap->tles.end(), [](const Tle& t) { return t.name == "ISS (ZARYA)"; });
    ASSERT_NE(iss, snap->tles.end());
    EXPECT_TRUE(iss->group == "stations" || iss->group == "visual");

    // Recent and large: the next checks wait a minute until 21600 s have passed.
    EXPECT_EQ(f->check(), std::chrono::seconds(60));
    // Changed credentials override the age rule once: check() clears the flag as it answers, so a
    // later call goes by age again.
    space_track_credentials_changed = true;
    EXPECT_EQ(f->check(), std::chrono::seconds(0));
    EXPECT_FALSE(space_track_credentials_changed.load());
    state_->satellites_enabled = false;
    EXPECT_EQ(f->check(), std::chrono::seconds(5));
}

// Size protects the held catalogue against partial and backup fetches only; a full round replaces
// it even when it shrinks, here from 12000 to 7000.
TEST_F(CatalogFeedTest, AFullRoundSmallerThanTheHeldCatalogueReplacesIt) {
    auto f = feed();
    run_sync(f->run_round());
    ASSERT_EQ(held(), 12000u);
    control("size=7000");
    run_sync(f->run_round());
    EXPECT_EQ(held(), 7000u);
    EXPECT_EQ(status().source, "celestrak");
    EXPECT_EQ(status().note, "");
    EXPECT_TRUE(log_.matching("kept existing").empty());
    EXPECT_EQ(load_satellites_cache(*state_)->tles.size(), 7000u);
}

TEST_F(CatalogFeedTest, ExactlySixThousandIsPublishedAndFiveThousandNineHundredNinetyNineIsNot) {
    auto f = feed();
    // mirror_pages=0 takes away the mirror and no credentials are set, so nothing can cover for a
    // catalogue one record short of the limit.
    control("size=5999&mirror_pages=0");
    run_sync(f->run_round());
    EXPECT_EQ(held(), 0u);
    // The source text and the flag are separate: "blocked" as a source means that no source
    // delivered, while the flag says that CelesTrak refused the connection.
    EXPECT_EQ(status().source, "blocked");
    EXPECT_FALSE(status().blocked);
    EXPECT_EQ(status().note, "Couldn't reach any satellite (TLE) source. Showing the last cached/seed catalogue.");
    control("size=6000");
    EXPECT_EQ(run_sync(f->run_round()), 21600u);
    EXPECT_EQ(held(), 6000u);
}

TEST_F(CatalogFeedTest, FailedActiveGroupIsCarriedFromTheHeldCatalogue) {
    auto f = feed();
    run_sync(f->run_round());
    control("fail_groups=active");
    // The hour makes the new stamp differ from the first round's, so the last check shows that a
    // round completed from held records counts as full.
    clock_.advance(std::chrono::hours(1));
    const std::int64_t t1 = clock_.unix_s();
    EXPECT_EQ(run_sync(f->run_round()), 21600u);  // the held "active" records come back: a full round
    EXPECT_EQ(held(), 12000u);
    EXPECT_EQ(status().note, "");
    EXPECT_EQ(f->last_full_round_at(), t1);
}

TEST_F(CatalogFeedTest, PartialRoundKeepsTheLargerCatalogueAndSaysSo) {
    SatellitesSnapshot big{1, {}};
    // All 9000 are labelled "geo", so none can fill in for the missing "active" group and the
    // carry-over keeps 0. The numbers 90000 to 98999 make each record distinct.
    for (int i = 0; i < 9000; ++i) big.tles.push_back(Tle{"X", fmt::format("1 {:05d}U", 90000 + i), "2", "geo"});
    state_->satellites_snapshot.set(big);
    auto f = feed();
    control("fail_groups=active");
    // 6336 passes the 6000 limit, yet the round is partial and smaller than the 9000 held, so the
    // old catalogue stays and the next try comes after 1800 s.
    EXPECT_EQ(run_sync(f->run_round()), 1800u);
    EXPECT_EQ(held(), 9000u);
    EXPECT_EQ(log_.matching("1 group(s) not re-served (active) — kept 0 previously-held satellites").size(), 1u);
    EXPECT_EQ(log_.matching("celestrak: 6336 sats (blocked=false, backbone_missing=true)").size(), 1u);
    EXPECT_EQ(log_.matching("celestrak-partial kept existing 9000 satellites (new fetch had only 6336)").size(), 1u);
    EXPECT_EQ(status().source, "celestrak");
    EXPECT_EQ(status().note,
              "CelesTrak did not serve the full-catalogue group this round — showing a partial sky (mostly one "
              "constellation). Re-checking shortly. Still showing the 9000 satellites held before (this fetch had "
              "only 6336).");
    EXPECT_EQ(f->last_full_round_at(), 0);
    // Sent even though the catalogue did not change, with the count of the records still held.
    EXPECT_EQ(app_.events.back().second, 9000u);
}

TEST_F(CatalogFeedTest, AnHtmlPageFailsEveryGroupWithoutBlocking) {
    auto f = feed();
    f->start();
    control("html=1");
    run_sync(f->run_round());
    EXPECT_EQ(log_.matching("celestrak active failed: HTML page (throttled?)").size(), 1u);
    // All seven groups are tried, because a page of HTML is still an answer; a refused connection
    // ends the CelesTrak requests after the first.
    EXPECT_EQ(control("")["celestrakRequests"].as_int64(), 7);
    // Without credentials the mirror is the only fallback: its 45 pages of 100 are served.
    EXPECT_EQ(control("")["mirrorRequests"].as_int64(), 45);
    // 4500 is under 6000, but the mirror is measured against what is held: it beats the 501 seed
    // records and replaces them.
    EXPECT_EQ(held(), 4500u);
    EXPECT_EQ(status().source, "tlemirror");
    EXPECT_FALSE(status().blocked);
    EXPECT_TRUE(status().note.starts_with("CelesTrak is blocking this IP. Showing a limited backup set (~4500 "
                                          "satellites)."));
}

TEST_F(CatalogFeedTest, BlockedCelestrakFallsBackToSpaceTrackWithTheLoginCookie) {
    auto f = feed();
    f->start();
    control("refuse=1");
    state_->active_credentials.write([](core::Credentials& c) {
        // Padded on purpose: the login has to succeed despite the blanks around the user name.
        c.space_track_user = "  fake-user ";
        c.space_track_pass = "fake-pass";
    });
    const std::int64_t t0 = clock_.unix_s();
    run_sync(f->run_round());
    auto c = control("");
    EXPECT_EQ(c["celestrakRequests"].as_int64(), 1);  // a blocked CelesTrak costs one request
    EXPECT_EQ(c["loginRequests"].as_int64(), 1);
    // Both cookies set at login must come back in one header, joined by "; ".
    EXPECT_EQ(c["lastCookie"].as_string(), "chocolatechip=fw-session-7f3a; spacetrack_csrf_cookie=c5f1");
    EXPECT_EQ(log_.matching("celestrak active: connection failed (IP-blocked?)").size(), 1u);
    EXPECT_EQ(log_.matching("7 group(s) not re-served (active, stations, visual, starlink, gps-ops, geo, weather) "
                            "— kept 0 previously-held").size(),
              1u);
    EXPECT_EQ(held(), 12000u);
    EXPECT_EQ(status().source, "spacetrack");
    EXPECT_TRUE(status().blocked);
    EXPECT_EQ(status().note, "CelesTrak is blocking this IP — serving satellites from your Space-Track account instead.");
    EXPECT_EQ(f->last_full_round_at(), t0);
    EXPECT_EQ(c["mirrorRequests"].as_int64(), 0);
}

TEST_F(CatalogFeedTest, AFailedLoginNeverShowsThePasswordAndTheMirrorFailsMidRun) {
    auto f = feed();
    f->start();
    control("refuse=1&mirror_fail_page=3");
    state_->active_credentials.write([](core::Credentials& c) {
        c.space_track_user = "fake-user";
        c.space_track_pass = "s3cret-Pa55";
    });
    run_sync(f->run_round());
    EXPECT_EQ(log_.matching("space-track failed: space-track login HTTP 401 Unauthorized").size(), 1u);
    EXPECT_EQ(log_.all().find("s3cret-Pa55"), std::string::npos);
    EXPECT_EQ(status().note.find("s3cret-Pa55"), std::string::npos);
    EXPECT_EQ(log_.matching("tlemirror failed:").size(), 1u);
    // Two pages had arrived when the third failed; they are not used, and the source reads
    // "blocked" instead of "tlemirror".
    EXPECT_EQ(control("")["mirrorRequests"].as_int64(), 3);
    EXPECT_EQ(held(), 501u);
    EXPECT_EQ(status().source, "blocked");
    EXPECT_TRUE(status().blocked);
    EXPECT_EQ(status().note,
              "CelesTrak is blocking this IP and no backup source is available right now. Refresh your IP (restart "
              "modem / ask your ISP), use a VPN or mobile hotspot, or add a free Space-Track account in Settings → "
              "API Keys. Showing the last cached/seed catalogue.");

    // Within 21600 s of that attempt the mirror is skipped.
    control("mirror_fail_page=0");
    clock_.advance(std::chrono::hours(1));
    run_sync(f->run_round());
    // The counter was not reset, so staying at 3 proves that the mirror was not asked again: 3600
    // s is under 21600, and a failed attempt counts like any other.
    EXPECT_EQ(control("")["mirrorRequests"].as_int64(), 3);
    EXPECT_EQ(status().source, "blocked");
}

TEST_F(CatalogFeedTest, MirrorPagesUntilA404AndASmallerBackupKeepsTheHeldCatalogue) {
    auto f = feed();
    f->start();
    control("refuse=1&mirror_pages=3");
    run_sync(f->run_round());
    // Three pages of records and a fourth request answered by 404, which is the normal end of the
    // list and not a failure. A 150 ms pause between requests makes three pauses.
    EXPECT_EQ(control("")["mirrorRequests"].as_int64(), 4);
    EXPECT_EQ(held(), 501u);  // 300 mirror records are fewer than the 501 held
    EXPECT_EQ(log_.matching("tlemirror kept existing 501 satellites (new fetch had only 300)").size(), 1u);
    EXPECT_EQ(status().source, "tlemirror");
    EXPECT_TRUE(status().blocked);
    EXPECT_EQ(status().note,
              "CelesTrak is blocking this IP. Showing a limited backup set (~300 satellites). For the FULL catalogue: "
              "refresh your IP (restart modem / ask your ISP), use a VPN or mobile hotspot, or add a free "
              "Space-Track account in Settings → API Keys. Still showing the 501 satellites held before (this fetch "
              "had only 300).");
    EXPECT_EQ(app_.events.back().second, 501u);
    EXPECT_EQ(std::count(sleeps_.begin(), sleeps_.end(), std::chrono::milliseconds(150)), 3);
}

TEST_F(CatalogFeedTest, CacheAtStartAndTheTrackedSatellitesPass) {
    // A cache file wins over the seed even when its list is empty.
    ASSERT_TRUE(write_file_atomic(dir_ / "satellites_cache.json", R"({"fetchedAt":42,"tles":[]})"));
    auto f = feed();
    f->start();
    EXPECT_EQ(status().source, "cache");
    ASSERT_TRUE(state_->satellites_snapshot.get());
    EXPECT_EQ(state_->satellites_snapshot.get()->fetched_at, 42);
    EXPECT_EQ(f->check(), std::chrono::seconds(0));  // an empty catalogue is small

    // The cached list is empty, so this round has to fill the catalogue before the resolver can
    // find a name in it.
    run_sync(f->run_round());
    handoff_->ingested.clear();
    tracked_satellites_pass(*state_, *handoff_, 100);
    // Migration runs in a pass even with nothing tracked; a total of one also shows that the round
    // itself did not run it.
    EXPECT_EQ(handoff_->migrations, 1);
    EXPECT_EQ(handoff_->resolved, std::vector<std::string>{"25544"});
    EXPECT_TRUE(handoff_->ingested.empty());  // nothing tracked
    handoff_->tracked = {"25544"};
    tracked_satellites_pass(*state_, *handoff_, 100);
    EXPECT_EQ(handoff_->ingested, std::vector<std::string>{"satellites"});
}

TEST(CatalogCookie, SetCookieAssembly) {
    // Only the first name=value pair of a header is kept, trimmed of blanks, and its attributes
    // go: " b=2 ;secure" becomes "b=2".
    EXPECT_EQ(cookie_from_set_cookies({"a=1; path=/", " b=2 ;secure", "c=\x01bad", "d=4"}), "a=1; b=2; d=4");
    EXPECT_EQ(cookie_from_set_cookies({}), "");
    // The lone ";" yields an empty pair that is still joined, which leaves the trailing "; ".
    // Trimming covers tabs as well as spaces.
    EXPECT_EQ(cookie_from_set_cookies({"\tx=1\t; HttpOnly", ";"}), "x=1; ");
}

}  // namespace
}  // namespace vx::satellites
