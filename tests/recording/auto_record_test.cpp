/*
 * Checks the automatic recording of objects that report an emergency: when a recording starts,
 * when it stops, and when it may start again. Each call hands AutoRecorder the candidates listed
 * now for one domain. It compares them with the recordings it keeps in a TrackingRegistry and
 * returns an event only if there is something to tell. Time comes from a fake clock that the tests
 * move by hand, so both sides of a 600-second limit can be tried without waiting.
 */
#include "recording/auto_record.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.hpp"
#include "support/log_capture.hpp"
#include "support/recording_support.hpp"

namespace vx::recording {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// In seconds. The fake clock counts milliseconds, hence the factor of 1000 wherever it is set.
constexpr std::int64_t kT0 = 1'700'000'000;

EmergencyCandidate plane(std::string id, std::string label = "", std::uint8_t kind = 2) {
    return {std::move(id), std::move(label), "aircraft", kind};
}

// The order of the members matters: the registry needs the folder and the clock, and the recorder
// needs the clock and the job list, so each is built after what it uses. The callback captures
// this, so a fixture must stay where it was created.
struct Fixture {
    test::TempDir dir;
    FakeClock clock{kT0 * 1000};
    TrackingRegistry reg{dir.path() / "work" / "tracked", &clock};
    // Jobs wait here until a test runs them, which separates the end of a recording from its
    // packaging.
    std::vector<std::function<void()>> packaging;
    AutoRecorder rec{&clock, [this](std::function<void()> j) { packaging.push_back(std::move(j)); }};

    std::optional<AutoRecordEvent> call(std::string_view domain, const std::vector<EmergencyCandidate>& c) {
        return rec.run(&reg, domain, c, true);
    }
    void at(std::int64_t offset) { clock.set((kT0 + offset) * 1000); }
};

TEST(AutoRecord, StartsLabelsAndCapsAtTen) {
    Fixture f;
    std::vector<EmergencyCandidate> eleven;
    // The first label is only blanks, so the object's id has to take its place in the stored
    // label.
    for (int i = 0; i < 11; ++i) eleven.push_back(plane("a" + std::to_string(i), i == 0 ? "  " : "DLH" + std::to_string(i)));
    eleven[1].label = "DLH1 \xC2\xB7 auto \xC2\xB7 emergency";
    eleven.push_back({"257000001", "SHIP", "ships", 3});  // another domain's candidate: ignored

    test::LogCapture log;
    auto e = f.call("aircraft", eleven);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->cap_reached);
    ASSERT_EQ(e->started.size(), 10u);
    EXPECT_EQ(e->started[0], (std::pair<std::string, std::string>{"a0", "emergency squawk 7700"}));
    EXPECT_EQ(log.matching("[autorec] emergency auto-record limit reached (10 concurrent); further triggers skipped").size(), 1u);
    EXPECT_EQ(log.matching("[autorec] \xE2\x8F\xBA a0 \xE2\x80\x94 emergency squawk 7700").size(), 1u);

    std::map<std::string, std::string> labels;
    for (const auto& s : f.reg.list()) labels[s.object_id] = s.object_label;
    EXPECT_EQ(labels.size(), 10u);
    EXPECT_EQ(labels["a0"], "a0 \xC2\xB7 auto \xC2\xB7 emergency");
    EXPECT_EQ(labels["a1"], "DLH1 \xC2\xB7 auto \xC2\xB7 emergency");  // no second suffix
    // Ten recordings, a0 to a9, use up the limit, so the eleventh candidate is skipped and not
    // queued.
    EXPECT_FALSE(labels.count("a10"));
    EXPECT_TRUE(f.reg.tracked_ids("ships").empty());

    EXPECT_EQ(bj::serialize(auto_record_event_json(AutoRecordEvent{true, {{"a0", "why"}}, {"s"}})),
              R"({"capReached":true,"max":10,"started":[{"label":"a0","why":"why"}],"stopped":["s"]})");

    // Still over the limit: told again only 600 s after the last time.
    f.at(300);
    // The cap is still exceeded, but 300 seconds after the first notice the call stays silent. At
    // 600 it reports again, with nothing started.
    EXPECT_FALSE(f.call("aircraft", eleven));
    f.at(600);
    auto again = f.call("aircraft", eleven);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->cap_reached);
    EXPECT_TRUE(again->started.empty());
}

