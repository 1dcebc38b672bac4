/*
 * Tests the HTTP client from both ends of a connection. Most tests start a loopback server whose
 * handler scripts the answer, send requests to it, then check the result the caller gets and the
 * requests the server recorded. The helper send() waits for one exchange to finish, while the
 * tests about overlapping transfers spawn the coroutines on their own io_context. Recorded
 * requests and connection counts build up over a server's lifetime, so tests that reuse a server
 * compare running totals. The last test swaps the network for a transport function.
 */
#include "net/http_client.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>

#include "support/loopback_server.hpp"
#include "support/net_test_support.hpp"

namespace vx::net {
namespace {

using namespace std::chrono_literals;
using test::Exchange;
using test::LoopbackServer;
using test::RecordedRequest;
using test::run_awaitable;

// The ASSERT_ macros return from the enclosing function without a value, so they cannot be used
// here. A failed build is recorded with EXPECT_TRUE together with its error text.
HttpClient make_client(HttpClientBuilder b) {
    auto c = b.build();
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
    return std::move(c).value();
}

// Waits for the whole exchange and returns its result. The request is taken by value, so a caller
// can pass a temporary, or keep its own copy to change and send again.
HttpResult send(const HttpClient& c, HttpRequest r) { return run_awaitable(c.send(std::move(r))); }

std::string gzip(std::string_view s) {
    z_stream z{};
    // Window bits of 31 are 15 for the largest window plus 16, which makes zlib write a gzip
    // header and trailer instead of its own wrapper.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // The buffer has to hold the entire stream, because deflate() runs once with Z_FINISH and no
    // loop drains further output.
    std::string out(deflateBound(&z, s.size()) + 32, '\0');
    // zlib declares next_in as non-const by default, hence the const_cast; deflate() only reads
    // the input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    z.avail_in = static_cast<uInt>(s.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Cuts the buffer from its upper bound to the bytes written; otherwise zero bytes would trail
    // the gzip stream.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Compresses in one call into a buffer of the encoder's worst-case size, then trims it.
std::string brotli(std::string_view s) {
    std::string out(BrotliEncoderMaxCompressedSize(s.size()), '\0');
    // Goes in as the capacity of the buffer and comes back as the number of bytes written.
    std::size_t n = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                          reinterpret_cast<const uint8_t*>(s.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(n);
    return out;
}

class HttpClientTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so this member exists before the test
    // body starts and is destroyed after it ends. Variables that a test sets itself come on top of
    // it.
    test::NoProxyEnvironment no_proxy_;
};

// ---- requests as the server sees them, responses as the caller sees them ----------------------

TEST_F(HttpClientTest, SendsItsUserAgentAndHeadersAndReturnsStatusHeadersBodyAndFinalUrl) {
    LoopbackServer server([](const RecordedRequest&, Exchange& ex) {
        // The same header name is given twice in different case, so the lookup below must ignore
        // case and still keep both values in order.
        ex.respond(200, "hello", {{"X-Thing", "one"}, {"set-cookie", "a=1; Path=/"}, {"Set-Cookie", "b=2"}});
    });
    auto client = make_client(HttpClient::builder().user_agent("Vantorix/1.0"));
    auto out = send(client, HttpRequest::get(server.url("/feed?x=1"))
                                .header("Accept", "application/json")
                                .header("Cookie", "")
                                .header("User-Agent", "override/2"));
    ASSERT_TRUE(out.ok()) << out.error().message;
    const auto& r = out.response();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.final_url, server.url("/feed?x=1"));
    EXPECT_EQ(r.headers.get("x-THING").value_or(""), "one");
    EXPECT_EQ(r.headers.get_all("SET-COOKIE"), (std::vector<std::string_view>{"a=1; Path=/", "b=2"}));
    EXPECT_EQ(r.content_length(), 5u);

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].request_line, "GET /feed?x=1 HTTP/1.1");
    EXPECT_EQ(reqs[0].header("Accept").value_or(""), "application/json");
    // A request's own User-Agent replaces the client's; exactly one is sent.
    int agents = 0;
    // Counts over the full header list, since header() yields a single value and would hide a
    // duplicate.
    for (const auto& [k, v] : reqs[0].headers) agents += (k == "User-Agent");
    EXPECT_EQ(agents, 1);
    EXPECT_EQ(reqs[0].header("User-Agent").value_or(""), "override/2");
    // An empty header is sent empty, not dropped (a cookie text may be empty).
    ASSERT_TRUE(reqs[0].header("Cookie").has_value());
    EXPECT_EQ(*reqs[0].header("Cookie"), "");
}

