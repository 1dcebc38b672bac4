// The update check: the version grammar, the manifest reading, the offer's address rules, and a
// check against a loopback download site.
#include <gtest/gtest.h>

#include <mutex>

#include "base/json.hpp"
#include "online/online_test_support.hpp"
#include "online/update_check.hpp"
#include "support/log_capture.hpp"
#include "support/net_test_support.hpp"

namespace vx::online {
namespace {

// Takes an update manifest from text to a notice: the text is parsed, its version is compared with
// the running 1.1.0, its address is checked against the site, and a resulting offer is pushed to
// the application. The early tests call these steps directly with literals, and the fixture runs
// them together against a loopback server. Failures do not surface as errors from the check; they
// come back as a result that offers nothing. The notice test relies on remembered version texts
// that outlive a single call, so the order of its steps matters.
const DownloadSite kSite{"https://vantorix.app", "vantorix.app"};

TEST(UpdateVersion, FollowsTheNumericGrammar) {
    struct Case {
        const char* text;
        std::optional<NumericVersion> v;
    };
    // Missing parts count as zero, so V2 equals 2.0.0, and leading zeros are dropped, so 01.010.0
    // is 1.10.0. One v or one plus sign may lead, and outer white space is trimmed, the no-break
    // space included. A part must fit 64 unsigned bits: 18446744073709551615 is accepted and the
    // next number is refused, not wrapped.
    const Case cases[] = {
        {"1.2.0", NumericVersion{1, 2, 0}},   {"v1.2.0", NumericVersion{1, 2, 0}},
        {"V2", NumericVersion{2, 0, 0}},      {" \t1.2.0\u00a0\n", NumericVersion{1, 2, 0}},
        {"1.2", NumericVersion{1, 2, 0}},     {"+1.2.0", NumericVersion{1, 2, 0}},
        {"01.010.0", NumericVersion{1, 10, 0}}, {"18446744073709551615", NumericVersion{18446744073709551615ull, 0, 0}},
        {"18446744073709551616", {}},         {"1.2.0-beta", {}},
        {"1.2.0+build5", {}},                 {"1.2.3.4", {}},
        {"1..2", {}},                         {"1.", {}},
        {".1", {}},                           {"+", {}},
        {"++1", {}},                          {"v", {}},
        {"", {}},                             {"latest", {}},
        {"1. 2", {}},                         {"vv1", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_numeric_version(c.text), c.v) << '"' << c.text << '"';
}

TEST(UpdateManifest, IsReadStrictly) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Field names are matched by case, so Version with a number is an unknown field and is
    // ignored, while released with a number is a known field of the wrong type. Unlike an
    // announcement file, an empty text is an error here, though an empty object is accepted.
    const Case cases[] = {
        {R"({"version":"1.2.0","url":"","notes":"n","released":"2026-01-01","extra":7})", true},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{\"version\":\"1.2.0\"}  \n", true},
        {"{}", true},
        {R"({"version":"1.2.0","version":"1.3.0"})", false},
        {R"({"released":20260101})", false},
        {R"({"notes":null})", false},
        {R"({"version":"1.2.0"} x)", false},
        {R"(["1.2.0"])", false},
        {"", false},
        {R"({"Version":7})", true},
    };
    for (const auto& c : cases) {
        auto m = parse_update_manifest(c.text);
        EXPECT_EQ(m.ok(), c.ok) << c.text;
        if (!m.ok()) {
            EXPECT_TRUE(m.error().starts_with("bad manifest: ")) << m.error();
        }
    }
    EXPECT_EQ(parse_update_manifest(R"({"version":"1","version":"2"})").error(),
              "bad manifest: duplicate field `version`");
}

TEST(UpdateOffer, ComparesVersionsAndKeepsOnlyAddressesOnTheSite) {
    struct Case {
        const char* version;
        const char* url;
        bool offered;
        const char* latest;
        const char* offered_url;
        bool url_line;
    };
    // Parts are compared as numbers, so 1.10.0 is newer than 1.1.0. An offer shows the manifest's
    // version text trimmed but otherwise unchanged, v included. An empty address quietly becomes
    // the site's index page; one outside the two download prefixes does too, with a log line. The
    // host must match in full, so a longer name that starts with vantorix.app does not pass.
    // Without an offer the manifest's address and notes are dropped, as the 1.0.9 row shows.
    const Case cases[] = {
        {"v1.2.0", "https://vantorix.app/download/Vantorix-1.2.0.tar.gz", true, "v1.2.0", "https://vantorix.app/download/Vantorix-1.2.0.tar.gz", false},
        {" 1.2.0 ", "", true, "1.2.0", "https://vantorix.app/download/index.html", false},
        {"2", "https://www.vantorix.app/download/", true, "2", "https://www.vantorix.app/download/", false},
        {"1.10.0", "https://vantorix.app/download/", true, "1.10.0", "https://vantorix.app/download/", false},
        {"1.2.0", "http://vantorix.app/download/x", true, "1.2.0", "https://vantorix.app/download/index.html", true},
        {"1.2.0", "HTTPS://VANTORIX.APP/download/x", true, "1.2.0", "https://vantorix.app/download/index.html", true},
        {"1.2.0", "https://vantorix.app.evil.example/download/x", true, "1.2.0", "https://vantorix.app/download/index.html", true},
        {"1.1", "", false, "1.1.0", "https://vantorix.app/download/index.html", false},
        {"1.1.0", "", false, "1.1.0", "https://vantorix.app/download/index.html", false},
        {"1.0.9", "https://vantorix.app/download/old", false, "1.1.0", "https://vantorix.app/download/index.html", false},
        {"1.2.0-beta", "", false, "1.1.0", "https://vantorix.app/download/index.html", false},
    };
    for (const auto& c : cases) {
        test::LogCapture logs;
        auto r = evaluate_update_manifest({c.version, "", c.url, " notes "}, kSite);
        EXPECT_EQ(!r.up_to_date, c.offered) << c.version;
        EXPECT_EQ(r.latest, c.latest) << c.version;
        EXPECT_EQ(r.url, c.offered_url) << c.version << " " << c.url;
        EXPECT_EQ(r.notes, c.offered ? "notes" : "") << c.version;
        EXPECT_EQ(r.current, "1.1.0");
        EXPECT_TRUE(r.reachable);
        EXPECT_EQ(logs.matching("using the canonical installer URL").size(), c.url_line ? 1u : 0u) << c.url;
    }
    // A fresh capture is needed for the exact comparison below, as the one in the loop ends with
    // each round.
    test::LogCapture logs;
    (void)evaluate_update_manifest({"1.2.0", "", "http://vantorix.app/x", ""}, kSite);
    EXPECT_EQ(logs.all(),
              "[update] manifest url \"http://vantorix.app/x\" is not in [\"https://vantorix.app/download/\", "
              "\"https://www.vantorix.app/download/\"] - using the canonical installer URL\n");
    EXPECT_EQ(json::to_text(boost::json::value_from(up_to_date_result(kSite))),
              R"({"current":"1.1.0","latest":"1.1.0","url":"https://vantorix.app/download/index.html","notes":"","upToDate":true,"reachable":true})");
}

class UpdateSiteTest : public ::testing::Test {
protected:
    test::NoProxyEnvironment no_proxy_;
    std::mutex mutex_;
    test::Answer answer_{200, "{}"};
    test::LoopbackServer server_{[this](const test::RecordedRequest& req, test::Exchange& ex) {
        std::lock_guard lock(mutex_);
        // Other paths get 404, so a check that asked for the wrong file would come back as
        // unreachable.
        if (req.target == "/download/version.json") test::give(ex, answer_);
        else ex.respond(404, "");
    }};
    // The trailing slash is removed because the base has none in kSite, where paths are appended
    // to it. The host stays vantorix.app, so the manifest is fetched from loopback while its
    // address is still judged by the real site's rules.
    DownloadSite site() {
        std::string base = server_.url("/");
        base.pop_back();
        return {base, "vantorix.app"};
    }
    UpdateCheckResult check(test::Answer a) {
        {
            // The inner block releases the mutex before the check runs. Held any longer, it would
            // block the handler, which needs it to answer, and the check would wait for a reply
            // that cannot come.
            std::lock_guard lock(mutex_);
            answer_ = std::move(a);
        }
        return test::run_awaitable(check_for_update(site()));
    }
};

TEST_F(UpdateSiteTest, ReportsAnOfferAndEveryFailureAsUnreachable) {
    auto offer = check({200, R"({"version":"1.2.0","url":"https://vantorix.app/download/v1.2.0/","notes":"Faster maps"})"});
    EXPECT_FALSE(offer.up_to_date);
    EXPECT_EQ(offer.url, "https://vantorix.app/download/v1.2.0/");
    EXPECT_EQ(server_.requests().at(0).header("User-Agent"), "Vantorix/1.1.0");

    test::LogCapture logs;
    auto down = check({503, "busy"});
    EXPECT_FALSE(down.reachable);
    EXPECT_TRUE(down.up_to_date);
    EXPECT_EQ(down.latest, "1.1.0");
    EXPECT_EQ(logs.matching("unreachable or unusable (HTTP 503) - offering nothing").size(), 1u) << logs.all();

    auto dated = check({200, R"({"version":"1.2.0","released":20260101})"});
    EXPECT_FALSE(dated.reachable);

    // A manifest that parses but names no numeric version still counts as reachable, unlike the
    // one above, whose numeric released field made it unreadable. Neither leads to an offer.
    auto word = check({200, R"({"version":"soon"})"});
    EXPECT_TRUE(word.reachable);
    EXPECT_TRUE(word.up_to_date);
    EXPECT_EQ(logs.matching("[update] manifest version \"soon\" is not a numeric version - treating as up to date").size(), 1u);
}

// The remembered text is not tied to the application handle, since note_notified_version takes
// none. The versions used here must therefore not have been announced earlier in the same process,
// or the first push would be missing.
TEST(UpdateNotice, IsPushedOncePerVersionText) {
    test::CapturingApp app;
    auto offer = evaluate_update_manifest({"7.0.0", "", "", "n"}, kSite);
    announce_if_new(app, offer);
    announce_if_new(app, offer);
    auto events = app.taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "update-available");
    EXPECT_EQ(json::to_text(events[0].second), R"({"latest":"7.0.0","notes":"n","url":"https://vantorix.app/download/index.html"})");

    // A manual check that found a version first keeps the task quiet about it.
    EXPECT_TRUE(note_notified_version("7.1.0"));
    announce_if_new(app, evaluate_update_manifest({"7.1.0", "", "", ""}, kSite));
    EXPECT_TRUE(app.taken().empty());
    // v7.1.0 and 7.1.0 are the same version by number but different texts, so this one is pushed
    // again.
    announce_if_new(app, evaluate_update_manifest({"v7.1.0", "", "", ""}, kSite));
    EXPECT_EQ(app.taken().size(), 1u) << "the slot compares the exact text";
}

}  // namespace
}  // namespace vx::online
