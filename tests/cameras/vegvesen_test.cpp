// Norwegian DATEX II cameras: the attempts after quick transport failures (injected clock and
// sleep), the statuses and the body cap against a loopback server, and the site table's reading
// rules (namespaces, entities, CDATA, the first value winning, the URL hosts, the refresh bounds).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <deque>
#include <mutex>

#include "base/json.hpp"
#include "cameras/vegvesen.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/net_test_support.hpp"

namespace vx::cameras {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

const UrlOrigin kImages = UrlOrigin::of("https://webkamera.example");
const UrlOrigin kVideo = UrlOrigin::of("https://kamera.example");

// One site record; fields left empty are not written.
struct SiteXml {
    // The defaults alone make a site that is kept, so a test changes just what it is about. The
    // order of the fields matters: SiteXml{"keep", "60", "10"} fills id, lat and lon by position.
    std::string id = "3000001", lat = "59.91", lon = "10.75", still = "https://webkamera.example/kamera?id=1";
    std::string name, video, freq, extra;
};

// Values go in unescaped, which lets a test put entities, CDATA or further elements into the
// markup. extra comes last in the record, so an element repeated there is a second value after the
// first.
std::string record(const SiteXml& s) {
    std::string x = "<d:cctvCameraMetadataRecord>";
    if (!s.id.empty()) x += "<d:cctvCameraIdentification>" + s.id + "</d:cctvCameraIdentification>";
    if (!s.name.empty()) x += "<d:cctvCameraSiteLocalDescription><d:values><d:value lang=\"no\">" + s.name + "</d:value></d:values></d:cctvCameraSiteLocalDescription>";
    x += "<d:cctvCameraRecord><d:cctvCameraLocation><d:pointByCoordinates><d:pointCoordinates>";
    if (!s.lat.empty()) x += "<d:latitude>" + s.lat + "</d:latitude>";
    if (!s.lon.empty()) x += "<d:longitude>" + s.lon + "</d:longitude>";
    x += "</d:pointCoordinates></d:pointByCoordinates></d:cctvCameraLocation></d:cctvCameraRecord>";
    if (!s.still.empty()) x += "<d:stillImageUrl><d:urlLinkAddress>" + s.still + "</d:urlLinkAddress></d:stillImageUrl>";
    if (!s.video.empty()) x += "<d:videoUrl><d:urlLinkAddress>" + s.video + "</d:urlLinkAddress></d:videoUrl>";
    if (!s.freq.empty()) x += "<d:cctvStillImageUpdateFrequency>" + s.freq + "</d:cctvStillImageUpdateFrequency>";
    return x + s.extra + "</d:cctvCameraMetadataRecord>";
}

std::string table(const std::vector<SiteXml>& sites, const std::string& prolog = "") {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + prolog +
                    "<d:d2LogicalModel xmlns:d=\"http://datex2.eu/schema/2/2_0\"><d:payloadPublication><d:genericPublicationExtension>";
    for (const auto& s : sites) x += record(s);
    return x + "</d:genericPublicationExtension></d:payloadPublication></d:d2LogicalModel>";
}

Result<bj::array> parse(const std::string& xml) { return parse_vegvesen_site_table(xml, kImages, kVideo); }

TEST(Vegvesen, ReadsTheSiteTable) {
    // Each field tests a reading rule: &amp; and &#xE6; are decoded, +120 is read as 120, the
    // orientation loses its outer blanks, CDATA keeps its angle brackets, and the second
    // identification in extra must not displace 3000001.
    SiteXml full;
    full.name = "E18 Mosseveien &amp; Ljan &#xE6;";
    full.video = "https://kamera.example/hls/1.m3u8";
    full.freq = "+120";
    full.extra = "<d:cctvCameraOrientationDescription>  mot sentrum </d:cctvCameraOrientationDescription>"
                 "<d:roadInformation><d:roadNumber>E18</d:roadNumber></d:roadInformation>"
                 "<d:areaName><d:values><d:value><![CDATA[Oslo <sentrum>]]></d:value></d:values></d:areaName>"
                 "<d:cctvCameraIdentification>second id</d:cctvCameraIdentification>";
    auto r = parse(table({full}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(json::to_text(*r),
              R"([{"id":"3000001","lat":59.91,"lon":10.75,"name":"E18 Mosseveien & Ljan æ","road":"E18","area":"Oslo <sentrum>",)"
              R"("orientation":"mot sentrum","imageUrl":"https://webkamera.example/kamera?id=1","hlsUrl":"https://kamera.example/hls/1.m3u8","refreshSec":120}])");

    // One site each: whether it is kept, and what its fields come out as.
    struct Case {
        SiteXml site;
        std::string want;  // the record's JSON, or "" for dropped
    };
    auto site = [](auto f) {
        SiteXml s;
        f(s);
        return s;
    };
    // The middle of the JSON, shared by the rows that give a kept site in full: an absent road or
    // area comes out as an empty string, but an absent orientation as null.
    const std::string plain = R"("road":"","area":"","orientation":null,"imageUrl":"https://webkamera.example/kamera?id=1")";
    // The point 0, 0 is refused as a pair, while latitude 0 with longitude 10.5 is kept. A still
    // is required and must be https on the image host; a video link on the wrong host just leaves
    // hlsUrl null. The refresh time is held between 30 and 900: 10 becomes 30 and 5000 becomes
    // 900. Values such as -40 or 99999999999 yield 60, the same as no value, not the nearest
    // bound.
    const Case cases[] = {
        {site([](SiteXml& s) { s.still = "http://webkamera.example/kamera?id=1"; }), ""},
        {site([](SiteXml& s) { s.still = "https://other.example/kamera?id=1"; }), ""},
        {site([](SiteXml& s) { s.still = ""; }), ""},
        {site([](SiteXml& s) { s.id = ""; }), ""},
        {site([](SiteXml& s) { s.lat = "0", s.lon = "0"; }), ""},
        {site([](SiteXml& s) { s.lat = "91"; }), ""},
        {site([](SiteXml& s) { s.lon = "10,75"; }), ""},
        {site([](SiteXml& s) { s.lon = ""; }), ""},
        {site([](SiteXml& s) { s.lat = "0", s.lon = "10.5"; }),
         R"({"id":"3000001","lat":0.0,"lon":10.5,"name":"3000001",)" + plain + R"(,"hlsUrl":null,"refreshSec":60})"},
        {site([](SiteXml& s) { s.video = "https://webkamera.example/hls/1.m3u8", s.freq = "10"; }),
         R"({"id":"3000001","lat":59.91,"lon":10.75,"name":"3000001",)" + plain + R"(,"hlsUrl":null,"refreshSec":30})"},
        // A field counts only under its own elements.
        {site([](SiteXml& s) {
             // Each decoy has the right element in the wrong place: an areaName value without
             // values around it, a roadNumber outside roadInformation, a link outside videoUrl and
             // one a level too deep inside it. Road and area stay empty and hlsUrl null.
             s.extra = "<d:areaName><d:value>flat</d:value></d:areaName><d:other><d:values><d:value>not a name</d:value></d:values></d:other>"
                       "<d:roadNumber>E6</d:roadNumber><d:other><d:urlLinkAddress>https://kamera.example/a.m3u8"
                       "</d:urlLinkAddress></d:other><d:videoUrl><d:other><d:urlLinkAddress>https://kamera.example/b.m3u8"
                       "</d:urlLinkAddress></d:other></d:videoUrl>";
         }),
         R"({"id":"3000001","lat":59.91,"lon":10.75,"name":"3000001",)" + plain + R"(,"hlsUrl":null,"refreshSec":60})"},
        {site([](SiteXml& s) { s.freq = "5000"; }), "900"},
        {site([](SiteXml& s) { s.freq = "60.0"; }), "60"},
        {site([](SiteXml& s) { s.freq = "-40"; }), "60"},
        {site([](SiteXml& s) { s.freq = "99999999999"; }), "60"},
    };
    for (const auto& c : cases) {
        // The second site is valid, so a dropped first one leaves one record instead of the
        // no-sites error, and a size of 2 means the first was kept.
        auto one = parse(table({c.site, SiteXml{"keep", "60", "10"}}));
        ASSERT_TRUE(one.ok()) << one.error();
        const std::string got = one->size() == 2 ? json::to_text(one->at(0)) : "";
        // A want of two or three characters stands for refreshSec alone, so "900" is compared with
        // that number. An empty want or a full record goes to the text comparison below.
        if (c.want.size() <= 3 && !c.want.empty()) {
            ASSERT_EQ(one->size(), 2u);
            EXPECT_EQ(std::to_string(one->at(0).at("refreshSec").to_number<std::int64_t>()), c.want);
        } else {
            EXPECT_EQ(got, c.want) << record(c.site);
        }
    }
}

// The plain spellings are answered without the full URL parse; each row's answer must be the
// parser's, whichever way it was reached.
TEST(Vegvesen, UrlsOnTheImageHost) {
    // An origin with its port spelled out: here 8444 and a missing port are both refused, whereas
    // the image host, given without one, accepts 443 and 8443 alike.
    const UrlOrigin loop = UrlOrigin::of("http://127.0.0.1:8443");
    struct Case {
        const char* url;
        const UrlOrigin* origin;
        bool on;
    } cases[] = {
        {"https://webkamera.example/kamera?id=1", &kImages, true},
        {"  https://WEBKAMERA.example/a/b.jpg#x ", &kImages, true},
        {"https://webkamera.example", &kImages, true},
        {"https://webkamera.example?id=1", &kImages, true},
        {"HTTPS://webkamera.example/k.jpg", &kImages, true},
        {"https://webkamera.example:443/k.jpg", &kImages, true},
        {"https://webkamera.example:8443/k.jpg", &kImages, true},
        {"https://user@webkamera.example/k.jpg", &kImages, true},
        {"https://webkamera.example/a%20b.jpg", &kImages, true},
        {"https://webkamera.example.evil/k.jpg", &kImages, false},
        {"https://webkamera.example@evil.example/k.jpg", &kImages, false},
        {"https://evil.example/https://webkamera.example/", &kImages, false},
        {"https://webkamera.exampl/k.jpg", &kImages, false},
        {"http://webkamera.example/k.jpg", &kImages, false},
        {"https://webkamera.example/a b.jpg", &kImages, false},
        {"webkamera.example/k.jpg", &kImages, false},
        {"https:///k.jpg", &kImages, false},
        {"", &kImages, false},
        {"https://kamera.example/live.m3u8", &kVideo, true},
        {"http://127.0.0.1:8443/k.jpg", &loop, true},
        {"http://127.0.0.1:8444/k.jpg", &loop, false},
        {"http://127.0.0.1/k.jpg", &loop, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_https_url_on_host(c.url, *c.origin), c.on) << c.url;
}

TEST(Vegvesen, TheDocumentAsAWhole) {
    // The first document is well formed, but its one site has no id and a latitude of x, so it
    // fails for lack of sites. The others are broken markup. Offset 28 is the length of
    // <d:cctvCameraMetadataRecord>, so the last one swaps the prefixed opening tag for a plain one
    // and breaks off 120 characters later.
    const std::pair<std::string, std::string> failures[] = {
        {table({SiteXml{"", "x"}}), "vegvesen: no camera sites in the response"},
        {"<a><b></a>", "xml: "},
        {table({SiteXml{}}).substr(0, 300), "xml: "},
        {"<d2LogicalModel><cctvCameraMetadataRecord>" + record(SiteXml{}).substr(28, 120), "xml: "},
    };
    for (const auto& [xml, want] : failures) {
        auto r = parse(xml);
        ASSERT_FALSE(r.ok()) << xml;
        EXPECT_TRUE(r.error().starts_with(want)) << r.error();
    }
    // Unprefixed names read the same; a record never closed is not kept.
    auto plain = parse("<m><cctvCameraMetadataRecord><cctvCameraIdentification>P</cctvCameraIdentification><pointCoordinates>"
                       "<latitude>60</latitude><longitude>11</longitude></pointCoordinates><stillImageUrl><urlLinkAddress>"
                       "https://webkamera.example/p.jpg</urlLinkAddress></stillImageUrl></cctvCameraMetadataRecord>"
                       "<cctvCameraMetadataRecord><cctvCameraIdentification>Q</cctvCameraIdentification></m>");
    // The complete record P does not survive either: one mismatched tag fails the document, and no
    // partial list is returned.
    ASSERT_FALSE(plain.ok()) << "the unclosed record is a mismatched tag";
    auto two = parse(table({SiteXml{"A"}, SiteXml{"B"}}));
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(two->size(), 2u);
    EXPECT_EQ(two->at(1).at("id").as_string(), "B");

    // An external entity and a DTD on the network are neither fetched nor substituted: the
    // reference stays as it was written.
    SiteXml evil;
    evil.name = "before &xxe; after";
    // xxe names a local file and fw is plain internal text, yet neither is expanded. The parse
    // must still succeed, since a refusal would lose the cameras along with the reference.
    const std::string prolog = "<!DOCTYPE d2LogicalModel SYSTEM \"http://127.0.0.1:9/evil.dtd\" [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">"
                               "<!ENTITY fw \"expanded\">]>";
    auto e = parse(table({evil}, prolog));
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_EQ(e->at(0).at("name").as_string(), "before &xxe; after");

    // Indented, with white space kept by xml:space: the same cameras; the blank between two
    // references is part of the name.
    SiteXml refs;
    refs.name = "&xxe; &fw;";
    std::string compact = table({refs, SiteXml{"B"}}, prolog), indented;
    compact.replace(compact.find("<d:d2LogicalModel "), 18, "<d:d2LogicalModel xml:space=\"preserve\" ");
    for (std::size_t i = 0; i < compact.size(); ++i) {
        indented += compact[i];
        // Breaks go in just where one tag directly follows another, so the text inside elements is
        // unchanged and the two results must be equal.
        if (compact[i] == '>' && i + 1 < compact.size() && compact[i + 1] == '<') indented += "\n    ";
    }
    auto a = parse(compact), b = parse(indented);
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(a->at(0).at("name").as_string(), "&xxe; &fw;");
    EXPECT_EQ(json::to_text(*b), json::to_text(*a));
}

TEST(Vegvesen, NumbersThatLookLikeStatusesAreNeutralised) {
    // A number of exactly three digits in the status range gets a leading zero, so 401 becomes
    // 0401. 99, 600, 1024 and 5551 do not qualify, and 0443 is not padded twice. Letters beside
    // the digits do not protect them: a100b becomes a0100b. The zero keeps a port number in a
    // transport message from looking like an HTTP status.
    const std::pair<std::string, std::string> cases[] = {
        {"connect to port 443 failed", "connect to port 0443 failed"},
        {"HTTP 401 and 1024, 99, 600, 0443, 5551", "HTTP 0401 and 1024, 99, 600, 0443, 5551"},
        {"a100b 199", "a0100b 0199"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(neutralise_status_like_numbers(in), want);
    EXPECT_EQ(duration_text(1530ms), "1.53s");
    EXPECT_EQ(duration_text(200ms), "200ms");
    EXPECT_EQ(duration_text(std::chrono::microseconds(5)), "5\u00b5s");
    EXPECT_EQ(duration_text(std::chrono::nanoseconds(12)), "12ns");
}

// The attempts with a transport that fails as scripted and a clock each attempt moves on.
class VegvesenAttempts : public ::testing::Test {
protected:
    struct Step {
        std::chrono::milliseconds lasts;
        bool answers;  // a 200 with one site; else a connection failure
    };
    std::deque<Step> steps_;
    std::vector<std::chrono::milliseconds> sleeps_;
    std::vector<net::HttpRequest> seen_;
    FakeClock clock_;
    test::LogCapture log_;

    Result<bj::array> call(std::string user = " me ", std::string pass = "pw") {
        VegvesenAccess a;
        a.base_url = "https://datex.example";
        a.images = kImages;
        a.video = kVideo;
        a.clock = &clock_;
        // Records the pause and returns at once, so a test can check the waits without waiting.
        // The clock does not move here, just in the transport.
        a.sleep = [this](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
            sleeps_.push_back(d);
            co_return;
        };
        a.transport = std::make_shared<net::FunctionTransport>([this](const net::HttpRequest& r, const net::HttpClientConfig&) -> net::HttpResult {
            seen_.push_back(r);
            const Step s = steps_.front();
            // The last step is not removed and repeats for further attempts, so one entry can
            // script three failures. A test must set at least one step before a call that sends a
            // request, because front() needs a non-empty queue.
            if (steps_.size() > 1) steps_.pop_front();
            clock_.advance(s.lasts);
            if (s.answers) return net::HttpResponse{200, {}, table({SiteXml{}}), r.url};
            net::HttpError e;
            e.kind = net::HttpErrorKind::Connect;
            // The 443 and 503 in this text must reach the caller as 0443 and 0503; the error
            // expected in the test below depends on it.
            e.message = "could not connect to datex.example port 443 (HTTP 503 seen earlier)";
            return e;
        });
        return test::run_awaitable(fetch_vegvesen_cctv(a, std::move(user), std::move(pass)));
    }
};

TEST_F(VegvesenAttempts, RetriesQuickTransportFailuresOnly) {
    const std::string fetch = "fetch: could not connect to datex.example port 0443 (HTTP 0503 seen earlier)";
    // Refused after 0.2 s, then an answer: one retry line, one 500 ms pause, the recovery line.
    steps_ = {{200ms, false}, {10ms, true}};
    auto r = call();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{500ms}));
    EXPECT_EQ(log_.matching("[roadcams] vegvesen: transport failure in 200ms (" + fetch + "), retrying").size(), 1u);
    EXPECT_EQ(log_.matching("[roadcams] vegvesen: recovered on attempt 2 of 3").size(), 1u);
    EXPECT_EQ(log_.matching("[roadcams] vegvesen: parsed 1 camera sites").size(), 1u);
    EXPECT_EQ(seen_[0].url, "https://datex.example/datexapi/GetCCTVSiteTable/pullsnapshotdata");
    ASSERT_TRUE(seen_[0].basic_auth);
    EXPECT_EQ(seen_[0].basic_auth->user, "me");
    EXPECT_EQ(seen_[0].body_limit, kVegvesenBodyCap);

    // Three quick failures: pauses of 500 and 1500 ms, the third failure's text.
    sleeps_.clear();
    // This single step serves all three attempts. 1.53 s is still quick enough to retry, and the
    // log holds two lines because the third failure is returned, not retried.
    steps_ = {{1530ms, false}};
    auto three = call();
    ASSERT_FALSE(three.ok());
    EXPECT_EQ(three.error(), fetch);
    EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{500ms, 1500ms}));
    EXPECT_EQ(log_.matching("transport failure in 1.53s").size(), 2u);

    // A slow failure (a time-out at 45 s, or 5 s exactly) is never retried.
    for (auto lasts : {45000ms, 5000ms}) {
        sleeps_.clear();
        seen_.clear();
        // The second step would answer, so a wrong retry would turn the result into a success and
        // fail the assertion below. With exactly 5 s counted as slow, the limit is exclusive: an
        // attempt must last less than 5 s to be tried again.
        steps_ = {{lasts, false}, {10ms, true}};
        auto slow = call();
        ASSERT_FALSE(slow.ok());
        EXPECT_EQ(slow.error(), fetch);
        EXPECT_TRUE(sleeps_.empty());
        EXPECT_EQ(seen_.size(), 1u);
    }

    // Blank credentials: no request at all.
    seen_.clear();
    auto blank = call("  ", "pw");
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error(), "vegvesen: username and password are both required");
    EXPECT_TRUE(seen_.empty());
}

TEST(VegvesenService, WordsEachStatusAndTheBodyCap) {
    test::NoProxyEnvironment no_proxy;
    std::mutex m;
    std::string raw;
    test::LoopbackServer server([&](const test::RecordedRequest&, test::Exchange& ex) {
        std::lock_guard lock(m);
        ex.write(raw);
        ex.close_after();
    });
    std::string base = server.url("/");
    base.pop_back();
    VegvesenAccess a;
    a.base_url = base;
    a.images = kImages;
    a.video = kVideo;
    a.sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
    const std::string cap = std::to_string(kVegvesenBodyCap);
    std::string exact = table({SiteXml{}});
    // White space after the root element is legal XML, so the padded document still holds its one
    // site at exactly the cap, and one more blank goes over it.
    exact += std::string(kVegvesenBodyCap - exact.size(), ' ');
    auto answer = [](int status, const std::string& body) {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // 67108865 is 64 * 1024 * 1024 + 1 and is refused from the header. The 302 is reported, not
    // followed. The unclosed login page fails as xml, while the ISO-8859-1 document with byte 0xf8
    // gets through the parser, so its declared encoding is honoured, and fails because its record
    // has no fields.
    const std::pair<std::string, std::string> cases[] = {
        {answer(401, ""), "HTTP 401 \u2014 credentials rejected"},
        {answer(403, ""), "HTTP 403 \u2014 refused (a firewall or proxy is as likely as a bad key)"},
        {answer(503, "{\"error\":\"down\"}"), "vegvesen HTTP 503"},
        {"HTTP/1.1 302 Found\r\nLocation: https://elsewhere.example/\r\nContent-Length: 0\r\n\r\n", "vegvesen HTTP 302"},
        {answer(204, ""), "vegvesen HTTP 204"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n<", "body: the site table declares 67108865 bytes, over the limit of " + cap},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + exact + " ", "body: the site table exceeded " + cap + " bytes"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n<d2", "body: "},
        {answer(200, "<html><body>Login</body>"), "xml: "},
        {answer(200, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><m><cctvCameraMetadataRecord>\xf8</cctvCameraMetadataRecord></m>"),
         "vegvesen: no camera sites in the response"},
    };
    for (const auto& [reply, want] : cases) {
        {
            std::lock_guard lock(m);
            raw = reply;
        }
        auto r = test::run_awaitable(fetch_vegvesen_cctv(a, "me", "pw"));
        ASSERT_FALSE(r.ok()) << want;
        EXPECT_TRUE(r.error().starts_with(want)) << r.error();
    }
    {
        std::lock_guard lock(m);
        raw = answer(200, exact);
    }
    auto ok = test::run_awaitable(fetch_vegvesen_cctv(a, "me", "pw"));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->size(), 1u) << "a body of exactly the cap is read";
    // Ten failing cases plus the final success make eleven, one request each, so the body cut
    // short and the broken markup are not retried either.
    EXPECT_EQ(server.requests().size(), 11u) << "no status is retried";
}

}  // namespace
}  // namespace vx::cameras