TEST_F(HttpClientTest, DefaultClientSendsNoUserAgentAndPostsOnlyTheContentTypeAsked) {
    LoopbackServer server([](const RecordedRequest&, Exchange& ex) { ex.respond(201, ""); });
    HttpClient plain;
    auto form = send(plain, HttpRequest::post(server.url("/login"),
                                              form_encode({{"identity", "a b@c"}, {"password", "p&q=r"}}),
                                              "application/x-www-form-urlencoded"));
    ASSERT_TRUE(form.ok()) << form.error().message;
    // Filled in field by field, with no content type, to show that a POST body alone does not
    // bring one.
    HttpRequest bare;
    bare.method = HttpMethod::Post;
    bare.url = server.url("/raw");
    bare.body = "{}";
    ASSERT_TRUE(send(plain, bare).ok());
    auto head = send(plain, HttpRequest::head(server.url("/photo")));
    ASSERT_TRUE(head.ok());

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_FALSE(reqs[0].header("User-Agent").has_value());
    // In form encoding a space becomes + and @ becomes %40. The & and = inside the password become
    // %26 and %3D, so they cannot be taken for separators between fields.
    EXPECT_EQ(reqs[0].body, "identity=a+b%40c&password=p%26q%3Dr");
    EXPECT_EQ(reqs[0].header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
    // With an Expect: 100-continue header, a client may hold the body back until the server sends
    // an interim answer.
    EXPECT_FALSE(reqs[0].header("Expect").has_value());
    EXPECT_EQ(reqs[1].body, "{}");
    EXPECT_FALSE(reqs[1].header("Content-Type").has_value());
    EXPECT_EQ(reqs[2].method, "HEAD");
}

// Credentials set on the client apply to a request that has none; those set on a request take
// their place for that request.
TEST_F(HttpClientTest, BasicAuthenticationFromTheClientOrTheRequest) {
    LoopbackServer server([](const RecordedRequest&, Exchange& ex) { ex.respond(200, "ok"); });
    auto client = make_client(HttpClient::builder().basic_auth("user", "pw"));
    ASSERT_TRUE(send(client, HttpRequest::get(server.url("/a"))).ok());
    HttpRequest own = HttpRequest::get(server.url("/b"));
    own.basic_auth = BasicAuth{"other", "secret"};
    ASSERT_TRUE(send(client, own).ok());
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Base64 of "user:pw"; the next check expects base64 of "other:secret".
    EXPECT_EQ(reqs[0].header("Authorization").value_or(""), "Basic dXNlcjpwdw==");
    EXPECT_EQ(reqs[1].header("Authorization").value_or(""), "Basic b3RoZXI6c2VjcmV0");
}

TEST_F(HttpClientTest, RateLimitAnswerReachesTheCallerWithItsRetryAfter) {
    LoopbackServer server([](const RecordedRequest&, Exchange& ex) {
        ex.respond(429, "{\"reason\":\"slow down\"}", {{"Retry-After", "120"}});
    });
    HttpClient client;
    auto out = send(client, HttpRequest::get(server.url("/v2/lat/1/lon/2/dist/250")));
    // ok() tells that an HTTP answer arrived, whatever its status. A 429 therefore passes here but
    // fails success() below.
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out.response().status, 429);
    EXPECT_FALSE(out.response().success());
    EXPECT_EQ(out.response().headers.get("retry-after").value_or(""), "120");
    EXPECT_EQ(out.response().body, "{\"reason\":\"slow down\"}");
    EXPECT_EQ(server.requests().size(), 1u);  // no retry of its own
}

