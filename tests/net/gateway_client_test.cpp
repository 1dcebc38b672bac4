/*
 * Checks the HTTP client for the gateway, which accepts a TLS server only if its chain ends in one
 * of a fixed set of roots. The first part parses the built-in roots with OpenSSL and compares
 * names, keys and dates. The rest runs clients against loopback servers: the fixture makes a test
 * root, gives its server a leaf from it, and builds clients that trust that root, while other
 * clients trust another root or the built-in ones. Refusals are read on both sides, in the
 * client's error and in what the server recorded.
 */
#include "net/gateway_client.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "support/loopback_server.hpp"
#include "support/net_test_support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace vx::net {
namespace {

using namespace std::chrono_literals;
using test::Exchange;
using test::LoopbackServer;
using test::RecordedRequest;
using test::run_awaitable;

struct ParsedCert {
    std::string subject;
    std::string issuer;
    std::string key;
    std::string not_before;
    std::string not_after;
    bool self_signed = false;
};

// XN_FLAG_ONELINE gives the "C = US, O = ..." form used in the expected table; with the ESC_MSB
// flag cleared, non-ASCII bytes print as they are. data points into the BIO's own memory, so the
// text is copied before BIO_free.
std::string name_text(X509_NAME* n) {
    BIO* b = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(b, n, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    long len = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(b);
    return out;
}

std::string time_text(const ASN1_TIME* t) {
    BIO* b = BIO_new(BIO_s_mem());
    // A one-digit day is padded with a blank, hence the two blanks after "Jun" in the expected
    // dates.
    ASN1_TIME_print(b, t);
    char* data = nullptr;
    long len = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(b);
    return out;
}

std::optional<ParsedCert> parse(std::string_view pem) {
    // The BIO reads straight from pem without copying it, so the view must stay valid until
    // PEM_read_bio_X509 has returned. Only the first certificate in the text is read.
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (c == nullptr) return std::nullopt;
    ParsedCert p;
    p.subject = name_text(X509_get_subject_name(c));
    p.issuer = name_text(X509_get_issuer_name(c));
    // A get0 function lends its result: k belongs to c, is not freed here, and is valid only until
    // X509_free below. The two dates are borrowed the same way.
    EVP_PKEY* k = X509_get0_pubkey(c);
    if (EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA) {
        p.key = "RSA " + std::to_string(EVP_PKEY_get_bits(k));
    } else {
        // A key that is not RSA is taken as elliptic-curve and described by its curve, for example
        // "EC secp384r1", where RSA is described by its size in bits.
        char group[64] = {0};
        std::size_t n = 0;
        EVP_PKEY_get_utf8_string_param(k, "group", group, sizeof group, &n);
        p.key = std::string("EC ") + group;
    }
    p.not_before = time_text(X509_get0_notBefore(c));
    p.not_after = time_text(X509_get0_notAfter(c));
    // Checks the signature with the certificate's own key, which equal subject and issuer names
    // alone would not prove. X509_verify can return a negative value on failure, so the comparison
    // with 1 is needed.
    p.self_signed = X509_verify(c, k) == 1;
    X509_free(c);
    return p;
}

TEST(GatewayRoots, TheFourBuiltInAnchorsInOrder) {
    struct Expected {
        const char* subject;
        const char* key;
        const char* not_before;
        const char* not_after;
    };
    // The position counts: entry i is compared with anchor i, so reordering the anchors means
    // reordering this table. The number of anchors is asserted first because the loop uses one
    // index for both.
    const Expected expected[] = {
        {"C = US, O = Internet Security Research Group, CN = ISRG Root X1", "RSA 4096", "Jun  4 11:04:38 2015 GMT",
         "Jun  4 11:04:38 2035 GMT"},
        {"C = US, O = Internet Security Research Group, CN = ISRG Root X2", "EC secp384r1", "Sep  4 00:00:00 2020 GMT",
         "Sep 17 16:00:00 2040 GMT"},
        {"C = US, O = ISRG, CN = Root YE", "EC secp384r1", "Sep  3 00:00:00 2025 GMT", "Sep  2 23:59:59 2045 GMT"},
        {"C = US, O = ISRG, CN = Root YR", "RSA 4096", "Sep  3 00:00:00 2025 GMT", "Sep  2 23:59:59 2045 GMT"},
    };
    const auto& pems = gateway_root_pems();
    ASSERT_EQ(pems.size(), 4u);
    for (std::size_t i = 0; i < pems.size(); ++i) {
        SCOPED_TRACE(expected[i].subject);
        EXPECT_EQ(pems[i].back(), '\n');
        EXPECT_EQ(pems[i].find("-----BEGIN CERTIFICATE-----"), 0u);
        // The header's own BEGIN starts at offset 5, after five dashes, so a search from 10 can
        // only find a second block.
        EXPECT_EQ(pems[i].find("BEGIN", 10), std::string_view::npos);  // one block each
        auto cert = parse(pems[i]);
        ASSERT_TRUE(cert.has_value());
        EXPECT_EQ(cert->subject, expected[i].subject);
        EXPECT_EQ(cert->issuer, expected[i].subject);
        EXPECT_TRUE(cert->self_signed);
        EXPECT_EQ(cert->key, expected[i].key);
        EXPECT_EQ(cert->not_before, expected[i].not_before);
        EXPECT_EQ(cert->not_after, expected[i].not_after);
    }
}

class GatewayClientTest : public ::testing::Test {
protected:
    test::NoProxyEnvironment no_proxy_;
    test::TestPki pki_ = test::make_test_pki("Vantorix Test Root");
    test::TestPki stranger_ = test::make_test_pki("Unrelated Test Root");
    // Built from the leaf certificate and key in pki_, so it must be declared after pki_.
    // stranger_ has no part in the server and supplies the root that must not match.
    LoopbackServer server_{[this](const RecordedRequest& req, Exchange& ex) { answer(req, ex); },
                           test::TlsIdentity{pki_.leaf_pem, pki_.leaf_key_pem}};

    void answer(const RecordedRequest& req, Exchange& ex) {
        if (req.target == "/v1/moved") {
            ex.respond(302, "", {{"Location", "/v1/catalog"}});
        } else if (req.target == "/v1/slow") {
            // 700 ms lies between the 200 ms and 10 s limits of the time-out test, so one client
            // gives up and the other gets the answer.
            ex.sleep(700ms);
            ex.respond(200, "slow");
        } else {
            ex.respond(200, "{\"cameras\":[]}");
        }
    }

    HttpClient trusting(const std::string& root, std::chrono::nanoseconds timeout = 10s) {
        std::array<std::string_view, 1> roots{root};
        auto c = build_gateway_client_trusting(timeout, roots);
        EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
        return std::move(c).value();
    }
};

TEST_F(GatewayClientTest, TalksToAServerChainedToItsAnchorWithTheProductUserAgent) {
    auto client = trusting(pki_.root_pem);
    auto out = run_awaitable(client.send(HttpRequest::get(server_.url("/v1/catalog")).bearer("tok")));
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out.response().status, 200);
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("User-Agent").value_or(""), "Vantorix/1.1.0");
    EXPECT_EQ(product_user_agent(), "Vantorix/1.1.0");

