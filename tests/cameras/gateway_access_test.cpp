// The camera commands' gateway access against a loopback TLS gateway: the session wait, the one
// retry after 401, and every answer turned into a document or one error text.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.hpp"
#include "cameras/camera_test_support.hpp"
#include "cameras/catalog.hpp"

namespace vx::cameras {
namespace {

using namespace std::chrono_literals;
using test::ScriptedAnswer;

// Turns either side of the variant into one string, so a single comparison covers both. The "ok "
// prefix keeps a document from being mistaken for an error text.
std::string outcome_text(const FetchOutcome& o) {
    if (auto* v = std::get_if<boost::json::value>(&o)) return "ok " + json::to_text(*v);
    return std::get<FetchFailure>(o).text;
}

// Each ask without a token is followed by a 500 ms pause, the last one included, so giving up
// takes 40 asks and 40 pauses, 20 seconds in all. No request goes out without a token.
TEST(CameraGatewayAccess, WaitsForASessionAtMostFortyAsks) {
    test::CameraGatewayStandIn gw;
    // The last entry of the token list repeats, so this single empty one answers all 40 asks.
    gw.tokens({std::nullopt});
    auto r = test::run_awaitable(camera_gateway_fetch(gw.gateway(), kCatalogTexts));
    EXPECT_EQ(outcome_text(r), "no gateway session (offline?) \u2014 using bundled catalog");
    EXPECT_EQ(std::get<FetchFailure>(r).step, FetchStep::NoSession);
    EXPECT_EQ(gw.asks(), 40);
    EXPECT_EQ(gw.sleeps(), std::vector<std::chrono::milliseconds>(40, 500ms));
    EXPECT_TRUE(gw.requests().empty());

    // A session that appears on the seventh ask: six pauses, then the request with its token.
    gw.tokens({std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "tok-7"});
    // The pauses recorded so far stay in the list, so the second part counts from here. The ask
    // count, in contrast, starts again when tokens are set.
    auto before = gw.sleeps().size();
    // The texts passed in also select the endpoint: with kRoadcamTexts the request goes to
    // /v1/roadcams.
    auto r2 = test::run_awaitable(camera_gateway_fetch(gw.gateway(), kRoadcamTexts));
    EXPECT_EQ(outcome_text(r2), R"(ok {"cameras":[]})");
    EXPECT_EQ(gw.asks(), 7);
    EXPECT_EQ(gw.sleeps().size() - before, 6u);
    // Must hold before the first request is indexed below.
    ASSERT_EQ(gw.requests().size(), 1u);
    const auto& req = gw.requests()[0];
    EXPECT_EQ(req.target, "/v1/roadcams");
    EXPECT_EQ(req.header("Authorization").value_or(""), "Bearer tok-7");
    EXPECT_EQ(req.header("User-Agent").value_or(""), "Vantorix/1.1.0");
}

// After a 401 the fetch pauses once for 3 seconds, asks the session for its token again and sends
// one more request. If there is no token by then, the first 401 stands as the result.
TEST(CameraGatewayAccess, RetriesOnceAfter401WithTheTokenTheSessionThenHolds) {
    struct Case {
        const char* what;
        std::vector<std::optional<std::string>> tokens;
        std::vector<ScriptedAnswer> answers;
        std::string text;
        std::size_t requests;
        std::string second_token;
    };
    // An unchanged token is tried again too, as "401 twice" shows. Its third answer, a 200, must
    // stay unused, which proves that there is no third request. Once a second request has gone
    // out, its outcome counts: the dropped connection gives "fetch: " and not the earlier 401.
    const Case cases[] = {
        {"new token, then success", {"tok-a", "tok-b"}, {{401, ""}, {200, R"({"cameras":[1]})"}}, R"(ok {"cameras":[1]})", 2, "Bearer tok-b"},
        {"no token at the retry", {"tok-a", std::nullopt}, {{401, ""}}, "catalog: gateway HTTP 401", 1, ""},
        {"no token, refusal sentence kept", {"tok-a", std::nullopt}, {{401, R"({"error":"expired"})"}}, "catalog: expired", 1, ""},
        {"401 twice", {"tok-a", "tok-a"}, {{401, ""}, {401, ""}, {200, "{}"}}, "catalog: gateway HTTP 401", 2, "Bearer tok-a"},
        {"401 then a dropped connection", {"tok-a", "tok-b"}, {{401, ""}, {0, ""}}, "fetch: ", 2, "Bearer tok-b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::CameraGatewayStandIn gw;
        gw.tokens(c.tokens);
        gw.script(c.answers);
        auto r = test::run_awaitable(camera_gateway_fetch(gw.gateway(), kCatalogTexts));
        // Only the start is compared, because the transport's own wording follows "fetch: ".
        EXPECT_TRUE(outcome_text(r).starts_with(c.text)) << outcome_text(r);
        EXPECT_EQ(gw.requests().size(), c.requests);
        // Exactly one pause, also when no token follows it and no second request is made.
        EXPECT_EQ(gw.sleeps(), std::vector<std::chrono::milliseconds>{3000ms});
        if (c.requests == 2) {
            EXPECT_EQ(gw.requests()[1].header("Authorization").value_or(""), c.second_token);
        }
    }
}

// Status is judged before the body: among these codes only 200 leads to parsing, and the others
// become Status failures. An "error" string in the body replaces the status wording.
TEST(CameraGatewayAccess, TurnsEveryAnswerIntoTheDocumentOrOneText) {
    struct Case {
        ScriptedAnswer answer;
        const FetchTexts* texts;
        std::string text;  // "ok {json}" or the error's start
        FetchStep step;
        int status;
    };
    // White space after the JSON is accepted, but an empty 200 is BadJson. An "error" that is not
    // a string, or a body that is not an object, falls back to the status. The last row declares
    // 67108865 bytes, one over 64 MiB, and gives a Body failure with status 0 although the reply
    // said 200.
    const Case cases[] = {
        {{200, "[1,2]  \n"}, &kRoadcamTexts, "ok [1,2]", FetchStep::Status, 0},
        {{204, ""}, &kRoadcamTexts, "roadcams: gateway HTTP 204", FetchStep::Status, 204},
        {{200, ""}, &kRoadcamTexts, "roadcams json: ", FetchStep::BadJson, 200},
        {{200, "<!doctype html><p>down"}, &kRoadcamTexts, "roadcams json: ", FetchStep::BadJson, 200},
        {{503, R"({"error":"maintenance"})"}, &kCatalogTexts, "catalog: maintenance", FetchStep::Status, 503},
        {{503, R"({"error":5})"}, &kCatalogTexts, "catalog: gateway HTTP 503", FetchStep::Status, 503},
        {{302, ""}, &kCatalogTexts, "catalog: gateway HTTP 302", FetchStep::Status, 302},
        {{403, R"(["error"])"}, &kCatalogTexts, "catalog: gateway HTTP 403", FetchStep::Status, 403},
        {{0, "", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 67108865\r\n\r\n{"}, &kCatalogTexts,
         "body: ", FetchStep::Body, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.body + c.answer.raw.substr(0, 20));
        test::CameraGatewayStandIn gw;
        gw.script({c.answer});
        auto r = test::run_awaitable(camera_gateway_fetch(gw.gateway(), *c.texts));
        const auto text = outcome_text(r);
        EXPECT_TRUE(text.starts_with(c.text)) << text;
        // Step and status are checked only for failures, so their values in the first row have no
        // effect.
        if (auto* f = std::get_if<FetchFailure>(&r)) {
            EXPECT_EQ(f->step, c.step);
            EXPECT_EQ(f->status, c.status);
        }
        // One request per case: the redirect is not followed, and neither a 503 nor a 403 is tried
        // again.
        EXPECT_EQ(gw.requests().size(), 1u);
    }
}

// Of the statuses, 401 and 403 count as Refused and the others tried as Server, even a 204. No
// session, a client error and a body error all count as Transport.
TEST(CameraGatewayAccess, SortsCatalogueFailuresIntoKinds) {
    // The error text is empty in every row, so the kind must come from the step and the status
    // alone.
    const std::pair<FetchFailure, const char*> cases[] = {
        {{"", FetchStep::NoSession}, "Transport"}, {{"", FetchStep::Client}, "Transport"},
        {{"", FetchStep::Body}, "Transport"},      {{"", FetchStep::BadJson, 200}, "BadJson"},
        {{"", FetchStep::Status, 401}, "Refused"}, {{"", FetchStep::Status, 403}, "Refused"},
        {{"", FetchStep::Status, 503}, "Server"},  {{"", FetchStep::Status, 204}, "Server"},
    };
    for (const auto& [f, want] : cases) EXPECT_EQ(kind_name(failure_kind(f)), want) << f.status;
}

}  // namespace
}  // namespace vx::cameras