TEST(HttpStatusText, CodeReasonOrUnknown) {
    // 599 has no registered reason phrase and covers the fallback text, which still carries the
    // number.
    const std::pair<int, const char*> cases[] = {
        {200, "200 OK"}, {404, "404 Not Found"}, {429, "429 Too Many Requests"},
        {503, "503 Service Unavailable"}, {401, "401 Unauthorized"}, {599, "599 <unknown status code>"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text) << code;
}

TEST(HttpUrlHelpers, EncodingAndHost) {
    // Encodes a single URL component, so / ? and # are escaped as well, while . ~ _ and - stay as
    // they are. A space becomes %20 here, unlike the + of form_encode.
    EXPECT_EQ(url_encode("a b/c?d#e.f~_-"), "a%20b%2Fc%3Fd%23e.f~_-");
    // The two bytes are one UTF-8 character; each byte gets its own escape.
    EXPECT_EQ(url_encode("\xC3\xA9"), "%C3%A9");
    // User info, port, path and query are dropped and the host is lower-cased. In the next case
    // the brackets around the IPv6 address go too.
    EXPECT_EQ(url_host("https://User:pw@GATEWAY.Example.com:8443/x?y"), "gateway.example.com");
    EXPECT_EQ(url_host("http://[::1]:80/"), "::1");
    EXPECT_FALSE(url_host("not a url").has_value());
}

// ---- redirects ----------------------------------------------------------------------------------

TEST_F(HttpClientTest, RedirectsFollowedOrHandedBackPerClient) {
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    LoopbackServer server([](const RecordedRequest& req, Exchange& ex) {
        // "/hop/" is five characters long, so the rest of the target is N.
        int n = std::stoi(req.target.substr(5));
        if (n == 0) ex.respond(200, "arrived");
        else ex.respond(302, "", {{"Location", "/hop/" + std::to_string(n - 1)}});
    });
    struct Case {
        const char* name;
        int max_redirects;
        int hops;
        int status;            // 0: expect a failure
        std::size_t requests;  // seen by the server
    };
    // With a limit of 2 and three hops, the client asks for /hop/3, /hop/2 and /hop/1. That makes
    // three requests, and the redirect in the third answer is one too many. With a limit of 0 the
    // first 302 is itself the result.
    const Case cases[] = {
        {"none followed", 0, 2, 302, 1},
        {"within the limit", 2, 2, 200, 3},
        {"over the limit", 2, 3, 0, 3},
        {"default limit", 10, 4, 200, 5},
    };
    // All cases share one server and its record keeps growing, so each case is judged by the
    // difference from the previous total.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        auto client = make_client(HttpClient::builder().max_redirects(c.max_redirects));
        auto out = send(client, HttpRequest::get(server.url("/hop/" + std::to_string(c.hops))));
        std::size_t now = server.requests().size();
        EXPECT_EQ(now - seen, c.requests) << c.name;
        // Updated before the failure branch can continue, so that the next case does not count
        // these requests again.
        seen = now;
        if (c.status == 0) {
            ASSERT_FALSE(out.ok()) << c.name;
            EXPECT_EQ(out.error().kind, HttpErrorKind::TooManyRedirects) << c.name;
            // The literal 2 is the limit of the only case that is expected to fail.
            EXPECT_EQ(out.error().message, "request to 127.0.0.1 was redirected more than 2 times");
            continue;
        }
        ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message;
        EXPECT_EQ(out.response().status, c.status) << c.name;
        if (c.status == 302) {
            // An unfollowed redirect is handed over as an ordinary answer. The Location value
            // stays as the server sent it, and final_url is still the URL that was asked for.
            EXPECT_EQ(out.response().headers.get("location").value_or(""), "/hop/1");
            EXPECT_EQ(out.response().final_url, server.url("/hop/2"));
        } else {
            EXPECT_EQ(out.response().body, "arrived") << c.name;
            EXPECT_EQ(out.response().final_url, server.url("/hop/0")) << c.name;
        }
    }
}

// ---- compressed answers -------------------------------------------------------------------------

TEST_F(HttpClientTest, CompressedAnswersAreDecoded) {
    // A long run of one character shrinks to a small fraction of its size, so getting all 20000
    // bytes back shows that the body was decoded.
    const std::string text(20000, 'x');
    struct Case {
        const char* encoding;
        std::string body;
    };
    const Case cases[] = {{"gzip", gzip(text)}, {"br", brotli(text)}};
    for (const auto& c : cases) {
        // The handler refers to c, which is sound because the server is destroyed at the end of
        // each iteration, before the loop moves on.
        LoopbackServer server([&c](const RecordedRequest&, Exchange& ex) {
            ex.respond(200, c.body, {{"Content-Encoding", c.encoding}});
        });
        HttpClient client;
        auto out = send(client, HttpRequest::get(server.url("/states")));
        ASSERT_TRUE(out.ok()) << c.encoding << ": " << out.error().message;
        EXPECT_EQ(out.response().body, text) << c.encoding;
        // The test sets no Accept-Encoding itself, so the client has to announce each encoding it
        // can decode.
        auto accept = server.requests().at(0).header("Accept-Encoding").value_or("");
        EXPECT_NE(accept.find(c.encoding), std::string::npos) << accept;
    }
}

