// The catalogue command's fallback matrix: the live catalogue saved, else the offline copy with
// its age, else the gateway's failure; and the road-camera list handed on as it came.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "cameras/camera_test_support.hpp"
#include "cameras/catalog.hpp"
#include "cameras/catalog_cache.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vx::cameras {
namespace {

namespace bj = boost::json;
using test::ScriptedAnswer;

// In seconds, as save times are. FakeClock is set in milliseconds, hence the factors of 1000.
constexpr std::int64_t kNow = 1'750'000'000;

// GoogleTest builds a new fixture for each test, so the gateway script, data root, clock and log
// start afresh every time.
class CatalogCommand : public ::testing::Test {
protected:
    test::CameraGatewayStandIn gw_;
    test::TempDir tmp_;
    FakeClock clock_{kNow * 1000};
    test::LogCapture log_;

    // Runs the command to its end and returns its result. An empty root stands for having no data
    // root.
    Result<bj::value> call(std::filesystem::path root) {
        return test::run_awaitable(get_remote_catalog(gw_.gateway(), std::move(root), clock_));
    }
    // Seals with the installation bytes of the same root, which is what lets the command open the
    // copy later. The text must be valid JSON, as the parse result is used unchecked. A failed
    // ASSERT here leaves only this helper, not the calling test.
    void save_copy(const char* doc, std::int64_t saved_at) {
        auto install = install_specific_bytes(tmp_.path());
        ASSERT_TRUE(install.ok());
        ASSERT_TRUE(save_catalog_cache(tmp_.path(), *json::parse(doc), {*install, saved_at}).ok());
    }
};

// Both halves share one data root: the live answer writes the copy that the failed call then
// reads.
TEST_F(CatalogCommand, SavesALiveCatalogueAndAnswersFromItWhenTheGatewayFails) {
    gw_.script({{200, R"({"cameras":[{"id":"a"},{"id":"b"}],"cached":false})"}});
    auto live = call(tmp_.path());
    ASSERT_TRUE(live.ok()) << live.error();
    // A live document is returned as the gateway sent it, with its own "cached" value. The age
    // fields are added only to an answer from the copy.
    EXPECT_EQ(json::to_text(*live), R"({"cameras":[{"id":"a"},{"id":"b"}],"cached":false})");
    EXPECT_EQ(log_.matching("[catalog] gateway catalog received: 2 cameras").size(), 1u);
    EXPECT_EQ(log_.matching("[catalog] cached ").size(), 1u);

    // Moves the clock on by 108000 seconds, which the cached answer must report as 30 hours.
    clock_.set((kNow + 30 * 3600) * 1000);
    gw_.script({{503, R"({"error":"maintenance"})"}});
    auto cached = call(tmp_.path());
    ASSERT_TRUE(cached.ok()) << cached.error();
    const auto& o = cached->as_object();
    EXPECT_EQ(o.at("cached"), bj::value(true));
    // The time of the save, taken from the clock during the first call, not the time of this one.
    EXPECT_EQ(o.at("cachedAtUnix").to_number<std::int64_t>(), kNow);
    EXPECT_EQ(o.at("cacheAgeHours").to_number<std::uint64_t>(), 30u);
    EXPECT_EQ(o.at("cameras").as_array().size(), 2u);
    EXPECT_EQ(log_.matching("[catalog] gateway catalogue unavailable (Server) \u2014 using cached catalogue: 2 cameras, 30 h old").size(), 1u);
}

TEST_F(CatalogCommand, NamesEachFailureKindAndWordsTheAge) {
    struct Case {
        ScriptedAnswer answer;
        std::int64_t saved_ago;  // seconds; negative: saved in the future
        const char* kind;
        std::uint64_t hours;
    };
    // Ages are cut down to whole hours: 7199 s gives 1 and 7200 s gives 2. A copy saved an hour in
    // the future counts as 0 hours, not as a negative or wrapped number. An unparsable 200 is
    // BadJson, and the answer with status 0 is Transport.
    const Case cases[] = {
        {{403, "{}"}, 7199, "Refused", 1},
        {{200, "<html>"}, 7200, "BadJson", 2},
        {{0, ""}, -3600, "Transport", 0},
        {{401, ""}, 0, "Refused", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        save_copy(R"({"cameras":[{"id":"x"}]})", kNow - c.saved_ago);
        gw_.script({c.answer});
        // The log is kept across the cases and Refused occurs twice, so each case checks for one
        // more line, not for a total.
        const auto before = log_.matching(std::string("unavailable (") + c.kind + ")").size();
        auto r = call(tmp_.path());
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->at("cacheAgeHours").to_number<std::uint64_t>(), c.hours);
        EXPECT_EQ(log_.matching(std::string("unavailable (") + c.kind + ")").size(), before + 1) << log_.all();
    }
}

// Three ways to have no usable copy: none saved, one that cannot be opened, and no data root. In
// each the caller gets the gateway's own error.
TEST_F(CatalogCommand, FailsWithTheGatewayTextWhenNoCopyServes) {
    gw_.script({{503, R"({"error":"maintenance"})"}});
    auto none = call(tmp_.path());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "catalog: maintenance");
    // A copy that was never saved is an ordinary state and leaves no log line, unlike one that is
    // present but refused.
    EXPECT_TRUE(log_.lines().empty()) << log_.all();

