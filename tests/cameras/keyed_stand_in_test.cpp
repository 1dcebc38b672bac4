// The backend's keyed road-camera sources against the real stand-in, with its faults switched on
// through /control/cameras: what each source answers to each fault, and that the DATEX II reader
// never fetches the stand-in's external-entity DTD.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.hpp"
#include "cameras/netraveldata.hpp"
#include "cameras/utic.hpp"
#include "cameras/vegvesen.hpp"
#include "support/fakeworld_process.hpp"
#include "support/log_capture.hpp"
#include "support/net_test_support.hpp"

namespace vx::cameras {
namespace {

namespace bj = boost::json;

class KeyedStandIn : public ::testing::Test {
protected:
    // Started here and held by pointer, so that the process runs only for the length of the suite
    // and not from program start.
    static void SetUpTestSuite() { world_ = new test::FakeworldProcess(); }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override {
        if (!world_->has("utic")) GTEST_SKIP() << "fakeworld is not built next to the tests";
    }
    // A call such as fault("utic", "503") requests /control/cameras?utic=503. The setting holds
    // until it is replaced, apart from faults that wear off by themselves, such as 401once.
    void fault(const std::string& source, const std::string& f) { world_->control("/control/cameras?" + source + "=" + f); }

    // The index cache is local to the call, so an index read under one fault cannot hide the next.
    // It outlives the fetch, which has finished when run_awaitable returns.
    Result<bj::array> utic(std::string key = "fw-utic-key") {
        UticStreamIndexCache fresh;  // every call fetches the index
        UticAccess a{world_->url("utic"), world_->url("utic_stream"), nullptr, &fresh, nullptr};
        return test::run_awaitable(fetch_utic_cctv(a, std::move(key)));
    }
    Result<bj::array> vegvesen(std::string user = "fw-datex-user", std::string pass = "fw-datex-pass") {
        VegvesenAccess a;
        a.base_url = world_->url("vegvesen_datex");
        a.images = UrlOrigin::of(world_->url("vegvesen_images"));
        a.video = UrlOrigin::of(world_->url("vegvesen_video"));
        // Returns at once, so the pauses between retries cost no time.
        a.sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
        return test::run_awaitable(fetch_vegvesen_cctv(a, std::move(user), std::move(pass)));
    }
    Result<bj::array> netraveldata() {
        return test::run_awaitable(fetch_netraveldata_cctv({world_->url("netraveldata"), nullptr}, "fw-user", "fw-pass"));
    }

