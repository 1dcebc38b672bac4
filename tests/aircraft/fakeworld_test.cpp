// The aircraft pipeline against the loopback stand-in: real-shaped answers, rate refusals,
// malformed answers and emergencies, end to end through fetch, decode, merge and frame.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <random>
#include <thread>

#include "aircraft/adsb_decode.hpp"
#include "aircraft/adsb_tick.hpp"
#include "aircraft_fakes.hpp"
#include "base/atomic_file.hpp"

extern char** environ;

namespace vx::aircraft {
namespace {
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using testing::run_sync;

// Plain HTTP to 127.0.0.1 only; the call blocks the test's single thread, which is enough here.
class LoopbackHttp : public AggregatorHttp {
public:
    asio::awaitable<Result<HttpReply>> get(std::string url, HttpRequestOptions options) override {
        co_return fetch(url, options);
    }

    static Result<HttpReply> fetch(const std::string& url, const HttpRequestOptions& options = {}) {
        const std::string prefix = "http://127.0.0.1:";
        if (url.rfind(prefix, 0) != 0) return err("not a loopback URL: " + url);
        const auto slash = url.find('/', prefix.size());
        const std::string port = url.substr(prefix.size(), slash - prefix.size());
        const std::string target = slash == std::string::npos ? "/" : url.substr(slash);
        try {
            asio::io_context io;
            tcp::socket socket(io);
            socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port))));
            http::request<http::empty_body> req{http::verb::get, target, 11};
            req.set(http::field::host, "127.0.0.1");
            for (const auto& [k, v] : options.headers) req.set(k, v);
            http::write(socket, req);
            beast::flat_buffer buffer;
            http::response_parser<http::string_body> parser;
            parser.body_limit(options.max_body_bytes ? options.max_body_bytes : 64u << 20);
            http::read(socket, buffer, parser);
            return HttpReply{static_cast<int>(parser.get().result_int()), std::move(parser.get().body())};
        } catch (const std::exception& e) {
            return err(e.what());
        }
    }
};

class FakeworldProcess {
public:
    FakeworldProcess() {
        const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "fakeworld";
        if (!fs::exists(bin)) return;
        std::random_device rd;
        endpoints_file_ = fs::temp_directory_path() / fmt::format("vx-fakeworld-{:x}.json", rd());
        const std::string bin_s = bin.string(), file_s = endpoints_file_.string();
        std::vector<char*> args{const_cast<char*>(bin_s.c_str()), const_cast<char*>("--port"), const_cast<char*>("0"),
                                const_cast<char*>("--write-endpoints"), const_cast<char*>(file_s.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, bin_s.c_str(), &actions, nullptr, args.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        // Bounded wait for the endpoints file, which appears once the socket listens.
        for (int i = 0; i < 200 && pid_ && !fs::exists(endpoints_file_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto text = read_file(endpoints_file_);
        if (!text) return;
        auto v = json::parse(*text);
        if (!v || !v->is_object()) return;
        for (const auto& kv : v->as_object()) endpoints_[std::string(kv.key())] = std::string(kv.value().as_string());
    }
    ~FakeworldProcess() {
        if (pid_) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ec;
        fs::remove(endpoints_file_, ec);
    }
    bool ready() const { return endpoints_.count("adsb_lol") && endpoints_.count("adsb_fi"); }
    std::string url(const std::string& service) const { return endpoints_.at(service); }
    std::string control(const std::string& query) const {
        const std::string a = url("adsb_lol");
        auto r = LoopbackHttp::fetch(a.substr(0, a.rfind('/')) + "/control/aircraft?" + query);
        return r ? r->body : r.error();
    }

private:
    pid_t pid_ = 0;
    fs::path endpoints_file_;
    std::map<std::string, std::string> endpoints_;
};

class Fakeworld : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world_ = new FakeworldProcess(); }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override {
        if (!world_->ready()) GTEST_SKIP() << "fakeworld is not built next to the tests";
        world_->control("reset=1");
    }

    Result<std::vector<AircraftState>> fetch(const std::string& url) {
        return run_sync(fetch_adsb_feed(AdsbFetch{http_, sleeper_, system_clock()}, url));
    }

    static FakeworldProcess* world_;
    LoopbackHttp http_;
    FakeClock fake_clock_;
    testing::FakeSleeper sleeper_{fake_clock_};
    testing::LogCapture log_;
};
FakeworldProcess* Fakeworld::world_ = nullptr;

TEST_F(Fakeworld, FullCycleFillsTheRegistryWithSaneAircraft) {
    AircraftRegistry registry;
    testing::FakeHandoff handoff;
    testing::FakeApp app;
    auto state = std::make_shared<core::AppState>();
    state->aircraft_enabled = true;
    AdsbTick tick(app, state, AdsbEndpoints{world_->url("adsb_lol"), world_->url("adsb_fi")},
                  AdsbTickDeps{http_, sleeper_, system_clock(), registry, handoff});
    EXPECT_EQ(run_sync(tick.step()), kTickInterval);
    EXPECT_GT(registry.size(), 500u);
    registry.read([](const AircraftMap& m) {
        for (const auto& [id, s] : m) {
            ASSERT_EQ(id.size(), 6u);
            ASSERT_TRUE(std::isfinite(s.lat) && std::fabs(s.lat) <= 90);
            ASSERT_TRUE(s.time_pos.has_value());
            ASSERT_TRUE(s.callsign.has_value());
        }
    });
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].payload.at("states").as_array().size(), registry.size());
    EXPECT_EQ(state->aircraft_status.get().count, registry.size());
}