    // The verified connection now sits in the shared pool: clients with other trust must not
    // pick it up.
    auto builtin = build_gateway_client(10s);
    ASSERT_TRUE(builtin.ok());
    HttpClient ordinary;
    // Both must fail in the TLS handshake. Had one reused the pooled connection, there would have
    // been no handshake and the request would have succeeded.
    for (const HttpClient* other : {&*builtin, &ordinary}) {
        auto again = run_awaitable(other->send(HttpRequest::get(server_.url("/v1/catalog"))));
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().kind, HttpErrorKind::Tls) << again.error().message;
    }
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(GatewayClientTest, RefusesServersWhoseRootIsNotAnAnchor) {
    struct Case {
        const char* name;
        Result<HttpClient> client;
    };
    std::array<std::string_view, 1> stranger{stranger_.root_pem};
    Case cases[] = {
        {"built-in anchors", build_gateway_client(10s)},
        {"another test root", build_gateway_client_trusting(10s, stranger)},
    };
    // Both clients have to build without error: an anchor that does not fit the server shows up
    // only at the handshake.
    for (auto& c : cases) {
        ASSERT_TRUE(c.client.ok()) << c.name;
        auto out = run_awaitable(c.client->send(HttpRequest::get(server_.url("/v1/catalog"))));
        ASSERT_FALSE(out.ok()) << c.name;
        EXPECT_EQ(out.error().kind, HttpErrorKind::Tls) << c.name << ": " << out.error().message;
    }
    // An ordinary client (public root bundle) does not know the test root either.
    HttpClient ordinary;
    auto out = run_awaitable(ordinary.send(HttpRequest::get(server_.url("/v1/catalog"))));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, HttpErrorKind::Tls);
    EXPECT_TRUE(server_.requests().empty());
}