// ---- time-outs ----------------------------------------------------------------------------------

TEST_F(HttpClientTest, TotalTimeOutEndsARequestWhoseBodyStillTrickles) {
    LoopbackServer server([](const RecordedRequest&, Exchange& ex) {
        // Announces 100 bytes and then sends one every 50 ms, about 5 s in all. Data keeps
        // arriving, so only a limit on the total time can end the request at 300 ms.
        ex.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
        for (int i = 0; i < 100; ++i) {
            // The handler stops as soon as a write or a sleep reports false, rather than running
            // through all 100 rounds.
            if (!ex.write("x") || !ex.sleep(50ms)) return;
        }
    });
    auto client = make_client(HttpClient::builder().timeout(300ms));
    auto out = send(client, HttpRequest::get(server.url("/slow")));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, HttpErrorKind::Timeout);
    EXPECT_EQ(out.error().message, "request to 127.0.0.1 timed out after 0.3 s");
    // The headers had arrived before the time ran out, so the error still carries the status,
    // although the body was incomplete.
    EXPECT_TRUE(out.error().headers_received);
    EXPECT_EQ(out.error().status, 200);

    // A per-request time-out replaces the client's; whole seconds are written without decimals.
    LoopbackServer silent([](const RecordedRequest&, Exchange& ex) { ex.sleep(5s); });
    auto out2 = send(client, HttpRequest::get(silent.url("/")).with_timeout(1000ms));
    ASSERT_FALSE(out2.ok());
    EXPECT_EQ(out2.error().message, "request to 127.0.0.1 timed out after 1 s");
    EXPECT_FALSE(out2.error().headers_received);
}

// ---- body limits --------------------------------------------------------------------------------

TEST_F(HttpClientTest, BodyLimitRefusesOversizedAnswers) {
    const std::string big(5000, 'y');
    struct Case {
        const char* name;
        std::function<void(Exchange&)> answer;
        std::size_t limit;
        bool ok;
        // The Content-Length reported with the refusal. It is 5000 when the announced length alone
        // exceeds the limit, and nullopt when the excess shows only while the body is read or
        // decoded.
        std::optional<std::uint64_t> declared;
    };
    // The limit is inclusive: 5000 bytes pass a limit of 5000 and are refused at 4999.
    const Case cases[] = {
        {"exactly the limit", [&](Exchange& ex) { ex.respond(200, big); }, 5000, true, std::nullopt},
        {"announced over the limit", [&](Exchange& ex) { ex.respond(200, big); }, 4999, false, 5000},
        {"chunked over the limit",
         [&](Exchange& ex) {
             ex.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
             // 3e8 is hexadecimal for 1000, so the five chunks add up to 5000 bytes against a
             // limit of 4000, and no length is announced beforehand.
             for (int i = 0; i < 5; ++i) ex.write("3e8\r\n" + std::string(1000, 'z') + "\r\n");
             ex.write("0\r\n\r\n");
         },
         4000, false, std::nullopt},
        // The limit applies to the decoded bytes: a small compressed answer cannot inflate past it.
        {"inflated over the limit",
         [&](Exchange& ex) { ex.respond(200, gzip(std::string(100000, 'q')), {{"Content-Encoding", "gzip"}}); },
         50000, false, std::nullopt},
    };
    // Each case gets a new server and client, so no connection left over from a refused answer can
    // affect the next one.
    for (const auto& c : cases) {
        LoopbackServer server([&c](const RecordedRequest&, Exchange& ex) { c.answer(ex); });
        HttpClient client;
        auto out = send(client, HttpRequest::get(server.url("/big")).with_body_limit(c.limit));
        if (c.ok) {
            ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message;
            EXPECT_EQ(out.response().body.size(), big.size());
            continue;
        }
        ASSERT_FALSE(out.ok()) << c.name;
        EXPECT_EQ(out.error().kind, HttpErrorKind::BodyTooLarge) << c.name;
        // The error repeats the limit that was in force for this request.
        EXPECT_EQ(out.error().limit, c.limit) << c.name;
        EXPECT_EQ(out.error().declared_length, c.declared) << c.name;
        EXPECT_TRUE(out.error().headers_received) << c.name;
    }
    // A HEAD answer announces a length without a body: never refused for it.
    LoopbackServer head_server([](const RecordedRequest&, Exchange& ex) {
        ex.write("HTTP/1.1 200 OK\r\nContent-Length: 900000000\r\n\r\n");
    });
    HttpClient client;
    auto head = send(client, HttpRequest::head(head_server.url("/photo.jpg")).with_body_limit(10));
    ASSERT_TRUE(head.ok()) << head.error().message;
    // The announced length remains readable even though it is far above the limit of 10 and no
    // body came.
    EXPECT_EQ(head.response().content_length(), 900000000u);
}