    // A copy that another installation sealed is refused and named.
    auto foreign = seal_catalog(*json::parse(R"({"cameras":[]})"), {std::string(32, 'q'), kNow});
    ASSERT_TRUE(foreign.ok());
    ASSERT_TRUE(write_file_atomic(tmp_.path() / "catalog-cache.bin", *foreign).ok());
    // The script was not renewed, and its last answer repeats, so the gateway fails with the same
    // 503 again.
    auto refused = call(tmp_.path());
    ASSERT_FALSE(refused.ok());
    // The reason the copy was refused goes to the log only. The caller still sees why the gateway
    // failed.
    EXPECT_EQ(refused.error(), "catalog: maintenance");
    EXPECT_EQ(log_.matching(std::string("[catalog] cache unusable: ") + std::string(kCacheIntegrityText)).size(), 1u);

    // No data root: nothing saved, nothing read.
    gw_.script({{200, R"({"cameras":[]})"}});
    ASSERT_TRUE(call({}).ok());
    EXPECT_TRUE(log_.matching("[catalog] cached").empty());
    // An empty body carries no error sentence, so the text falls back to the HTTP status.
    gw_.script({{503, ""}});
    auto bare = call({});
    ASSERT_FALSE(bare.ok());
    EXPECT_EQ(bare.error(), "catalog: gateway HTTP 503");
}

// An array has no place for the "cached" and age fields, so it is returned without them instead of
// being wrapped or refused.
TEST_F(CatalogCommand, HandsACachedArrayBackUnchanged) {
    save_copy("[1,2]", kNow - 10);
    gw_.script({{503, ""}});
    auto r = call(tmp_.path());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(json::to_text(*r), "[1,2]");
}

// The document is passed on whatever its shape, and the count serves only the log. Anything but an
// array under "cameras" counts as 0.
TEST(RoadCameraList, HandsTheDocumentOnAndCountsItsCameras) {
    test::CameraGatewayStandIn gw;
    test::LogCapture log;
    // The answers are used in order, one per call: an object under "cameras", a list of two, and a
    // bare string.
    gw.script({{200, R"({"cameras":{"not":"a list"},"_notices":[]})"}, {200, R"({"cameras":[{},{}]})"}, {200, R"("text")"}});
    auto odd = test::run_awaitable(get_road_cameras(gw.gateway()));
    ASSERT_TRUE(odd.ok());
    EXPECT_EQ(json::to_text(*odd), R"({"cameras":{"not":"a list"},"_notices":[]})");
    ASSERT_TRUE(test::run_awaitable(get_road_cameras(gw.gateway())).ok());
    auto text = test::run_awaitable(get_road_cameras(gw.gateway()));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(json::to_text(*text), R"("text")");
    // Two lines with 0 cameras, one for the object and one for the string.
    EXPECT_EQ(log.matching("[roadcams] gateway road-camera list received: 0 cameras").size(), 2u);
    EXPECT_EQ(log.matching("[roadcams] gateway road-camera list received: 2 cameras").size(), 1u);
    // With no token to be had, the road-camera list fails with its own text. It has no offline
    // copy to fall back on.
    gw.tokens({std::nullopt});
    auto none = test::run_awaitable(get_road_cameras(gw.gateway()));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "no gateway session (offline?) \u2014 road cameras unavailable");
}

}  // namespace
}  // namespace vx::cameras