    static test::FakeworldProcess* world_;
    test::NoProxyEnvironment no_proxy_;
    test::LogCapture log_;
};
test::FakeworldProcess* KeyedStandIn::world_ = nullptr;

// The failed ASSERT leaves only this helper, so a loop over cases goes on to the next one. The
// camera count in the message is read only when the result is a success, where it exists.
void expect_failure(const Result<bj::array>& r, const std::string& want, const std::string& what) {
    ASSERT_FALSE(r.ok()) << what << ": " << r->size() << " cameras";
    EXPECT_TRUE(r.error().starts_with(want)) << what << ": " << r.error();
}

TEST_F(KeyedStandIn, Utic) {
    auto ok = utic();
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->size(), 8960u);
    EXPECT_TRUE(ok->at(0).at("hlsUrl").as_string().ends_with("/utic-hls/1000/fwStream0==")) << ok->at(0);
    expect_failure(utic("wrong-key"), "credentials rejected (UTIC's key check returned FAIL)", "a key the service does not know");
    // Size is limited at three points. A declared length of 8388609, one over 8 MiB, is refused
    // from the header; a body without a usable length is stopped once it passes the limit; and a
    // small archive is stopped when its sheet unpacks too far. The last row has a readable
    // catalogue and index with no camera id in common, which is an error and not an empty list.
    const std::pair<std::string, std::string> cases[] = {
        {"ip", "credentials rejected: this UTIC key is registered to a different IP range."},
        {"keyfail", "credentials rejected (UTIC's key check returned FAIL)"},
        {"401", "HTTP 401 \u2014 credentials rejected"},
        {"403", "HTTP 403 \u2014 refused"},
        {"302", "utic HTTP 302"},
        {"503", "utic HTTP 503"},
        {"204", "utic HTTP 204"},
        {"html", "utic: catalogue is not an .xlsx (the key may have been rejected)"},
        {"truncated", "catalogue body: "},
        {"declared", "utic: catalogue declares 8388609 bytes, over the limit"},
        {"streamed", "utic: catalogue exceeded 8388608 bytes"},
        {"member", "utic: xl/worksheets/sheet1.xml decompresses past the size limit"},
        {"noshared", "utic: the catalogue and the stream index no longer share any camera ids"},
    };
    for (const auto& [f, want] : cases) {
        fault("utic", f);
        expect_failure(utic(), want, f);
    }
    // The source does not retry a 401 within one call: the first call uses up the fault and fails,
    // and the second succeeds.
    fault("utic", "401once");
    expect_failure(utic(), "HTTP 401", "401once, first call");
    EXPECT_TRUE(utic().ok()) << "401once, second call";
    fault("utic", "ok");
}

TEST_F(KeyedStandIn, Vegvesen) {
    auto ok = vegvesen();
    ASSERT_TRUE(ok.ok()) << ok.error();
    // An ASSERT, because the entries are indexed below.
    ASSERT_EQ(ok->size(), 900u);
    EXPECT_EQ(ok->at(0).at("name").as_string(), "E6 Fjell & fj\u00f8rd 0");
    EXPECT_EQ(ok->at(0).at("area").as_string(), "Vestland <0>");
    EXPECT_EQ(ok->at(0).at("refreshSec").to_number<std::int64_t>(), 30);
    EXPECT_TRUE(ok->at(0).at("hlsUrl").is_string());
    // A camera without video keeps the hlsUrl key with a null value, so readers can rely on the
    // key being there.
    EXPECT_TRUE(ok->at(1).at("hlsUrl").is_null());
    expect_failure(vegvesen("fw-datex-user", "wrong"), "HTTP 401 \u2014 credentials rejected", "a wrong password");

    // A cut-off table is reported as an XML error here, whereas UTIC reports a body error. The
    // limit is 67108864 bytes, 64 MiB, and the declared case is one byte over it.
    const std::pair<std::string, std::string> cases[] = {
        {"403", "HTTP 403 \u2014 refused (a firewall or proxy is as likely as a bad key)"},
        {"302", "vegvesen HTTP 302"},
        {"503", "vegvesen HTTP 503"},
        {"204", "vegvesen HTTP 204"},
        {"html", "xml: "},
        {"truncated", "xml: "},
        {"declared", "body: the site table declares 67108865 bytes, over the limit"},
        {"streamed", "body: the site table exceeded 67108864 bytes"},
    };
    for (const auto& [f, want] : cases) {
        fault("vegvesen", f);
        expect_failure(vegvesen(), want, f);
    }

    // Two connections closed unanswered: two quick retries, then the table.
    fault("vegvesen", "refused");
    auto again = vegvesen();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->size(), 900u);
    EXPECT_EQ(log_.matching("[roadcams] vegvesen: recovered on attempt 3 of 3").size(), 1u);
    // The log covers the whole test, so exactly two retry lines also show that the statuses and
    // broken bodies above were not retried.
    EXPECT_EQ(log_.matching("), retrying").size(), 2u);

    // A Latin-1 byte that is not valid UTF-8 becomes U+FFFD and the rest of the name survives.
    // Netraveldata, in contrast, refuses such a body.
    fault("vegvesen", "latin1");
    auto latin = vegvesen();
    ASSERT_TRUE(latin.ok()) << latin.error();
    EXPECT_EQ(latin->at(0).at("name").as_string(), "E6 Fjell & fj\ufffdrd 0");

    // The unknown entity stays in the name as the literal text &xxe; and the table is still read.
    fault("vegvesen", "dtd");
    auto dtd = vegvesen();
    ASSERT_TRUE(dtd.ok()) << dtd.error();
    EXPECT_EQ(dtd->at(0).at("name").as_string(), "E6 Fjell & fj\u00f8rd 0 &xxe;");
    auto state = json::parse(world_->control("/control/cameras?vegvesen=ok"));
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->at("datexDtdFetches").as_int64(), 0) << "the external DTD and entity are never fetched";
}

// The good fetch comes last, so it also shows that none of the faults leaves the source unusable.
TEST_F(KeyedStandIn, Netraveldata) {
    // The limit for this source is 5242880 bytes, 5 MiB. The declared case is one byte over and is
    // refused by its length, the streamed one when the bytes received pass the limit.
    const std::pair<std::string, std::string> cases[] = {
        {"401", "HTTP 401 \u2014 credentials rejected"},
        {"503", "netraveldata HTTP 503"},
        {"html", "netraveldata: static json: "},
        {"truncated", "static body: "},
        {"latin1", "netraveldata: static body is not utf-8"},
        {"declared", "netraveldata: static declares 5242881 bytes, over the limit"},
        {"streamed", "netraveldata: static exceeded 5242880 bytes"},
    };
    for (const auto& [f, want] : cases) {
        fault("netraveldata", f);
        expect_failure(netraveldata(), want, f);
    }
    fault("netraveldata", "ok");
    auto ok = netraveldata();
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->size(), 300u);
}

}  // namespace
}  // namespace vx::cameras