// ---- many transfers at once ---------------------------------------------------------------------

TEST_F(HttpClientTest, SlowRequestsRunAtTheSameTime) {
    // Guards the vector, because the handler may run for both requests at once.
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> answered;
    LoopbackServer server([&](const RecordedRequest&, Exchange& ex) {
        ex.sleep(400ms);
        {
            std::lock_guard lock(mu);
            // The time is taken before respond(), so it lies ahead of the first byte of the
            // answer.
            answered.push_back(std::chrono::steady_clock::now());
        }
        ex.respond(200, "done");
    });
    HttpClient client;
    // Both coroutines share this one context and the single thread that calls run(). A client that
    // blocked the thread during a transfer would make them run one after the other. The plain int
    // counter needs no lock for the same reason.
    boost::asio::io_context io;
    int ok = 0;
    for (int i = 0; i < 2; ++i) {
        boost::asio::co_spawn(io, client.send(HttpRequest::get(server.url("/slow/" + std::to_string(i)))),
                              [&](std::exception_ptr, HttpResult r) { ok += r.ok() ? 1 : 0; });
    }
    // Nothing starts before this call, and it returns once both coroutines have finished.
    io.run();
    EXPECT_EQ(ok, 2);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    ASSERT_EQ(answered.size(), 2u);
    // Both requests reached the server before either was answered: they overlapped.
    auto last_arrival = std::max(reqs[0].arrived, reqs[1].arrived);
    auto first_answer = std::min(answered[0], answered[1]);
    // Had the requests run in turn, the second would have arrived only after the first answer, and
    // this comparison would fail.
    EXPECT_LT(last_arrival, first_answer);
    // Neither request could wait for the other's connection, so each opened its own.
    EXPECT_EQ(server.connections(), 2);
}

TEST_F(HttpClientTest, AStalledServerDoesNotDelayAnother) {
    // Declared ahead of the servers because the stalled handler uses the future and the flag;
    // locals are destroyed in reverse order, so these outlive the server objects.
    std::promise<void> fast_done;
    auto fast_done_future = fast_done.get_future().share();
    // Written in the server's handler and read by the test, hence atomic.
    std::atomic<bool> released_by_fast{false};
    LoopbackServer stalled([&](const RecordedRequest&, Exchange& ex) {
        // Held until the other request has finished (or for at most 10 s if it never does).
        released_by_fast = fast_done_future.wait_for(10s) == std::future_status::ready;
        ex.respond(200, "late");
    });
    LoopbackServer fast([](const RecordedRequest&, Exchange& ex) { ex.respond(200, "quick"); });
    HttpClient client;
    boost::asio::io_context io;
    // Started first on purpose: a client that served its requests in turn would be stuck here, and
    // the fast one could not begin until the 10 s wait had run out.
    boost::asio::co_spawn(io, client.send(HttpRequest::get(stalled.url("/"))), [](std::exception_ptr, HttpResult) {});
    boost::asio::co_spawn(io, client.send(HttpRequest::get(fast.url("/"))), [&](std::exception_ptr, HttpResult r) {
        EXPECT_TRUE(r.ok());
        // Releases the stalled handler, which lets its request finish and io.run() return.
        fast_done.set_value();
    });
    io.run();
    // True only if the fast request finished while the stalled one was still being held.
    EXPECT_TRUE(released_by_fast);
}

// ---- proxies from the environment ---------------------------------------------------------------

