// The gateway request routine and the community bodies against a loopback TLS gateway.
#include <gtest/gtest.h>

#include <mutex>

#include "base/json.hpp"
#include "net/gateway_client.hpp"
#include "online/commands.hpp"
#include "online/gateway.hpp"
#include "online/online_test_support.hpp"
#include "support/net_test_support.hpp"
#include "support/test_pki.hpp"

namespace vx::online {
namespace {

using namespace std::chrono_literals;

// Sends requests through the real client code to a TLS server on loopback and checks both
// directions: how an answer becomes a JSON value or an error text, and what goes out on the wire.
// A test sets the answer, then runs the request to completion through call, which builds fresh
// access from the fixture's token, test root certificate and server address. The handler reads the
// answer under the same mutex that guards its replacement. Members the handler or its TLS identity
// uses are declared before the server, since construction follows that order.
class GatewayRequestTest : public ::testing::Test {
protected:
    test::NoProxyEnvironment no_proxy_;
    test::TestPki pki_ = test::make_test_pki("Vantorix Test Root");
    std::mutex mutex_;
    test::Answer answer_{200, "null"};
    test::LoopbackServer server_{[this](const test::RecordedRequest&, test::Exchange& ex) {
                                     std::lock_guard lock(mutex_);
                                     test::give(ex, answer_);
                                 },
                                 test::TlsIdentity{pki_.leaf_pem, pki_.leaf_key_pem}};
    std::optional<std::string> token_ = "tok-9";

    // The token is read through a callback when it is asked for, so a test can drop it by
    // resetting token_. The callbacks capture the fixture, so the returned object must not outlive
    // it. The client trusts the generated root, without which the server's certificate would not
    // verify.
    GatewayAccess access() {
        return {[this] { return token_; },
                [this](std::chrono::nanoseconds t) {
                    std::array<std::string_view, 1> roots{pki_.root_pem};
                    return net::build_gateway_client_trusting(t, roots);
                },
                server_.url("/v1")};
    }
    void answer(test::Answer a) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(a);
    }
    Result<boost::json::value> call(std::string_view method, std::string path, std::optional<boost::json::value> body = {}) {
        return test::run_awaitable(gateway_request(method, std::move(path), std::move(body), access()));
    }
};

TEST_F(GatewayRequestTest, TurnsEveryAnswerIntoAValueOrOneSentence) {
    struct Case {
        test::Answer answer;
        bool ok;
        std::string text;  // the JSON of the value, or the error
    };
    // A 2xx status gives a value even when the body is empty or not JSON; the value is then null.
    // Any other status here is an error, including 302, which is not followed. Its text is the
    // body's error field if the body is an object and that field is a string; with 42 or an array
    // it falls back to the status line.
    const Case cases[] = {
        {{200, R"({"cameras":[{"videoId":"abc"}]})"}, true, R"({"cameras":[{"videoId":"abc"}]})"},
        {{201, ""}, true, "null"},
        {{200, "<html>maintenance</html>"}, true, "null"},
        {{403, R"({"error":"That stream is not live right now."})"}, false, "That stream is not live right now."},
        {{403, R"({"error":42})"}, false, "gateway HTTP 403 Forbidden"},
        {{403, R"(["error"])"}, false, "gateway HTTP 403 Forbidden"},
        {{302, ""}, false, "gateway HTTP 302 Found"},
        {{401, R"({"error":"session expired"})"}, false, "session expired"},
        {{502, "Bad gateway"}, false, "gateway HTTP 502 Bad Gateway"},
        {{599, ""}, false, "gateway HTTP 599 <unknown status code>"},
    };
    for (const auto& c : cases) {
        answer(c.answer);
        auto r = call("GET", "/community");
        ASSERT_EQ(r.ok(), c.ok) << c.answer.status << " " << c.answer.body;
        EXPECT_EQ(r.ok() ? json::to_text(*r) : r.error(), c.text) << c.answer.status << " " << c.answer.body;
    }

    // Status 0 closes the connection without an answer, so the error comes from the transport and
    // carries the network prefix instead of a status.
    answer({0, ""});
    auto dropped = call("GET", "/community");
    ASSERT_FALSE(dropped.ok());
    EXPECT_TRUE(dropped.error().starts_with("network: ")) << dropped.error();

    // The count is taken after the dropped request, so the later comparison isolates the call made
    // without a token.
    const auto sent = server_.requests().size();
    token_.reset();
    auto none = call("GET", "/community");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "no gateway session");
    EXPECT_EQ(server_.requests().size(), sent) << "nothing is sent without a session";
}

TEST_F(GatewayRequestTest, SendsTheTokenTheMethodAndTheBodyAsTheyAre) {
    ASSERT_TRUE(call("POST", "/community?action=report", report_body("dQw4w9WgXcQ", "")).ok());
    ASSERT_TRUE(call("post", "/community").ok());
    ASSERT_TRUE(call("POST", "/community", submit_body("dQw4w9WgXcQ", "Harbour \"east\"", 51.5, -0.1, {})).ok());
    ASSERT_TRUE(call("POST", "/community?action=remove", remove_body("abc")).ok());
    // These numbers pin the text form of doubles: 1e21 keeps its exponent, and 0.1 + 0.2 is
    // written with the 17 digits needed to read back the same value. Tags keep the order given,
    // while the object's keys come out alphabetically.
    ASSERT_TRUE(call("POST", "/community", submit_body("id", "n", 1e21, 0.1 + 0.2, {"port", "coast"})).ok());
    auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 5u);

    EXPECT_EQ(seen[0].request_line, "POST /v1/community?action=report HTTP/1.1");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-9");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("User-Agent"), "Vantorix/1.1.0");
    EXPECT_EQ(seen[0].body, R"({"reason":"","videoId":"dQw4w9WgXcQ"})");

    EXPECT_EQ(seen[1].method, "GET") << "only the exact text POST posts";
    EXPECT_EQ(seen[1].header("Content-Type"), std::nullopt);
    EXPECT_EQ(seen[1].body, "");

    EXPECT_EQ(seen[2].body, R"({"lat":51.5,"lon":-0.1,"name":"Harbour \"east\"","tags":[],"videoId":"dQw4w9WgXcQ"})");
    EXPECT_EQ(seen[3].body, R"({"videoId":"abc"})");
    EXPECT_EQ(seen[4].body, R"({"lat":1e21,"lon":0.30000000000000004,"name":"n","tags":["port","coast"],"videoId":"id"})");
}

}  // namespace
}  // namespace vx::online