TEST(AutoRecord, GraceStopCoolDownAndUserStop) {
    Fixture f;
    auto e = f.call("aircraft", {plane("4ca1d3", "DLH1")});
    ASSERT_TRUE(e);
    const std::string id = f.reg.list().at(0).id;
    f.reg.ingest("aircraft", *json::parse(R"({"states":[{"id":"4ca1d3"}]})"), kT0);

    // Not listed from 10 s on: missing from then, stopped 600 s later.
    f.at(10);
    EXPECT_FALSE(f.call("aircraft", {}));
    // The aircraft was first missing at 10, so at 609 only 599 seconds have passed. The next
    // second completes the 600 and stops the recording.
    f.at(609);
    EXPECT_FALSE(f.call("aircraft", {}));
    f.at(610);
    test::LogCapture log;
    auto stop = f.call("aircraft", {});
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->stopped, std::vector<std::string>{id});
    EXPECT_TRUE(f.reg.list().empty());  // ended at once ...
    ASSERT_EQ(f.packaging.size(), 1u);  // ... packaged off the feed's task
    f.packaging[0]();
    EXPECT_EQ(log.matching("[autorec] grace expired, saved " + id + ": Saved { path: ").size(), 1u);

    // Seen again within the cool-down: not recorded; after it, recorded again.
    f.at(900);
    EXPECT_FALSE(f.call("aircraft", {plane("4ca1d3")}));
    // The stop was at 610, so 1210 is the first second at which the cool-down of 600 is over.
    f.at(1210);
    auto back = f.call("aircraft", {plane("4ca1d3")});
    ASSERT_TRUE(back);
    ASSERT_EQ(back->started.size(), 1u);

    // The user stops it while the emergency goes on: noticed quietly, then the cool-down.
    ASSERT_TRUE(f.reg.stop(f.reg.list().at(0).id));
    // The cool-down runs from the call that notices the stop, at 1215, and not from the stop
    // itself at 1210. Counted from the stop it would have ended by 1814, where the next check
    // still expects nothing.
    f.at(1215);
    EXPECT_FALSE(f.call("aircraft", {plane("4ca1d3")}));
    f.at(1814);
    EXPECT_FALSE(f.call("aircraft", {plane("4ca1d3")}));
    f.at(1815);
    EXPECT_TRUE(f.call("aircraft", {plane("4ca1d3")}));
}

TEST(AutoRecord, ObjectsRecordedAlreadyAndQuietCalls) {
    Fixture f;
    ASSERT_TRUE(f.reg.start("aircraft", "4ca1d3", "mine", std::nullopt));
    // Ids compare without case and surrounding blanks.
    EXPECT_FALSE(f.call("aircraft", {plane(" 4CA1D3 ")}));
    EXPECT_EQ(f.reg.list().size(), 1u);
    EXPECT_FALSE(f.call("aircraft", {}));
    EXPECT_FALSE(f.rec.run(&f.reg, "aircraft", {plane("abc")}, false));  // switched off
    EXPECT_EQ(f.reg.list().size(), 1u);
}

TEST(AutoRecord, RunningAutoSessionsAreAdoptedAfterARestart) {
    Fixture f;
    for (int i = 0; i < 10; ++i) {
        // Each call lists a single aircraft, so the earlier ones are already missing. They keep
        // running because the clock stands still and no grace time passes.
        ASSERT_TRUE(f.call("aircraft", {plane("a" + std::to_string(i))}));
    }
    ASSERT_TRUE(f.reg.start("ships", "257000001", "not automatic", std::nullopt));

    // A new process: the registry reloads, a fresh table adopts the ten.
    TrackingRegistry reg(f.dir.path() / "work" / "tracked", &f.clock);
    reg.load();
    AutoRecorder rec(&f.clock, [](std::function<void()> j) { j(); });
    // Eleven recordings were running, but the one for ships was started by hand and is not
    // adopted, so it does not count towards the limit.
    EXPECT_EQ(rec.adopt(reg), 10u);
    EXPECT_EQ(rec.active(), 10u);
    auto capped = rec.run(&reg, "aircraft", {plane("a0"), plane("new")}, true);
    ASSERT_TRUE(capped);
    EXPECT_TRUE(capped->cap_reached);  // the limit holds across the restart
    EXPECT_TRUE(capped->started.empty());

    // Not listed any more: they stop after the grace like any other.
    f.at(5);
    (void)rec.run(&reg, "aircraft", {plane("a0")}, true);
    f.at(605);
    // Nine were last listed at least 600 seconds ago and stop together, while a0 was listed in
    // every call and keeps recording.
    auto stopped = rec.run(&reg, "aircraft", {plane("a0")}, true);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->stopped.size(), 9u);
    EXPECT_EQ(reg.tracked_ids("aircraft"), std::vector<std::string>{"a0"});
    EXPECT_EQ(reg.tracked_ids("ships").size(), 1u);
}

}  // namespace
}  // namespace vx::recording
