// North East England cameras against a loopback netraveldata: credentials, statuses, the body
// cap, the static feed's rules and the dynamic feed's image URLs.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <deque>
#include <mutex>

#include "base/json.hpp"
#include "cameras/netraveldata.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/net_test_support.hpp"

namespace vx::cameras {
namespace {

namespace bj = boost::json;

// What one endpoint answers. A non-empty raw replaces status and body: it is written byte for byte
// and the connection closes, so a case can declare a length it never delivers. Such cases set
// status to 0 because the handler does not read it.
struct Feed {
    int status = 200;
    std::string body;
    std::string raw;
};

class Netravel : public ::testing::Test {
protected:
    test::NoProxyEnvironment no_proxy_;
    std::mutex mutex_;
    Feed static_{200, "[]"}, dynamic_{200, "[]"};
    // Declared after the mutex and the feeds that the handler uses, so it is destroyed before
    // them.
    test::LoopbackServer server_{[this](const test::RecordedRequest& r, test::Exchange& ex) {
        Feed f;
        {
            std::lock_guard lock(mutex_);
            // Copied under the lock and sent after it, so a slow write does not hold up feeds(). A
            // target that does not end in /static gets the dynamic answer.
            f = r.target.ends_with("/static") ? static_ : dynamic_;
        }
        if (!f.raw.empty()) {
            ex.write(f.raw);
            return ex.close_after();
        }
        ex.respond(f.status, f.body, {{"Content-Type", "application/json"}});
    }};
    test::LogCapture log_;