TEST_F(Fakeworld, RateRefusalIsRetriedOnce) {
    const std::string mil = world_->url("adsb_lol") + "/v2/mil";
    world_->control("refuse=1");
    auto once = fetch(mil);
    ASSERT_TRUE(once.ok()) << once.error();
    EXPECT_FALSE(once->empty());
    world_->control("refuse=2");
    auto twice = fetch(mil);
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error(), "HTTP 429 Too Many Requests");
    EXPECT_EQ(sleeper_.waits, (std::vector<std::chrono::milliseconds>{kRateRetryDelay, kRateRetryDelay}));
}

TEST_F(Fakeworld, MalformedAnswersAreRejectedOrSanitised) {
    struct Case {
        const char* kind;
        bool ok;
        std::size_t kept;
    };
    const Case cases[] = {
        {"not-json", false, 0},     {"truncated", false, 0}, {"null-ac", false, 0},      {"wrong-type", false, 0},
        {"duplicate-key", false, 0}, {"deep", false, 0},     {"huge-string", true, 1},   {"nan-position", true, 1},
        {"huge-array", true, kMaxRecordsPerAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        auto r = fetch(world_->url("adsb_lol") + "/v2/mil?fw_malformed=" + c.kind);
        ASSERT_EQ(r.ok(), c.ok) << (r ? "" : r.error());
        if (r) {
            EXPECT_EQ(r->size(), c.kept);
        }
        if (r && std::string_view(c.kind) == "huge-string") {
            EXPECT_EQ(r->front().callsign->size(), kMaxCallsignBytes);
        }
    }
    // The sanitised ones said so in the log.
    EXPECT_EQ(log_.matching("[adsb] " + world_->url("adsb_lol") + "/v2/mil: kept").size(), 3u);
}

TEST_F(Fakeworld, EmergenciesReachAutoRecordWhileTheDomainIsOff) {
    world_->control("emergency=7700&count=3");
    world_->control("emergency=7600&count=1");  // the first one squawks 7600 now
    AircraftRegistry registry;
    testing::FakeHandoff handoff;
    testing::FakeApp app;
    auto state = std::make_shared<core::AppState>();
    AdsbTick tick(app, state, AdsbEndpoints{world_->url("adsb_lol"), world_->url("adsb_fi")},
                  AdsbTickDeps{http_, sleeper_, system_clock(), registry, handoff});
    EXPECT_EQ(run_sync(tick.step()), kEmergencySweepInterval);
    EXPECT_EQ(registry.size(), 0u);
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].payload.at("states").as_array().size(), 3u);
    ASSERT_EQ(handoff.auto_records.size(), 1u);
    const auto& candidates = handoff.auto_records[0];
    ASSERT_EQ(candidates.size(), 3u);
    EXPECT_EQ(candidates[2].kind, EmergencyKind::radio_failure);
}

}  // namespace
}  // namespace vx::aircraft
