// Gateway frames: the URL checks that come before the token, and the JPEG answer as a data: URL.
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "cameras/camera_test_support.hpp"
#include "cameras/gateway_frames.hpp"

namespace vx::cameras {
namespace {

using test::ScriptedAnswer;

TEST(GatewayFrames, SendsTheTokenOnlyToTheConfiguredGatewayHostAndPort) {
    const std::string base = "https://gw.example/v1";
    const char* off = "refusing to send the session token off-gateway";
    // An empty second value means that the URL is accepted.
    const std::pair<const char*, const char*> cases[] = {
        {"https://gw.example/frames/1.jpg?t=5", ""},
        {"HTTPS://GW.Example/f.jpg", ""},
        {"https://gw.example:443/f.jpg", ""},
        {"https://user:pw@gw.example/f.jpg", ""},
        {"http://gw.example/f.jpg", "refusing non-https url"},
        {"ftp://gw.example/f.jpg", "refusing non-https url"},
        {"https://gw.example.evil/f.jpg", off},
        {"https://evilgw.example/f.jpg", off},
        {"https://gw.example./f.jpg", off},
        {"https://gw.example:8443/f.jpg", off},
        {"https://gw.example@evil.example/f.jpg", off},
    };
    for (const auto& [url, want] : cases) {
        auto r = check_gateway_frame_url(url, base);
        EXPECT_EQ(r.ok() ? "" : r.error(), want) << url;
    }
    // A relative path has no scheme or host to compare, so it is refused as a bad URL, like text
    // that does not parse. The detail after the prefix is not compared.
    for (const char* bad : {"not a url", "/frames/1.jpg", ""}) {
        auto r = check_gateway_frame_url(bad, base);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_TRUE(r.error().starts_with("bad url: ")) << r.error();
    }
}

// The order matters: a URL that is refused must not even cause a token to be asked for.
TEST(GatewayFrames, ChecksTheUrlBeforeAskingForTheToken) {
    test::CameraGatewayStandIn gw;
    gw.tokens({std::nullopt});
    auto bad = test::run_awaitable(fetch_gateway_frame(gw.gateway(), "https://elsewhere.example/f.jpg"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "refusing to send the session token off-gateway");
    // Zero asks proves that the URL check came first.
    EXPECT_EQ(gw.asks(), 0);
    auto none = test::run_awaitable(fetch_gateway_frame(gw.gateway(), gw.base_url() + "/frames/1.jpg"));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "no gateway session");
    // A frame asks for the session once and gives up, without the 40-ask wait of the catalogue
    // fetch.
    EXPECT_EQ(gw.asks(), 1);
    EXPECT_TRUE(gw.requests().empty());
}

// A frame needs both status 200 and the JPEG start bytes. A 206 is refused even with a good body,
// and a 401 is reported at once, without the retry that the catalogue fetch makes.
TEST(GatewayFrames, AcceptsOnlyAJpegAnsweredWith200) {
    const std::string jpeg4("\xFF\xD8\xFF\xE0", 4);
    struct Case {
        ScriptedAnswer answer;
        std::string want;  // the reply or the error
    };
    // Three bytes are too few even though they match the start of a JPEG; four are enough. The
    // oversized answer declares 16777217 bytes, one over 16 MiB.
    const Case cases[] = {
        {{200, jpeg4}, "data:image/jpeg;base64," + base64::encode(jpeg4)},
        {{200, std::string("\xFF\xD8\xFF", 3)}, "gateway did not return a JPEG"},
        {{200, "<!doctype html><p>error"}, "gateway did not return a JPEG"},
        {{204, ""}, "gateway returned 204"},
        {{206, jpeg4}, "gateway returned 206"},
        {{401, ""}, "gateway returned 401"},
        {{302, ""}, "gateway returned 302"},
        {{0, "", "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 16777217\r\n\r\n\xFF\xD8"}, "body: "},
        {{0, ""}, "fetch: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        test::CameraGatewayStandIn gw;
        gw.script({c.answer});
        auto r = test::run_awaitable(fetch_gateway_frame(gw.gateway(), gw.base_url() + "/frames/1.jpg?t=9"));
        const std::string got = r.ok() ? *r : r.error();
        // A prefix check, because "body: " and "fetch: " are followed by details of the transport.
        EXPECT_TRUE(got.starts_with(c.want)) << got;
        ASSERT_EQ(gw.requests().size(), 1u) << "no second attempt";
        EXPECT_EQ(gw.requests()[0].target, "/v1/frames/1.jpg?t=9");
        EXPECT_EQ(gw.requests()[0].header("Authorization").value_or(""), "Bearer tok-1");
    }
}

}  // namespace
}  // namespace vx::cameras