    // The root without its closing slash, since the expected URLs are built as base() plus a path
    // that starts with one.
    std::string base() {
        std::string u = server_.url("/");
        u.pop_back();
        return u;
    }
    Result<bj::array> call(std::string user = " me ", std::string pass = "pw") {
        return test::run_awaitable(fetch_netraveldata_cctv({base(), nullptr}, std::move(user), std::move(pass)));
    }
    // With no second argument the dynamic feed is an empty array, which leaves the image URLs
    // derived from the static feed in place.
    void feeds(Feed s, Feed d = {200, "[]"}) {
        std::lock_guard lock(mutex_);
        static_ = std::move(s);
        dynamic_ = std::move(d);
    }
};

const char* kOne = R"([{"systemCodeNumber":"TT2_A1","definitions":[{"point":{"latitude":54.97,"longitude":-1.61},"shortDescription":"Tyne Bridge"}]}])";

TEST_F(Netravel, NeedsBothCredentialsAndSendsThemTrimmed) {
    for (auto [u, p] : {std::pair{"  ", "pw"}, std::pair{"me", ""}}) {
        auto r = call(u, p);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "netraveldata: username and password are both required");
    }
    EXPECT_TRUE(server_.requests().empty());
    feeds({200, kOne});
    ASSERT_TRUE(call().ok());
    ASSERT_EQ(server_.requests().size(), 2u);
    EXPECT_EQ(server_.requests()[0].header("Authorization").value_or(""), "Basic bWU6cHc=");  // me:pw
    EXPECT_EQ(server_.requests()[0].header("Accept").value_or(""), "application/json");
    EXPECT_EQ(server_.requests()[0].target, "/api/v2/cctv/static");
}

TEST_F(Netravel, WordsEachRefusalOfTheStaticFeed) {
    const std::string cap = std::to_string(kNetravelBodyCap);
    std::string exact = "[" + std::string(kOne).substr(1);
    // Trailing blanks are legal after a JSON value, so the padding brings the body to the cap
    // without changing its one camera. The case that adds one more blank has no Content-Length, so
    // the excess has to be caught while reading.
    exact += std::string(kNetravelBodyCap - exact.size(), ' ');
    // 5242881 is 5 * 1024 * 1024 + 1: that reply is refused on its header, though a single byte
    // follows. A reply that promises 50 bytes and ends after two is a body error, not a JSON one.
    // Byte 0xff cannot occur in UTF-8 and is reported as such, not as a parse failure.
    const std::pair<Feed, std::string> cases[] = {
        {{401, ""}, "HTTP 401 \u2014 credentials rejected: netraveldata uses your netraveldata site login"},
        {{403, ""}, "HTTP 403 \u2014 refused (a firewall or proxy is as likely as a bad login)"},
        {{302, ""}, "netraveldata HTTP 302"},
        {{204, ""}, "netraveldata HTTP 204"},
        {{0, "", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + exact + " "}, "netraveldata: static exceeded " + cap + " bytes"},
        {{200, "", "HTTP/1.1 200 OK\r\nContent-Length: 5242881\r\n\r\n["}, "netraveldata: static declares 5242881 bytes, over the limit"},
        {{200, "[\"\xff\"]"}, "netraveldata: static body is not utf-8"},
        {{200, "{}"}, "netraveldata: static feed is not a JSON array"},
        {{200, "[1,"}, "netraveldata: static json: "},
        {{200, "[]"}, "netraveldata: no cameras in the static response"},
        {{0, "", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n[1"}, "static body: "},
    };
    for (const auto& [feed, want] : cases) {
        feeds(feed);
        auto r = call();
        ASSERT_FALSE(r.ok()) << want;
        EXPECT_TRUE(r.error().starts_with(want)) << r.error();
    }
    feeds({200, exact});
    EXPECT_TRUE(call().ok()) << "a body of exactly the cap is read";
}

TEST_F(Netravel, KeepsTheFirstUsableRecordOfEachIdInsideTheBox) {
    // Seven records, three kept. The first has its id trimmed, skips the definition without a
    // point and reads coordinates given as strings. The four dropped are the second MetCCTV9, the
    // id with a dot, the point at 51.5, -0.1 and the 65-character id; VAISALA1, kept at 55, -2,
    // shows that the place is not what drops the others.
    const std::string body = R"([
      {"systemCodeNumber":" tt2_lower ","definitions":[{"shortDescription":"no point"},
        {"point":{"latitude":" 54.4 ","longitude":"-2.9"},"longDescription":"  Second  "}]},
      {"systemCodeNumber":"MetCCTV9","definitions":[{"point":{"latitude":55.9,"longitude":-1.1},"shortDescription":""}]},
      {"systemCodeNumber":"VAISALA1","definitions":[{"point":{"latitude":55,"longitude":-2}}]},
      {"systemCodeNumber":"MetCCTV9","definitions":[{"point":{"latitude":55,"longitude":-2}}]},
      {"systemCodeNumber":"dot.id","definitions":[{"point":{"latitude":55,"longitude":-2}}]},
      {"systemCodeNumber":"far","definitions":[{"point":{"latitude":51.5,"longitude":-0.1}}]},
      {"systemCodeNumber":")" + std::string(65, 'a') + R"(","definitions":[{"point":{"latitude":55,"longitude":-2}}]}
    ])";
    auto r = parse_netraveldata_static(body, "https://www.netraveldata.co.uk");
    ASSERT_TRUE(r.ok()) << r.error();
    // Comparing the serialised text also fixes key order and number form: an integer 55 comes out
    // as 55.0. With an empty or absent description the name falls back to the id while the
    // description stays empty. The refresh time differs by id: 60, 900 and 120.
    EXPECT_EQ(json::to_text(*r),
              R"([{"id":"tt2_lower","lat":54.4,"lon":-2.9,"name":"Second","description":"Second","imageUrl":"https://www.netraveldata.co.uk/api/v2/cctv/images/tt2_lower.jpg","refreshSec":60},)"
              R"({"id":"MetCCTV9","lat":55.9,"lon":-1.1,"name":"MetCCTV9","description":"","imageUrl":"https://www.netraveldata.co.uk/api/v2/cctv/images/MetCCTV9.jpg","refreshSec":900},)"
              R"({"id":"VAISALA1","lat":55.0,"lon":-2.0,"name":"VAISALA1","description":"","imageUrl":"https://www.netraveldata.co.uk/api/v2/cctv/images/VAISALA1.jpg","refreshSec":120}])");
    EXPECT_EQ(log_.matching("[roadcams] netraveldata: 4 of 7 static records dropped").size(), 1u);
}

TEST_F(Netravel, TakesOnlyDynamicImagesOnTheServiceNamedForTheCamera) {
    const std::string host = "https://www.netraveldata.co.uk";
    auto dyn = [](const std::string& image) {
        return R"([{"systemCodeNumber":"CAM1","dynamics":[{"image":")" + image + R"("}]}])";
    };
    // Host case and an explicit :443 make no difference, but another scheme, port, host or
    // directory, a user part, or .JPG in capitals gets the image refused.
    const std::pair<std::string, bool> cases[] = {
        {host + "/api/v1/cctv/images/CAM1.jpg?ts=4", true},
        {"https://WWW.NETRAVELDATA.CO.UK:443/api/v2/cctv/images/CAM1.jpg", true},
        {"http://www.netraveldata.co.uk/api/v2/cctv/images/CAM1.jpg", false},
        {"https://www.netraveldata.co.uk:8443/api/v2/cctv/images/CAM1.jpg", false},
        {"https://u:p@www.netraveldata.co.uk/api/v2/cctv/images/CAM1.jpg", false},
        {"https://evil.example/api/v2/cctv/images/CAM1.jpg", false},
        {host + "/other/CAM1.jpg", false},
        {host + "/api/v2/cctv/images/CAM1.JPG", false},
    };
    for (const auto& [image, taken] : cases) {
        auto t = merge_netraveldata_dynamic(dyn(image), host);
        EXPECT_EQ(t.count("CAM1"), taken ? 1u : 0u) << image;
        if (taken) {
            // The URL is kept as written, query and capitals included, not normalised.
            EXPECT_EQ(t["CAM1"], image);
        }
    }
    EXPECT_TRUE(merge_netraveldata_dynamic("not json", host).empty());

    // Against the service: a dynamic feed at 500 leaves the derived URLs and says why.
    feeds({200, kOne}, {500, ""});
    auto r = call();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->at(0).at("imageUrl").as_string(), base() + "/api/v2/cctv/images/TT2_A1.jpg");
    EXPECT_EQ(log_.matching("dynamic feed unavailable (netraveldata HTTP 500), using derived image urls").size(), 1u);
    // The allowed origin is the base passed in, so here an image on the loopback server is taken,
    // and its v1 path and query replace the derived v2 URL.
    feeds({200, kOne}, {200, R"([{"systemCodeNumber":"TT2_A1","dynamics":[{"image":")" + base() + R"(/api/v1/cctv/images/TT2_A1.jpg?x=1"}]}])"});
    auto m = call();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->at(0).at("imageUrl").as_string(), base() + "/api/v1/cctv/images/TT2_A1.jpg?x=1");
    EXPECT_EQ(log_.matching("[roadcams] netraveldata: 1 of 1 image urls came from the dynamic feed").size(), 1u);
}

}  // namespace
}  // namespace vx::cameras
