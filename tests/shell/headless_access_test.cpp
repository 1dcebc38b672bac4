#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "shell/headless/access.hpp"
#include "shell/headless/stand_in_dialogs.hpp"

namespace vx::shell::headless {
namespace {

TEST(HeadlessAccess, HostTargetOriginAndSecretDecide) {
    const std::string token(64, 'a');
    const std::string other(64, 'b');
    const std::string page = "/" + token + "/index.html";
    using A = Access;
    // The last two fields have defaults, so a row names them only when it expects a path or passes
    // a host count other than one.
    struct Case {
        std::string target;
        std::string_view host;
        std::optional<std::string_view> origin;
        Access expected;
        std::string_view path = {};
        std::size_t hosts = 1;
    };
    // The token has to be the whole first path segment: 63 of its 64 characters, one extra
    // character or a token in the query are refused. "/<token>/ws?window=main" leaves "/ws", and
    // "/<token>" alone leaves an empty path. A full http address is accepted if it names this host
    // and port. Both a missing and a doubled host are refused even when the value is right.
    const Case cases[] = {
        {page, "127.0.0.1:8080", std::nullopt, A::allowed, "/index.html"},
        {"/" + token + "/ws?window=main", "localhost:8080", "http://localhost:8080", A::allowed, "/ws"},
        {"/" + token + "/", "127.0.0.1:8080", "http://127.0.0.1:8080", A::allowed, "/"},
        {"/" + token, "127.0.0.1:8080", std::nullopt, A::allowed, ""},
        {"http://127.0.0.1:8080" + page, "127.0.0.1:8080", std::nullopt, A::allowed, "/index.html"},
        {"/" + other + "/index.html", "127.0.0.1:8080", std::nullopt, A::refused_token},
        {"/" + token.substr(0, 63) + "/", "127.0.0.1:8080", std::nullopt, A::refused_token},
        {"/" + token + "x/", "127.0.0.1:8080", std::nullopt, A::refused_token},
        {"/?token=" + token, "127.0.0.1:8080", std::nullopt, A::refused_token},
        {"/", "127.0.0.1:8080", std::nullopt, A::refused_token},
        {page, "127.0.0.1:8081", std::nullopt, A::refused_host},
        {page, "evil.example:8080", std::nullopt, A::refused_host},
        {page, "127.0.0.1", std::nullopt, A::refused_host},
        {page, "", std::nullopt, A::refused_host},
        {page, "127.0.0.1:8080", std::nullopt, A::refused_host, {}, 2},
        {page, "127.0.0.1:8080", std::nullopt, A::refused_host, {}, 0},
        {"http://evil.example" + page, "127.0.0.1:8080", std::nullopt, A::refused_target},
        {"http://evil.example", "127.0.0.1:8080", std::nullopt, A::refused_target},
        {"https://127.0.0.1:8080" + page, "127.0.0.1:8080", std::nullopt, A::refused_target},
        {"127.0.0.1:8080", "127.0.0.1:8080", std::nullopt, A::refused_target},
        {"*", "127.0.0.1:8080", std::nullopt, A::refused_target},
        {page, "127.0.0.1:8080", "http://evil.example", A::refused_origin},
        {page, "127.0.0.1:8080", "https://127.0.0.1:8080", A::refused_origin},
        {page, "127.0.0.1:8080", "null", A::refused_origin},
        {page, "127.0.0.1:8080", "http://127.0.0.1:8080.evil.example", A::refused_origin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + std::string(c.host) + " " + std::string(c.origin.value_or("-")));
        const Decision d = check_access({c.target, c.hosts, c.host, c.origin}, token, 8080);
        EXPECT_EQ(d.access, c.expected);
        // The path is compared only for admitted requests; refused rows leave it unchecked.
        if (c.expected == A::allowed) {
            EXPECT_EQ(d.path, c.path);
        }
    }
}

TEST(HeadlessAccess, QueryParsing) {
    // The name has to match in full, so "tokens" and "xtoken" do not count. A parameter without a
    // value gives an empty string, an absent one nullopt.
    EXPECT_EQ(query_param("window=main&token=x1", "token"), "x1");
    EXPECT_EQ(query_param("token=", "token"), "");
    EXPECT_EQ(query_param("tokens=1&xtoken=2", "token"), std::nullopt);
    EXPECT_EQ(query_param("", "token"), std::nullopt);
    EXPECT_EQ(query_param("token", "token"), "");
}

TEST(HeadlessAccess, TokensAreFreshHex) {
    auto a = make_token(), b = make_token();
    ASSERT_TRUE(a && b);
    // 64 lower-case hex digits, the length check_access is tested with above.
    EXPECT_EQ(a->size(), 64u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
}

TEST(StandInDialogs, SaveChoosesOnlyAFileNameInsideTheFolder) {
    StandInDialogs dialogs("/tmp/exports", "/tmp/in.kvex");
    // Only the last path component survives, so "../../etc/passwd" becomes "passwd" inside the
    // folder. Where no usable name is left, as with "dir/", "..", a number or no defaultPath, the
    // name is "export".
    const std::pair<const char*, std::string> cases[] = {
        {R"({"defaultPath":"report.csv"})", "/tmp/exports/report.csv"},
        {R"({"defaultPath":"../../etc/passwd"})", "/tmp/exports/passwd"},
        {R"({"defaultPath":"/abs/dir/snap.png"})", "/tmp/exports/snap.png"},
        {R"({"defaultPath":"dir/"})", "/tmp/exports/export"},
        {R"({"defaultPath":".."})", "/tmp/exports/export"},
        {R"({"defaultPath":""})", "/tmp/exports/export"},
        {R"({"defaultPath":7})", "/tmp/exports/export"},
        {R"({})", "/tmp/exports/export"},
    };
    for (const auto& [options, expected] : cases) {
        EXPECT_EQ(dialogs.save(boost::json::parse(options).as_object()), expected) << options;
    }
    EXPECT_EQ(dialogs.open({}), "/tmp/in.kvex");

    // Without a folder or an input file both dialogs answer as if cancelled.
    StandInDialogs none(std::nullopt, std::nullopt);
    EXPECT_EQ(none.save(boost::json::parse(R"({"defaultPath":"a.csv"})").as_object()), std::nullopt);
    EXPECT_EQ(none.open({}), std::nullopt);
}

}  // namespace
}  // namespace vx::shell::headless
