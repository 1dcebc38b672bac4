/*
 * Checks the table that maps a service name to its base URL: the built-in entries, the subset
 * handed to the page, and the replacement of entries from a JSON file that an environment variable
 * can name. Tests write that JSON through TempFile, load it directly or through from_environment,
 * and compare URLs, hosts and captured log lines. A bad entry costs only itself, while an unusable
 * file leaves all defaults in place. The last test uses the process-wide table, whose record of
 * names already logged outlives a test.
 */
#include "net/endpoints.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/net_test_support.hpp"

namespace vx::net {
namespace {

namespace fs = std::filesystem;

class TempFile {
public:
    explicit TempFile(std::string_view text) {
        // The process id keeps parallel test processes apart, and the counter keeps the files
        // within one process apart.
        path_ = fs::temp_directory_path() / ("vx-endpoints-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(counter_++) + ".json");
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before a test reads it.
        std::ofstream(path_) << text;
    }
    ~TempFile() { fs::remove(path_); }
    const fs::path& path() const { return path_; }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

TEST(Endpoints, BuiltInTableIsWellFormed) {
    std::set<std::string_view> names;
    for (const auto& e : builtin_endpoints()) {
        SCOPED_TRACE(std::string(e.service));
        EXPECT_TRUE(names.insert(e.service).second) << "duplicate service";
        // Base URLs carry no slash at the end; a URL from an override file is cut to the same
        // form.
        EXPECT_NE(e.url.back(), '/');
        bool scheme_ok = e.url.rfind("https://", 0) == 0 || e.url.rfind("http://", 0) == 0 ||
                         e.url.rfind("wss://", 0) == 0 || e.url.rfind("tcp://", 0) == 0;
        EXPECT_TRUE(scheme_ok);
        EXPECT_FALSE(EndpointTable::defaults().host(e.service).empty());
    }
    auto t = EndpointTable::defaults();
    EXPECT_EQ(t.url("adsb_lol"), "https://api.adsb.lol");
    EXPECT_EQ(t.host("kystverket_ais"), "153.44.253.27");
    EXPECT_EQ(t.host("vantorix_gateway"), "gateway.vantorix.app");
    EXPECT_EQ(t.url("no_such_service"), "");
    EXPECT_FALSE(t.overridden("adsb_lol"));
}

TEST(Endpoints, PageEndpointsHoldOnlyWhatThePageCallsInNameOrder) {
    auto page = EndpointTable::defaults().page_endpoints();
    EXPECT_EQ(page.at("carto_basemaps").as_string(), "https://basemaps.cartocdn.com");
    EXPECT_TRUE(page.contains("vantorix_gateway"));   // both sides
    EXPECT_FALSE(page.contains("adsb_fi"));           // backend only
    EXPECT_FALSE(page.contains("kystverket_ais"));
    // The empty string sorts before every non-empty key, so the first comparison holds. EXPECT_LT
    // is strict, which rules out repeats as well as disorder.
    std::string previous;
    for (const auto& m : page) {
        std::string key(m.key());
        EXPECT_LT(previous, key);
        previous = key;
    }
}

TEST(Endpoints, OverrideFileReplacesNamedServicesOnly) {
    // The final slash is dropped from the first URL, but the path /styles of the second is kept.
    // For the third, host gives the address without scheme and port.
    TempFile file(R"({"adsb_lol": "http://127.0.0.1:8081/", "carto_basemaps": "http://127.0.0.1:9000/styles",
                     "kystverket_ais": "tcp://127.0.0.1:5631"})");
    test::LogCapture logs;
    auto t = EndpointTable::defaults();
    t.apply_overrides_file(file.path());
    EXPECT_EQ(t.url("adsb_lol"), "http://127.0.0.1:8081");
    EXPECT_EQ(t.url("kystverket_ais"), "tcp://127.0.0.1:5631");
    EXPECT_EQ(t.host("kystverket_ais"), "127.0.0.1");
    EXPECT_TRUE(t.overridden("adsb_lol"));
    EXPECT_EQ(t.url("adsb_fi"), "https://opendata.adsb.fi");
    EXPECT_FALSE(t.overridden("adsb_fi"));
    EXPECT_EQ(t.page_endpoints().at("carto_basemaps").as_string(), "http://127.0.0.1:9000/styles");
    EXPECT_TRUE(logs.lines().empty()) << logs.all();
}

TEST(Endpoints, BadEntriesAreLoggedAndSkipped) {
    // One good entry and three bad ones, each bad for another reason: an unknown name, a number in
    // place of a string, and a file scheme. Each bad one yields one log line, hence the 3 below,
    // and the good one still applies.
    TempFile file(R"({"adsb_lol": "http://127.0.0.1:1", "flying_carpets": "http://127.0.0.1:2",
                     "adsb_fi": 42, "celestrak": "file:///etc/passwd"})");
    test::LogCapture logs;
    auto t = EndpointTable::defaults();
    t.apply_overrides_file(file.path());
    EXPECT_EQ(t.url("adsb_lol"), "http://127.0.0.1:1");
    EXPECT_FALSE(t.contains("flying_carpets"));
    EXPECT_EQ(t.url("adsb_fi"), "https://opendata.adsb.fi");
    EXPECT_EQ(t.url("celestrak"), "https://celestrak.org");
    ASSERT_EQ(logs.lines().size(), 3u) << logs.all();
    EXPECT_NE(logs.all().find("unknown service \"flying_carpets\" ignored"), std::string::npos) << logs.all();
}

TEST(Endpoints, UnusableFileIsReportedOnceAndDefaultsStay) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // nullopt: the file does not exist
        const char* says;
    };
    // The malformed text holds a complete adsb_lol entry before it breaks off, yet the default
    // stays: no entry is applied unless the whole file parses.
    const Case cases[] = {
        {"malformed", std::string(R"({"adsb_lol": "http://127.0.0.1:1",)"), "is not a JSON object"},
        {"not an object", std::string(R"(["adsb_lol"])"), "is not a JSON object"},
        {"missing", std::nullopt, "could not be read"},
    };
    for (const auto& c : cases) {
        // Declared outside the if, so the file lives until the end of the pass; a TempFile local
        // to that block would be deleted before from_environment reads it.
        std::optional<TempFile> file;
        fs::path path = fs::temp_directory_path() / "vx-endpoints-does-not-exist.json";
        if (c.text) {
            file.emplace(*c.text);
            path = file->path();
        }
        test::LogCapture logs;
        test::EnvVar env(kEndpointsEnv, path.string());
        auto t = EndpointTable::from_environment();
        EXPECT_EQ(t.url("adsb_lol"), "https://api.adsb.lol") << c.name;
        ASSERT_EQ(logs.lines().size(), 1u) << c.name << "\n" << logs.all();
        EXPECT_EQ(logs.lines()[0].rfind("[net] endpoints file " + path.string(), 0), 0u) << logs.lines()[0];
        EXPECT_NE(logs.lines()[0].find(c.says), std::string::npos) << logs.lines()[0];
    }
}

TEST(Endpoints, EnvironmentNamesTheOverrideFile) {
    TempFile file(R"({"open_meteo": "http://127.0.0.1:7000"})");
    test::EnvVar env(kEndpointsEnv, file.path().string());
    EXPECT_EQ(EndpointTable::from_environment().url("open_meteo"), "http://127.0.0.1:7000");
    // With the variable unset the built-in URL is back, so the earlier call left nothing behind in
    // the defaults.
    test::EnvVar unset(kEndpointsEnv, std::nullopt);
    EXPECT_EQ(EndpointTable::from_environment().url("open_meteo"), "https://api.open-meteo.com");
}

TEST(Endpoints, UnknownNameOnTheProcessTableIsLoggedOnce) {
    // A fresh name each run: the once-only record lives for the whole process.
    static int run = 0;
    const std::string name = "no_such_service_for_tests_" + std::to_string(++run);
    test::LogCapture logs;
    // Both calls share one record of unknown names: the first logs, the second stays silent.
    EXPECT_EQ(endpoint(name), "");
    EXPECT_EQ(endpoint_host(name), "");
    EXPECT_EQ(logs.lines().size(), 1u) << logs.all();
}

}  // namespace
}  // namespace vx::net
