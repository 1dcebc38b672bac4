/*
 * Exercises answer_asset_request, which turns a request path into a key, a MIME type and
 * decompressed bytes, and utf8_lossy, which replaces invalid UTF-8. The first tests pass a table
 * that FixtureTable compresses at run time, so the expected bodies are known; later ones leave the
 * table out and read the embedded one. The benchmark test works through environment variables and
 * temporary files, which outlive a single test, so it undoes both at its end.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "shell/asset_request.hpp"

namespace vx::shell {
namespace {

// A small asset table with real Brotli streams, so that the lookups and the decompression are
// exercised together.
class FixtureTable {
public:
    // Compresses content and appends a record that points into keys_ and streams_ instead of
    // owning the bytes. Both are deques, whose push_back leaves existing elements in place; in a
    // growing vector, short strings would move and earlier records would keep dangling key
    // pointers.
    void add(std::string key, std::string content) {
        keys_.push_back(std::move(key));
        std::vector<std::uint8_t> buf(BrotliEncoderMaxCompressedSize(content.size()) + 16);
        std::size_t n = buf.size();
        EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, content.size(),
                                          reinterpret_cast<const std::uint8_t*>(content.data()), &n,
                                          buf.data()));
        buf.resize(n);
        streams_.push_back(std::move(buf));
        records_.push_back({keys_.back().c_str(), streams_.back().data(), n, content.size()});
    }
    // The span views records_, so a later add may reallocate the vector and invalidate it; take it
    // once the table is complete.
    std::span<const AssetRecord> table() const { return records_; }

private:
    std::deque<std::string> keys_;
    std::deque<std::vector<std::uint8_t>> streams_;
    std::vector<AssetRecord> records_;
};

// Returning by value keeps the record pointers good, since the deques are moved or built in place
// and their elements stay put.
FixtureTable site() {
    FixtureTable t;
    t.add("/index.html", "<main page>");
    t.add("/splashscreen.html", "<splash>");
    t.add("/app.js", "export {};");
    t.add("/styles.css", "body{}");
    t.add("/airports.json", R"({"airports":[]})");
    // The explicit length of 5 keeps the bytes from the embedded NUL on, which would otherwise end
    // the string at "ID3".
    t.add("/alarm.mp3", std::string("ID3\0\1", 5));
    t.add("/docs/index.html", "<docs>");
    t.add("/\xC3\xA9t\xC3\xA9.txt", "summer");
    t.add("/\xEF\xBF\xBD.txt", "replaced");
    return t;
}

TEST(AssetRequest, AnswersByTheRequestRules) {
    struct Case {
        std::string_view path, key, mime, body;
    };
    // "/app.js//" loses one slash and becomes "/app.js/", which matches nothing even with an
    // ending appended, so the main page answers. "%61" decodes to 'a' and finds /app.js, while
    // "%FF" decodes to an invalid byte that has to become U+FFFD before the lookup.
    const Case cases[] = {
        {"/", "/index.html", "text/html", "<main page>"},
        {"", "/index.html", "text/html", "<main page>"},
        {"/app.js", "/app.js", "text/javascript", "export {};"},
        {"app.js", "/app.js", "text/javascript", "export {};"},
        {"/app.js/", "/app.js", "text/javascript", "export {};"},        // one trailing slash dropped
        {"/app.js//", "/index.html", "text/html", "<main page>"},        // only one
        {"/splashscreen", "/splashscreen.html", "text/html", "<splash>"},  // ".html" appended
        {"/docs", "/docs/index.html", "text/html", "<docs>"},           // "/index.html" appended
        {"/docs/", "/docs/index.html", "text/html", "<docs>"},
        {"/cameras.json", "/index.html", "text/html", "<main page>"},  // missing: the main page
        {"//", "/index.html", "text/html", "<main page>"},
        {"/styles.css", "/styles.css", "text/css", "body{}"},
        {"/airports.json", "/airports.json", "application/json", R"({"airports":[]})"},
        {"/alarm.mp3", "/alarm.mp3", "audio/mpeg", std::string_view("ID3\0\1", 5)},
        {"/%61pp.js", "/app.js", "text/javascript", "export {};"},
        {"/%C3%A9t%c3%a9.txt", "/\xC3\xA9t\xC3\xA9.txt", "text/plain", "summer"},
        {"/%FF.txt", "/\xEF\xBF\xBD.txt", "text/plain", "replaced"},     // invalid UTF-8
        {"/%E2%82.txt", "/\xEF\xBF\xBD.txt", "text/plain", "replaced"},  // cut-off sequence
        {"/%zz", "/index.html", "text/html", "<main page>"},             // not an escape
        {"/app.js%", "/index.html", "text/html", "<main page>"},
    };
    const FixtureTable t = site();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        auto a = answer_asset_request(c.path, t.table());
        ASSERT_TRUE(a) << a.error();
        EXPECT_EQ(a->key, c.key);
        EXPECT_EQ(a->mime, c.mime);
        EXPECT_EQ(a->bytes, c.body);
    }
}

TEST(AssetRequest, FailsOnlyWithoutTheMainPageOrWithADamagedStream) {
    FixtureTable t;
    t.add("/app.js", "x");
    EXPECT_TRUE(answer_asset_request("/app.js", t.table()));
    // This table has no main page, so an unknown path has nothing to fall back on and gives an
    // error.
    EXPECT_FALSE(answer_asset_request("/other", t.table()));

    // A record whose stream is cut short is a failure, never a truncated answer.
    FixtureTable d;
    d.add("/index.html", std::string(5000, 'a') + "end");
    // The copy still points at the bytes held by d, so d has to outlive it; only the stated
    // compressed length is shortened, by two bytes.
    AssetRecord broken = d.table()[0];
    broken.compressed_size -= 2;
    auto a = answer_asset_request("/", std::span<const AssetRecord>(&broken, 1));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "asset /index.html could not be decompressed");
}

TEST(AssetRequest, ReplacesEachMaximalInvalidSubpartOnce) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    // ED may only be followed by 80 to 9F, so in ED A0 80 no two bytes begin a valid character and
    // each gets its own replacement. E2 82 does begin a valid three-byte character, so that pair
    // gets just one.
    const Case cases[] = {
        {"plain", "plain"},
        {"\xF0\x9F\x9B\xB0", "\xF0\x9F\x9B\xB0"},    // a four-byte character passes
        {"\xF0\x9F\x9B", R},                         // cut off at the end: one replacement
        {"\xF0\x9F\x9Bx", R + "x"},                  // broken by an ASCII byte, which is kept
        {"\xC0\x80", R + R},                         // overlong forms are not prefixes
        {"\xED\xA0\x80", R + R + R},                 // surrogates
        {"\xF4\x90\x80\x80", R + R + R + R},         // above U+10FFFF
        {"a\x80z", "a" + R + "z"},                   // a lone continuation byte
        {"\xE2\x82\xAC\xE2\x82", "\xE2\x82\xAC" + R},  // a valid one, then a cut-off one
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(AssetRequest, EmbeddedTableServesTheMainAndSplashPages) {
    auto main = answer_asset_request("/");
    ASSERT_TRUE(main) << main.error();
    EXPECT_EQ(main->key, "/index.html");
    EXPECT_NE(main->bytes.find("Vantorix"), std::string::npos);
    auto splash = answer_asset_request("/splashscreen.html");
    ASSERT_TRUE(splash);
    EXPECT_EQ(splash->key, "/splashscreen.html");
    EXPECT_EQ(splash->bytes.find("<script"), std::string::npos);
}

TEST(AssetRequest, EndpointsOfThePageComeFromTheEndpointsTable) {
    auto answer = answer_asset_request("/endpoints.json");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->mime, "application/json");
    auto parsed = json::parse(answer->bytes);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_TRUE(parsed->is_object());
    EXPECT_FALSE(parsed->get_object().empty());
}

// Benchmark pages: answered from their folder only in benchmark mode and only by a plain file name;
// every other form falls through to the embedded table (the main page answers).
TEST(AssetRequest, BenchmarkPagesOnlyInBenchmarkModeAndOnlyByPlainName) {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("vx-bench-pages-{}", ::getpid());
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the page is on disk before it is
    // requested.
    std::ofstream(dir / "bare.html") << "<bare page>";
    std::ofstream(dir.parent_path() / fmt::format("vx-bench-outside-{}", ::getpid())) << "outside";
    ::setenv("VANTORIX_BENCH_PAGES", dir.c_str(), 1);
    ::unsetenv("VANTORIX_BENCH");
    // The folder is set but the mode is not. The next request has to see the changed variable
    // within the same process, so the mode cannot be cached at the first request.
    EXPECT_EQ(answer_asset_request("/bench/bare.html")->key, "/index.html") << "benchmark mode is off";
    ::setenv("VANTORIX_BENCH", "1", 1);
    auto page = answer_asset_request("/bench/bare.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->bytes, "<bare page>");
    EXPECT_EQ(page->mime, "text/html");
    // "%2e%2e%2f" decodes to "../" and has to be refused like the plain form; "/bench/" leaves an
    // empty name.
    for (const std::string path : {fmt::format("/bench/../vx-bench-outside-{}", ::getpid()),
                                   fmt::format("/bench/%2e%2e%2fvx-bench-outside-{}", ::getpid()), std::string("/bench/.hidden"),
                                   std::string("/bench/"), std::string("/bench/missing.html")}) {
        auto other = answer_asset_request(path);
        ASSERT_TRUE(other) << path;
        EXPECT_EQ(other->key, "/index.html") << path;
    }
    ::unsetenv("VANTORIX_BENCH");
    ::unsetenv("VANTORIX_BENCH_PAGES");
    std::filesystem::remove_all(dir);
    std::filesystem::remove(dir.parent_path() / fmt::format("vx-bench-outside-{}", ::getpid()));
}

}  // namespace
}  // namespace vx::shell
