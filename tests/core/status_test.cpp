/*
 * Pins the JSON text of the status report by comparing whole strings, so a renamed, reordered or
 * lost member fails a case. A case fills an AppState through its own write and set calls, while
 * the ship counters are a process-wide object beside it that the fixture's helper assigns.
 * get_status joins the two, and the result is either turned into text or, in the last case, read
 * as a plain field.
 */
#include "core/status.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "ships/ships_signals.hpp"
#include "support/process_signals.hpp"

namespace vx::core {
namespace {

std::string status_text(const AppState& state) { return json::to_text(boost::json::value_from(get_status(state))); }

// The live ship counters are process-wide and the stream tests count into them: every case starts
// from zero and leaves them as it found them.
class StatusReport : public ::testing::Test {
protected:
    // All parameters are integers, so two swapped arguments would still compile and show up only
    // as a wrong report.
    static void set_live_ship_counters(std::int64_t last, std::uint64_t received, std::uint64_t before,
                                       std::int64_t at, std::uint64_t dropped) {
        auto& c = ships::ships_feed_counters;
        c.last_message_at_ms = last;
        c.messages_received = received;
        c.received_before_connection = before;
        c.connected_at_ms = at;
        c.dropped_messages = dropped;
    }
    // No test body uses it; gtest builds a new fixture for each case, so its lifetime brackets
    // exactly one case.
    test::ProcessSignals signals_;
};

TEST_F(StatusReport, FreshStateHasEmptyEntriesInMemberOrder) {
    AppState state;
    // An unset error is printed as null, but trackedOverflow is left out altogether; the filled-in
    // case, where it is 3, does print it.
    EXPECT_EQ(status_text(state),
              R"({"aircraft":{"ok":false,"lastFetchAt":0,"lastError":null,"count":0,"liveCount":0,)"
              R"("rateLimited":false,"authMode":"","premiumLastError":null},)"
              R"("ships":{"enabled":false,"connected":false,"count":0,"liveCount":0,"lastMessageAt":0,)"
              R"("lastError":null,"messagesReceived":0,"messagesThisConnection":0,"connectedAt":0,)"
              R"("droppedMessages":0,"snapshotCount":0,"snapshotGenerated":0},)"
              R"("satellites":{"count":0,"fetchedAt":0,"source":"","blocked":false,"note":""},)"
              R"("ground":{"enabled":false,"count":0,"lastFetchAt":0,"lastError":null,"feedsOk":0,"feedsFailed":0}})");
}

TEST_F(StatusReport, FilledInStateWithTheLiveShipCounters) {
    AppState state;
    state.aircraft_status.write([](auto& a) {
        a.ok = true;
        a.last_fetch_at = 1'700'000'000'123;
        a.count = 812;
        a.live_count = 640;
        a.rate_limited = true;
        a.auth_mode = "oauth";
        a.premium_last_error = "radarbox: 401";
        a.tracked_overflow = 3;
    });
    state.ships_status.write([](auto& s) {
        s.enabled = true;
        s.connected = true;
        s.count = 4000;
        s.live_count = 3500;
        s.last_error = "stream closed";
        // The stored copies of the live counters are not reported.
        s.last_message_at = 1;
        s.messages_received = 2;
        s.messages_this_connection = 3;
        s.connected_at = 4;
        s.dropped_messages = 5;
        s.snapshot_count = 9000;
        s.snapshot_generated = 1'699'999'000;
    });
    state.set_satellite_source_status("tlemirror", true, "Limited backup set (1200 satellites)");
    // The satellites entry has two sources: source, blocked and note come from the call above,
    // fetchedAt and count from this snapshot, whose two records give count 2.
    state.satellites_snapshot.set(satellites::SatellitesSnapshot{1'699'990'000, {{"ISS", "1 25544", "2 25544", "stations"},
                                                                                 {"HST", "1 20580", "2 20580", "science"}}});
    state.ground_status.write([](auto& g) {
        g.enabled = true;
        g.count = 77;
        g.last_fetch_at = 1'700'000'000'000;
        g.last_error = "septa_philly: timeout";
        g.feeds_ok = 4;
        g.feeds_failed = 1;
    });
    // 120 received less 100 from before the connection gives messagesThisConnection 20. None of
    // the reported values equals its stored copy above, so reading a copy would show.
    set_live_ship_counters(1'700'000'000'500, 120, 100, 1'699'999'999'000, 6);
    // The note line needs the raw string delimiter x, because its text contains a closing
    // parenthesis followed by a quote, which would end a plain raw string early.
    EXPECT_EQ(status_text(state),
              R"({"aircraft":{"ok":true,"lastFetchAt":1700000000123,"lastError":null,"count":812,"liveCount":640,)"
              R"("rateLimited":true,"authMode":"oauth","premiumLastError":"radarbox: 401","trackedOverflow":3},)"
              R"("ships":{"enabled":true,"connected":true,"count":4000,"liveCount":3500,"lastMessageAt":1700000000500,)"
              R"("lastError":"stream closed","messagesReceived":120,"messagesThisConnection":20,)"
              R"("connectedAt":1699999999000,"droppedMessages":6,"snapshotCount":9000,"snapshotGenerated":1699999000},)"
              R"("satellites":{"count":2,"fetchedAt":1699990000,"source":"tlemirror","blocked":true,)"
              R"x("note":"Limited backup set (1200 satellites)"},)x"
              R"("ground":{"enabled":true,"count":77,"lastFetchAt":1700000000000,"lastError":"septa_philly: timeout",)"
              R"("feedsOk":4,"feedsFailed":1}})");
}

TEST_F(StatusReport, MessagesThisConnectionNeverWrapsAround) {
    AppState state;
    // 100 less 120 in unsigned 64-bit arithmetic would be 18446744073709551596; the report has to
    // stop at 0 instead.
    set_live_ship_counters(0, 100, 120, 0, 0);
    EXPECT_EQ(get_status(state).ships.messages_this_connection, 0u);
}

}  // namespace
}  // namespace vx::core
