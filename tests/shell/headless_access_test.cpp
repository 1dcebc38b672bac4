#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "shell/headless/access.hpp"
#include "shell/headless/stand_in_dialogs.hpp"

namespace vx::shell::headless {
namespace {

TEST(HeadlessAccess, HostOriginAndTokenDecide) {
    const std::string token(64, 'a');
    const std::string other(64, 'b');
    using A = Access;
    struct Case {
        std::string_view host;
        std::optional<std::string_view> origin, query, cookie;
        Access expected;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", std::nullopt, token, std::nullopt, A::allowed_by_query},
        {"localhost:8080", "http://localhost:8080", token, std::nullopt, A::allowed_by_query},
        {"127.0.0.1:8080", "http://127.0.0.1:8080", std::nullopt, token, A::allowed},
        {"127.0.0.1:8080", std::nullopt, other, token, A::allowed},  // a stale address, a good cookie
        {"127.0.0.1:8080", std::nullopt, std::nullopt, std::nullopt, A::refused_token},
        {"127.0.0.1:8080", std::nullopt, other, other, A::refused_token},
        {"127.0.0.1:8080", std::nullopt, "", "", A::refused_token},
        {"127.0.0.1:8080", std::nullopt, token.substr(0, 63), std::nullopt, A::refused_token},
        {"127.0.0.1:8081", std::nullopt, token, std::nullopt, A::refused_host},
        {"evil.example:8080", std::nullopt, token, std::nullopt, A::refused_host},
        {"127.0.0.1", std::nullopt, token, std::nullopt, A::refused_host},
        {"", std::nullopt, token, std::nullopt, A::refused_host},
        {"127.0.0.1:8080", "http://evil.example", token, token, A::refused_origin},
        {"127.0.0.1:8080", "https://127.0.0.1:8080", token, std::nullopt, A::refused_origin},
        {"127.0.0.1:8080", "null", token, std::nullopt, A::refused_origin},
        {"127.0.0.1:8080", "http://127.0.0.1:8080.evil.example", token, std::nullopt, A::refused_origin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + std::string(c.origin.value_or("-")));
        EXPECT_EQ(check_access({c.host, c.origin, c.query, c.cookie}, token, 8080), c.expected);
    }
}

TEST(HeadlessAccess, QueryAndCookieParsing) {
    EXPECT_EQ(query_param("window=main&token=x1", "token"), "x1");
    EXPECT_EQ(query_param("token=", "token"), "");
    EXPECT_EQ(query_param("tokens=1&xtoken=2", "token"), std::nullopt);
    EXPECT_EQ(query_param("", "token"), std::nullopt);
    EXPECT_EQ(query_param("token", "token"), "");
    EXPECT_EQ(cookie_value("a=1; vantorix_token=t; b=2", "vantorix_token"), "t");
    EXPECT_EQ(cookie_value("xvantorix_token=t", "vantorix_token"), std::nullopt);
    EXPECT_EQ(cookie_value("vantorix_token", "vantorix_token"), std::nullopt);
    EXPECT_EQ(cookie_value("", "vantorix_token"), std::nullopt);
}

TEST(HeadlessAccess, TokensAreFreshHex) {
    auto a = make_token(), b = make_token();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 64u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
}

TEST(StandInDialogs, SaveChoosesOnlyAFileNameInsideTheFolder) {
    StandInDialogs dialogs("/tmp/exports", "/tmp/in.kvex");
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

    StandInDialogs none(std::nullopt, std::nullopt);
    EXPECT_EQ(none.save(boost::json::parse(R"({"defaultPath":"a.csv"})").as_object()), std::nullopt);
    EXPECT_EQ(none.open({}), std::nullopt);
}

}  // namespace
}  // namespace vx::shell::headless
