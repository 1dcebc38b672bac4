// get_satellite_info: the number's normalisation, the record's labels and RCS rules, and the
// per-number cache with its two lifetimes.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "base/json.hpp"
#include "satellites/satcat_lookup.hpp"

namespace vx::satellites {
namespace {

namespace bj = boost::json;
namespace asio = boost::asio;

// Blanks around the number go, the no-break space included, and so do leading zeros, so that
// different spellings of one number come out as the same text and can share a cache entry.
TEST(SatcatLookup, Normalisation) {
    EXPECT_EQ(normalise_norad("25544"), "25544");
    EXPECT_EQ(normalise_norad("025544"), "25544");
    EXPECT_EQ(normalise_norad(" \t25544\u00a0"), "25544");
    // Refused input gives no value at all: "000" has nothing left once its zeros go, a sign or an
    // inner blank is not repaired, and the last entry holds Arabic-Indic digits, which are digits
    // in Unicode but not in ASCII.
    for (const char* bad : {"", "000", "+25544", "-1", "ISS", "255a4", "25 544", "\u0661\u0662"}) {
        EXPECT_EQ(normalise_norad(bad), std::nullopt) << bad;
    }
}

TEST(SatcatLookup, RecordTable) {
    struct Case {
        const char* body;
        const char* expected;  // the reply's JSON text, or "null"
    };
    // A numeric RCS above zero is rounded to two places and wins over RCS_SIZE (12.3456 gives
    // 12.35 m²), zero falls back to the size class, and a text RCS passes through without a unit.
    // Codes without a label are kept as they came, and matching is case-sensitive, so "prc" stays
    // "prc". A blank or non-text field reads as null. A record with only a decay date and a status
    // gives no info, nor does a body that is not an array holding an object.
    const std::vector<Case> cases = {
        {R"([{"OBJECT_TYPE":"PAY","OWNER":"PRC","LAUNCH_DATE":" 2021-04-29 ","LAUNCH_SITE":"WSC","DECAY_DATE":null,
             "RCS":12.3456,"RCS_SIZE":"LARGE","OPS_STATUS_CODE":"+"}])",
         R"({"object_type":"Payload","country":"China","launch_date":"2021-04-29","launch_site":"Wenchang, China",)"
         R"("decay_date":null,"rcs_size":"12.35 m²","status":"Operational"})"},
        {R"([{"OBJECT_TYPE":"DEB","OWNER":"CIS","RCS":0,"RCS_SIZE":"MEDIUM","OPS_STATUS_CODE":"++"}])",
         R"({"object_type":"Debris","country":"Russia / CIS","launch_date":null,"launch_site":null,)"
         R"x("decay_date":null,"rcs_size":"Medium (0.1–1 m²)","status":"++"})x"},
        {R"([{"OWNER":"XYZ","RCS":null}])",
         R"({"object_type":null,"country":"XYZ","launch_date":null,"launch_site":null,"decay_date":null,)"
         R"("rcs_size":null,"status":null})"},
        {R"([{"OWNER":"prc","RCS":"0.5","LAUNCH_SITE":"NOWHERE","OBJECT_TYPE":"R/B","DECAY_DATE":"2020-01-01"}])",
         R"({"object_type":"Rocket body","country":"prc","launch_date":null,"launch_site":"NOWHERE",)"
         R"("decay_date":"2020-01-01","rcs_size":"0.5","status":null})"},
        {R"([{"OWNER":"  ","OBJECT_TYPE":7,"LAUNCH_DATE":"1998-11-20"}])",
         R"({"object_type":null,"country":null,"launch_date":"1998-11-20","launch_site":null,"decay_date":null,)"
         R"("rcs_size":null,"status":null})"},
        {R"([{"DECAY_DATE":"2020-01-01","OPS_STATUS_CODE":"D"}])", "null"},
        {R"([])", "null"},
        {R"(["PAY"])", "null"},
        {R"([25544])", "null"},
        {R"({"OBJECT_TYPE":"PAY"})", "null"},
        {"No SATCAT records found", "null"},
    };
    for (const Case& c : cases) {
        auto info = satcat_info_from_body(c.body);
        EXPECT_EQ(info ? json::to_text(bj::value_from(*info)) : "null", c.expected) << c.body;
    }
}

TEST(SatcatLookup, CachedPerNumberWithTwoLifetimes) {
    std::vector<std::string> urls;
    std::string answer = R"([{"OBJECT_TYPE":"PAY","OWNER":"ISS"}])";
    auto transport = std::make_shared<net::FunctionTransport>(
        [&](const net::HttpRequest& req, const net::HttpClientConfig& config) -> net::HttpResult {
            // Only a cache miss gets this far, so the size of urls counts the requests made.
            urls.push_back(req.url);
            EXPECT_EQ(config.user_agent, "vantorix/0.1 (satellite catalog lookup)");
            EXPECT_EQ(config.timeout, std::chrono::milliseconds(8000));
            net::HttpResponse r;
            r.status = 500;  // not looked at
            r.body = answer;
            return r;
        });
    FakeClock clock;
    SatcatCache cache;
    SatcatEnv env{&clock, transport, "http://sat.test", &cache};
    // Each call has its own io_context, and run() returns once the lookup has finished, so out is
    // filled by then. The clock and the cache live outside the lambda and carry over from call to
    // call.
    auto ask = [&](std::string norad) {
        asio::io_context io;
        std::optional<SatcatInfo> out;
        asio::co_spawn(io, get_satellite_info(std::move(norad), env), [&](std::exception_ptr, std::optional<SatcatInfo> r) {
            out = std::move(r);
        });
        io.run();
        return out;
    };
    EXPECT_TRUE(ask("25544"));
    EXPECT_TRUE(ask("025544"));
    EXPECT_TRUE(ask(" 25544 "));
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0], "http://sat.test/satcat/records.php?CATNR=25544&FORMAT=json");
    // Neither text normalises to a number, so the answer is empty and the request count stays at
    // 1.
    EXPECT_FALSE(ask("00000"));
    EXPECT_FALSE(ask("abc"));
    EXPECT_EQ(urls.size(), 1u);

    // One second short of 7 days (604,800 s) the entry still answers; at exactly 7 days it is
    // fetched again. The hit in between does not extend it, as age counts from the fetch.
    clock.advance(std::chrono::seconds(604799));
    ask("25544");
    EXPECT_EQ(urls.size(), 1u);
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(ask("25544"));
    EXPECT_EQ(urls.size(), 2u);

    // The transport reads answer by reference, so changing it here changes what later requests
    // receive.
    answer = "[]";
    EXPECT_FALSE(ask("99"));
    answer = R"([{"OBJECT_TYPE":"PAY"}])";
    clock.advance(std::chrono::seconds(43199));
    EXPECT_FALSE(ask("99"));  // "not found" is remembered for 12 hours
    EXPECT_EQ(urls.size(), 3u);
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(ask("99"));
    EXPECT_EQ(urls.size(), 4u);
}

}  // namespace
}  // namespace vx::satellites