TEST_F(HttpClientTest, ProxyVariablesAreHonoured) {
    LoopbackServer proxy([](const RecordedRequest& req, Exchange& ex) {
        // Refuses the tunnel that an https request needs, so the exchange ends after the CONNECT
        // line, which is all this test looks at.
        if (req.method == "CONNECT") {
            ex.respond(403, "");
            ex.close_after();
            return;
        }
        ex.respond(200, "via proxy");
    });
    LoopbackServer direct([](const RecordedRequest&, Exchange& ex) { ex.respond(200, "direct"); });
    // Built before any proxy variable is set below, so the test also requires the client to notice
    // variables that appear later.
    HttpClient client;
    {
        test::EnvVar http_proxy("http_proxy", proxy.url(""));
        // The name does not resolve: only the proxy can answer.
        auto out = send(client, HttpRequest::get("http://feed.invalid/v2/mil?x=1"));
        ASSERT_TRUE(out.ok()) << out.error().message;
        EXPECT_EQ(out.response().body, "via proxy");
        ASSERT_EQ(proxy.requests().size(), 1u);
        // A plain http request to a proxy carries the full URL in its request line, not just the
        // path.
        EXPECT_EQ(proxy.requests()[0].request_line, "GET http://feed.invalid/v2/mil?x=1 HTTP/1.1");

        test::EnvVar no_proxy("no_proxy", "127.0.0.1");
        auto bypass = send(client, HttpRequest::get(direct.url("/x")));
        ASSERT_TRUE(bypass.ok()) << bypass.error().message;
        EXPECT_EQ(bypass.response().body, "direct");
        EXPECT_EQ(proxy.requests().size(), 1u);
    }
    {
        test::EnvVar https_proxy("HTTPS_PROXY", proxy.url(""));
        auto out = send(client, HttpRequest::get("https://gateway.invalid/v1/catalog"));
        // The proxy answered CONNECT with 403, so no tunnel exists and the caller gets a failure,
        // not the proxy's 403 as a response.
        EXPECT_FALSE(out.ok());
        // The second request in total; the first came from the block above.
        ASSERT_EQ(proxy.requests().size(), 2u);
        // The URL names no port, so CONNECT carries the https default, 443.
        EXPECT_EQ(proxy.requests()[1].request_line, "CONNECT gateway.invalid:443 HTTP/1.1");
    }
}

// ---- what reaches the log -----------------------------------------------------------------------

TEST_F(HttpClientTest, SensitiveHeadersQueriesAndCredentialsNeverReachTheLog) {
    LoopbackServer server([](const RecordedRequest&, Exchange& ex) { ex.respond(200, "ok"); });
    auto client = make_client(HttpClient::builder().trace().user_agent("Vantorix/1.0"));
    // In place before the first send, so that the lines of both requests are captured.
    test::LogCapture logs;
    // Puts a different marker in each place a secret can sit: the query, the bearer token, a
    // custom header and, below, the basic password. X-Plain is the counterpart that must stay
    // readable.
    HttpRequest req = HttpRequest::get(server.url("/api/area/csv?key=QUERYSECRET&day=1"))
                          .with_sensitive_query()
                          .bearer("TOKENSECRET")
                          .sensitive_header("x-api-key", "KEYSECRET")
                          .header("X-Plain", "visible-value");
    req.basic_auth = BasicAuth{"user", "PASSSECRET"};
    ASSERT_TRUE(send(client, req).ok());
    // The same request to a port where nothing listens: the failure line is redacted too.
    int closed_port;
    {
        // Starting and dropping a server yields a port number that was in use a moment ago and now
        // has no listener.
        LoopbackServer gone([](const RecordedRequest&, Exchange&) {});
        closed_port = gone.port();
    }
    // Only the URL changes. The sensitive-query mark and the headers stay on the request, so the
    // failure line has the same secrets to hide.
    req.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x?key=QUERYSECRET";
    auto failed = send(client, req);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, HttpErrorKind::Connect);
    EXPECT_EQ(failed.error().message, "could not connect to 127.0.0.1: Connection refused");

    std::string text = logs.all();
    // One line for each request, the answered one and the failed one.
    ASSERT_EQ(logs.lines().size(), 2u) << text;
    for (const char* secret : {"QUERYSECRET", "TOKENSECRET", "KEYSECRET", "PASSSECRET"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
    }
    // The path stays legible and everything after the question mark is replaced.
    EXPECT_NE(text.find("[net] GET " + server.url("/api/area/csv") + "?<redacted> -> 200 OK"), std::string::npos) << text;
    EXPECT_NE(text.find("X-Plain: visible-value"), std::string::npos) << text;
    EXPECT_NE(text.find("Authorization: <redacted>"), std::string::npos) << text;
    // The server did receive them all.
    auto got = server.requests().at(0);
    // Redaction concerns the log only; the header goes out with its real value.
    EXPECT_EQ(got.header("x-api-key").value_or(""), "KEYSECRET");
}