// The test root is put into the public bundle: an ordinary client now accepts the server, and
// the gateway client must still refuse it, which it can only do by not consulting that bundle.
TEST_F(GatewayClientTest, RefusesARootThatThePublicBundleAccepts) {
    // A fresh path each run: libcurl keeps the roots it read from a bundle file by the file's name,
    // so a run repeated in one process would otherwise check against the previous run's root.
    const test::TempDir dir;
    const std::string bundle = (dir / "public-bundle.pem").string();
    std::ofstream(bundle) << pki_.root_pem;
    const std::string before = set_public_root_bundle_for_tests(bundle);
    HttpClient ordinary;
    // The control: success here proves that the swapped bundle is in use. Without it, a refusal by
    // the gateway client would show nothing.
    auto accepted = run_awaitable(ordinary.send(HttpRequest::get(server_.url("/v1/catalog"))));
    auto gateway = build_gateway_client(10s);
    ASSERT_TRUE(gateway.ok());
    auto refused = run_awaitable(gateway->send(HttpRequest::get(server_.url("/v1/catalog"))));
    // Put back before the two outcomes are asserted, because a failed ASSERT leaves the test at
    // once and later tests in this process would go on with the test root.
    set_public_root_bundle_for_tests(before);
    ASSERT_TRUE(accepted.ok()) << accepted.error().message;
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, HttpErrorKind::Tls) << refused.error().message;
    EXPECT_EQ(server_.requests().size(), 1u);  // only the ordinary client's request arrived
}

TEST_F(GatewayClientTest, PlainHttpFailsAtOnceWithoutTraffic) {
    LoopbackServer plain([](const RecordedRequest&, Exchange& ex) { ex.respond(200, "plain"); });
    auto built = build_gateway_client(25s);
    ASSERT_TRUE(built.ok());
    auto out = run_awaitable(built->send(HttpRequest::get(plain.url("/v1/community"))));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, HttpErrorKind::SchemeRefused);
    // Zero connections, not only zero requests: the scheme is refused before a socket is opened to
    // the server.
    EXPECT_EQ(plain.connections(), 0);
}

TEST_F(GatewayClientTest, ARedirectReachesTheCallerAsItCame) {
    auto client = trusting(pki_.root_pem);
    auto out = run_awaitable(client.send(HttpRequest::get(server_.url("/v1/moved"))));
    ASSERT_TRUE(out.ok()) << out.error().message;
    // The 302 is passed on unfollowed; a client that followed it would have made a second request
    // and ended with 200.
    EXPECT_EQ(out.response().status, 302);
    EXPECT_EQ(out.response().headers.get("location").value_or(""), "/v1/catalog");
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(GatewayClientTest, EachClientKeepsItsOwnTimeOut) {
    auto quick = trusting(pki_.root_pem, 200ms);
    auto patient = trusting(pki_.root_pem, 10s);
    auto a = run_awaitable(quick.send(HttpRequest::get(server_.url("/v1/slow"))));
    auto b = run_awaitable(patient.send(HttpRequest::get(server_.url("/v1/slow"))));
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().kind, HttpErrorKind::Timeout);
    // The 200 ms limit is printed in seconds, and the text names the host without port or path.
    EXPECT_EQ(a.error().message, "request to 127.0.0.1 timed out after 0.2 s");
    ASSERT_TRUE(b.ok()) << b.error().message;
    EXPECT_EQ(b.response().body, "slow");
}

TEST_F(GatewayClientTest, HonoursTheHttpsProxyVariable) {
    LoopbackServer proxy([](const RecordedRequest&, Exchange& ex) {
        ex.respond(502, "");
        ex.close_after();
    });
    // For an https address the client asks the proxy for a tunnel with CONNECT, naming host and
    // port, here the default 443. Names under .invalid do not resolve, so the target cannot be
    // reached directly. The 502 refuses the tunnel, and the request fails.
    test::EnvVar https_proxy("HTTPS_PROXY", proxy.url(""));
    auto built = build_gateway_client(25s);
    ASSERT_TRUE(built.ok());
    auto out = run_awaitable(built->send(HttpRequest::get("https://gateway.invalid/v1/roadcams")));
    EXPECT_FALSE(out.ok());
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].request_line, "CONNECT gateway.invalid:443 HTTP/1.1");
}

TEST(GatewayClientBuild, AnchorThatIsNotPemIsReportedWithTheFixedText) {
    // One text has the PEM frame around bad base64, the other has no frame at all; both must fail
    // while the client is built, not at its first request.
    const std::string_view broken[] = {"-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n",
                                       "no certificate here\n"};
    for (std::string_view pem : broken) {
        std::array<std::string_view, 1> roots{pem};
        auto built = build_gateway_client_trusting(30s, roots);
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(built.error().rfind("embedded root certificate is not valid PEM: ", 0), 0u) << built.error();
        // Longer than the fixed text, so some detail has to follow the colon.
        EXPECT_GT(built.error().size(), std::string_view("embedded root certificate is not valid PEM: ").size());
    }
}

}  // namespace
}  // namespace vx::net