// ---- requests refused before anything is sent -------------------------------------------------

TEST_F(HttpClientTest, MalformedRequestsFailWithoutTraffic) {
    LoopbackServer server([](const RecordedRequest&, Exchange& ex) { ex.respond(200, "ok"); });
    HttpClient client;
    struct Case {
        const char* name;
        HttpRequest req;
        HttpErrorKind kind;
    };
    // Sent as it stands, the value "v\r\nX-Injected: 1" would end the X-A line and begin a second
    // header, so it has to be refused as a whole.
    const Case cases[] = {
        {"not a URL", HttpRequest::get("::nonsense"), HttpErrorKind::InvalidRequest},
        {"other scheme", HttpRequest::get("ftp://127.0.0.1/file"), HttpErrorKind::SchemeRefused},
        {"line break in a value", HttpRequest::get(server.url("/")).header("X-A", "v\r\nX-Injected: 1"),
         HttpErrorKind::InvalidRequest},
        {"bad header name", HttpRequest::get(server.url("/")).header("X A", "v"), HttpErrorKind::InvalidRequest},
    };
    for (const auto& c : cases) {
        auto out = send(client, c.req);
        ASSERT_FALSE(out.ok()) << c.name;
        EXPECT_EQ(out.error().kind, c.kind) << c.name << ": " << out.error().message;
    }
    // Counts connections rather than requests, which shows that the refusal comes before the
    // client even connects.
    EXPECT_EQ(server.connections(), 0);

    // The same http URL that is valid for a default client is refused here, with the same error
    // kind as the ftp scheme.
    auto https_only = make_client(HttpClient::builder().https_only());
    auto plain = send(https_only, HttpRequest::get(server.url("/")));
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().kind, HttpErrorKind::SchemeRefused);
    EXPECT_EQ(server.connections(), 0);
}

// Bad settings surface as an error from build(), not at the first request. Zero is no way to ask
// for an unlimited time-out, nor -1 for unlimited redirects.
TEST(HttpClientBuilder, RejectsSettingsThatCannotWork) {
    EXPECT_FALSE(HttpClient::builder().timeout(0ms).build().ok());
    EXPECT_FALSE(HttpClient::builder().connect_timeout(-1ms).build().ok());
    EXPECT_FALSE(HttpClient::builder().user_agent("a\r\nb").build().ok());
    EXPECT_FALSE(HttpClient::builder().max_redirects(-1).build().ok());
    // The PEM framing is right but the content is no certificate, so the roots have to be parsed
    // during build() for this to fail.
    auto bad_roots = HttpClient::builder().trust_only("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n").build();
    ASSERT_FALSE(bad_roots.ok());
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(bad_roots.error().rfind("trusted roots: ", 0), 0u) << bad_roots.error();
}

// ---- the transport seam -------------------------------------------------------------------------

TEST(HttpClientTransport, AFakeTransportAnswersWithoutTheNetwork) {
    std::vector<std::string> seen;
    // Receives the client's configuration next to the request, so what the builder set can be
    // checked without a server.
    auto fake = std::make_shared<FunctionTransport>([&](const HttpRequest& req, const HttpClientConfig& cfg) {
        seen.push_back(cfg.user_agent + " " + req.url);
        HttpResponse r;
        r.status = 503;
        return HttpResult(std::move(r));
    });
    // The client is gone before the exchange is awaited: the awaitable holds what it needs.
    auto pending = make_client(HttpClient::builder().user_agent("ua/1").transport(fake)).get("https://api.example.test/v2/mil");
    auto out = run_awaitable(std::move(pending));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->status, 503);
    // Comparing the whole vector also shows that the transport was called exactly once.
    EXPECT_EQ(seen, std::vector<std::string>{"ua/1 https://api.example.test/v2/mil"});
}

}  // namespace
}  // namespace vx::net
