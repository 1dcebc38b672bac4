// The OpenSky poller through the real HTTP client layer on a scripted transport and a fake clock:
// the state arrays, the sign-in and its token cache, the waits after refusals, the wake of a
// credentials change, and the status rows with the health shared with the community feeds.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <deque>
#include <random>
#include <set>

#include <fmt/format.h>

#include "aircraft/opensky.hpp"
#include "aircraft_fakes.hpp"

namespace vx::aircraft {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::FakeHandoff;
using testing::LogCapture;
using testing::run_sync;

constexpr std::int64_t kNow = 1'700'000'000'000;

TEST(OpenSkyStates, ArraysByPosition) {
    const auto v = boost::json::parse(R"({"time":1,"states":[
        ["abc123",null,"",1699999990,1699999991,8.5,47.25],
        ["ABC124","DLH4AB  "," Germany ",1699999990,1,8.5,47.25,1000,true,230.5,90,-2.5,null,null,"1000",false,0],
        ["abc125","X","Y",1699999990,1,8.5,47.25,1000,false,1,2,3,null,1050],
        ["  ","BLANK",null,1699999990,1,8.5,47.25],
        ["abc126","NOLAT",null,1699999990,1,8.5,null],
        ["abc127","SHORT",null,1699999990,1,8.5],
        [42,"NUMBER",null,1699999990,1,8.5,47.25],
        ["abc128","OLD",null,-5,1,8.5,47.25],
        ["abc129","OFFGLOBE",null,1699999990,1,8.5,95.0],
        ["abc130","WILD",null,1699999990,1,8.5,47.25,999999,"yes",99999,720,1]
    ]})");
    const auto s = parse_opensky_states(v);
    ASSERT_EQ(s.size(), 4u);
    // Seven elements: id, no callsign, no origin, the times and the position, nothing else.
    EXPECT_EQ(s[0].id, "abc123");
    EXPECT_FALSE(s[0].callsign);
    EXPECT_FALSE(s[0].origin);
    EXPECT_EQ(s[0].time_pos, 1699999990.0);
    EXPECT_EQ(s[0].lat, 47.25);
    EXPECT_EQ(s[0].lon, 8.5);
    EXPECT_FALSE(s[0].alt || s[0].vel || s[0].hdg || s[0].v_rate || s[0].source);
    EXPECT_FALSE(s[0].on_ground);
    // Trimmed texts; index 13 null: the barometric altitude.
    EXPECT_EQ(s[1].id, "abc124");
    EXPECT_EQ(s[1].callsign, "DLH4AB");
    EXPECT_EQ(s[1].origin, "Germany");
    EXPECT_EQ(s[1].alt, 1000.0);
    EXPECT_TRUE(s[1].on_ground);
    EXPECT_EQ(s[1].vel, 230.5);
    EXPECT_EQ(s[1].v_rate, -2.5);
    EXPECT_FALSE(s[1].squawk) << "index 14 is not used";
    // Index 13 present: the geometric altitude wins.
    EXPECT_EQ(s[2].alt, 1050.0);
    // Impossible values are left out, as the aggregators' are.
    EXPECT_EQ(s[3].id, "abc130");
    EXPECT_FALSE(s[3].alt || s[3].vel || s[3].hdg);
    EXPECT_FALSE(s[3].on_ground);

    EXPECT_TRUE(parse_opensky_states(boost::json::parse(R"({"states":null})")).empty());
    EXPECT_TRUE(parse_opensky_states(boost::json::parse(R"([])")).empty());
}

// The poller reads the answer's text in one pass; it must keep, refuse and word exactly what the
// value tree read would.
TEST(OpenSkyStates, TextReadMatchesTheValueTreeRead) {
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    const std::vector<std::string> bodies{
        R"({"time":1,"states":[["abc123",null,"",1699999990,1699999991,8.5,47.25],)"
        R"(["ABC124","DLH4AB  "," Germany ",1699999990,1,8.5,47.25,1000,true,230.5,90,-2.5,null,null,"1000",false,0],)"
        R"(["abc125","X","Y",1699999990,1,8.5,47.25,1000,false,1,2,3,null,1050],)"
        R"(["abc130","WILD",null,1699999990,1,8.5,47.25,999999,"yes",99999,720,1],)"
        R"([42,"NUMBER",null,1,1,8.5,47.25],["abc128","OLD",null,-5,1,8.5,47.25],["abc127","SHORT",null,1,1,8.5]]})",
        // The last "states" wins, whatever it holds.
        R"({"states":[["aaa001",null,null,1,1,1,1]],"states":[["aaa002",null,null,1,1,2,2]]})",
        R"({"states":[["aaa001",null,null,1,1,1,1]],"states":null})",
        R"({"states":[["aaa001",null,null,1,1,1,1]],"states":{"a":[["aaa003",null,null,1,1,1,1]]}})",
        R"({"states":7,"states":[["aaa002",null,null,1,1,2,2]]})",
        // Only the top object's key counts; containers and objects inside are skipped as members.
        R"({"x":{"states":[["aaa001",null,null,1,1,1,1]]},"y":[[["aaa009",null,null,1,1,1,1]]]})",
        R"({"states":[{"0":"aaa001"},["aaa004",{"a":[1]},[1,[2]],1,1,3,4,[5],{"b":true},6,7,8,null,[9]],[]]})",
        R"({"states":[["aaa005",[],null,{},1,5,6],["aaa006","c",null,1,1,"5",6]]})",
        // Escapes, texts cut up by the parser, a key written with an escape.
        R"({"st\u0061tes":[["\u0041BC",  "D\nL\tH",  "\u00fc\u00df",1,1,8.5,47.25]]})",
        R"({"states":[["  x\u0000y  ","   ",null,1,1,8.5,47.25],["abcdefghijklmnopqrstuvwxyz0123456789",null,null,1,1,1,1]]})",
        // Numbers at their edges: overflow to infinity, above the signed range, negative zero.
        R"({"states":[["aaa007",null,null,1e400,1,8.5,47.25],["aaa008",null,null,18446744073709551615,1,-0.0,1e-400,1e400]]})",
        R"({"states":[["aaa010",null,null,1,1,180.0000001,47],["aaa011",null,null,1,1,-180,-90,-1e400,false,1e3,-0,-1e9]]})",
        R"([["aaa001",null,null,1,1,1,1]])",
        R"("states")",
        "{}",
        // Not JSON: the parser's own words.
        "",
        "{",
        R"({"states":[["aaa001",null,null,1,1,1,1]]} x)",
        R"({"states":[["aaa001",null,null,1,1,1,1],]})",
        R"({"states":[["aaa001",null,null,1,1,1,1]]}{})",
        R"({"states":[["a)" "\xff" R"(",null,null,1,1,1,1]]})",
        R"({"states":)" + deep + "}",
        R"({"states":[["aaa001",null,null,1,1,1,1e]]})",
        R"({"states":[[NaN]]})",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        boost::system::error_code ec;
        const boost::json::value tree = boost::json::parse(body, ec);
        const auto read = decode_opensky_states(body);
        if (ec) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), ec.message());
            continue;
        }
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, parse_opensky_states(tree));
    }
    // A few of the answers above, read out: the last "states" and the escaped key count.
    EXPECT_EQ(decode_opensky_states(bodies[1])->at(0).id, "aaa002");
    EXPECT_TRUE(decode_opensky_states(bodies[2])->empty());
    EXPECT_EQ(decode_opensky_states(bodies[5])->size(), 0u);
    EXPECT_EQ(decode_opensky_states(bodies[6])->at(0).id, "aaa004");
    EXPECT_EQ(decode_opensky_states(bodies[8])->at(0).id, "abc");
}

// The scanner reads what the event parser reads; the table says which answers it must take itself
// (real answers, so that the fast road is not silently lost) and which it leaves to the parser.
TEST(OpenSkyStates, ScannerAgreesWithTheEventParser) {
    const struct {
        std::string body;
        bool scanned;
    } cases[] = {
        {R"( {"time":1700000000,"states":[["4b1805","SWR12   ","Switzerland",1699999990,1699999995,8.5486,47.4581,)"
         R"(1234.5,false,230.75,90.25,-2.5,null,1280.1,"1000",false,0,3],)"
         R"(["4B1806","  ","",null,1,-0.0,-0,null,true,0,359.99,0,[1,2],null,null,true,1]]}  )",
         true},
        {R"({"states":[["abc",null,null,1,1,1,1,2,"x",3,4,5,{"a":[1,{"b":null}]},"9","a\"\u00e9\n\\",false,0]]})", true},
        {R"({"states":[7,null,"x",{"a":1},[],["abc",null,null,1,1,1,1],[[["deep"]]]],"rest":{"k":[1.5,-2,"s"]}})", true},
        {R"({"time":1,"states":null})", true},
        {R"({"states":{"a":[["aaa003",null,null,1,1,1,1]]}})", true},
        {R"({"states":[["aaa001","D\u00fcL",null,1,1,1,1]]})", false},
        {R"({"states":[["aaa001",null,"\u00fc",1,1,1,1]]})", false},
        {R"({"states":[["aaa001",null,null,1,1,1,1]],"x":"\ud83d\ude00"})", false},
        {R"({"states":[["a\u0062c",null,null,1,1,1,1]]})", false},
        {R"({"states":[["abc",null,null,1,1,1,1]],"states":[]})", false},
        {R"({"states":[["abc",null,null,1,1,8.123456789012345678,1]]})", false},
        {R"({"states":[["abc",null,null,1,1,1e2,1]]})", false},
        {R"({"states":[["abc",null,null,1,1,1,1]]}x)", false},
        {R"({"states":[["abc",null,null,1,1,1,1],]})", false},
        {"{\"states\":[[\"ab\x01\",null,null,1,1,1,1]]}", false},
        {R"({"states":[["abc",null,null,1,1,1,1,)" + std::string(20, '[') + std::string(20, ']') + "]]}", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        bool strictly = false;
        const auto read = decode_opensky_states(c.body, &strictly);
        EXPECT_EQ(strictly, !c.scanned);
        const auto strict = decode_opensky_states_strict(c.body);
        ASSERT_EQ(read.ok(), strict.ok());
        if (!read) {
            EXPECT_EQ(read.error(), strict.error());
            continue;
        }
        EXPECT_EQ(*read, *strict);
    }
}

// The scanner reads a text's plain bytes sixteen at a time and the last few of the answer one by
// one: a byte that ends or interrupts the plain run (the closing quote, an escape, a control byte,
// UTF-8, well-formed or not) is found wherever it falls in a block of sixteen or in the tail, in
// the texts that are kept and in those passed over.
TEST(OpenSkyStates, TextsOfEveryLengthAndStopReadAsTheEventParserReads) {
    const struct {
        std::string_view stop;
        bool scanned_when_kept;  // and always when passed over, unless it is no JSON text at all
        bool valid = true;
    } stops[] = {
        {"", true},
        {"\xc3\xa9", true},
        {"\x7f", true},
        {"\\n", false},
        {"\\u00e9", false},
        {"\\\"", false},
        {"\x01", false, false},
        {"\x1f", false, false},
        {"\xc3", false, false},
        {"\xed\xa0\x80", false, false},
        {"\xff", false, false},
    };
    int scanned = 0;
    for (const auto& stop : stops) {
        for (std::size_t len = 0; len <= 40; ++len) {
            for (const std::size_t at : {std::size_t{0}, len / 2, len}) {
                std::string text(len, 'K');
                text.insert(at, stop.stop);
                // The callsign and country are kept, the squawk is passed over; the answer ends
                // within a few bytes of the text, and again after a long tail.
                for (const int slot : {1, 2, 14}) {
                    for (const bool tail : {false, true}) {
                        std::string members[15] = {R"("abc")", "null", "null", "1", "1", "1", "1",
                                                   "1", "false", "1", "1", "1", "null", "1", "null"};
                        members[slot] = '"' + text + '"';
                        std::string body = R"({"states":[[)";
                        for (int i = 0; i <= std::max(slot, 6); ++i) body += (i ? "," : "") + members[i];
                        body += "]]";
                        if (tail) body += R"(,"time":1700000000,"rest":")" + std::string(40, 'x') + '"';
                        body += '}';
                        SCOPED_TRACE(::testing::PrintToString(body));
                        bool strictly = false;
                        const auto read = decode_opensky_states(body, &strictly);
                        const auto strict = decode_opensky_states_strict(body);
                        ASSERT_EQ(read.ok(), strict.ok());
                        ASSERT_EQ(read.ok(), stop.valid);
                        if (!read) {
                            EXPECT_EQ(read.error(), strict.error());
                            continue;
                        }
                        EXPECT_EQ(*read, *strict);
                        EXPECT_EQ(strictly, slot < 3 && !stop.scanned_when_kept);
                        scanned += !strictly;
                    }
                }
            }
        }
    }
    EXPECT_GT(scanned, 1000);
}

// An answer of 10,000 states with every kind of member the scanner takes itself: blanks and
// capitals in ids, empty, null, non-ASCII and hidden-character texts, nulls where numbers go,
// values off their bounds, escapes and containers where nothing is kept, and items that are no
// state array.
TEST(OpenSkyStates, ScannerAgreesOnALargeAnswer) {
    std::mt19937_64 rng(17);
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    auto num = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    auto fixed = [&](double lo, double hi, int places) { return fmt::format("{:.{}f}", num(lo, hi), places); };
    const char* texts[] = {R"("DLH4AB  ")", R"("")", R"("  ")", "null", "\"\xc3\xa9t\xc3\xa9\"", "\"\xe2\x80\x8bZW\"", "7"};
    std::string body = R"({"time":1700000000,"states":[)";
    for (int i = 0; i < 10'000; ++i) {
        if (i) body += ',';
        if (chance(1)) {
            body += chance(50) ? "null" : R"({"a":[1]})";
            continue;
        }
        body += fmt::format(R"(["{}{:0{}x}",{},{},{},1699999995,{},{},)", chance(2) ? " " : "",
                            0x400000 + i * (chance(3) ? 0xabc : 1), chance(1) ? 20 : 6, texts[rng() % 7],
                            texts[rng() % 7], chance(5) ? "null" : chance(1) ? "-5" : "1699999990",
                            fixed(-181, 181, 4), chance(3) ? "null" : fixed(-91, 91, 5));
        body += fmt::format(R"({},{},{},{},{},{},{},"{}",false,0{}])", chance(10) ? "null" : fixed(-2000, 60000, 2),
                            chance(5) ? "true" : chance(2) ? "1" : "false", fixed(-5, 1600, 2), fixed(-1, 361, 2),
                            fixed(-1600, 1600, 3), chance(10) ? "[1,[2]]" : "null",
                            chance(50) ? "null" : fmt::format("{}", std::lround(num(-500, 13000))),
                            chance(5) ? "\\u0037700" : "1000", chance(50) ? ",3" : "");
    }
    body += "]}";
    bool strictly = true;
    const auto read = decode_opensky_states(body, &strictly);
    EXPECT_FALSE(strictly);
    const auto strict = decode_opensky_states_strict(body);
    ASSERT_TRUE(read && strict);
    EXPECT_GT(read->size(), 9'000u);
    EXPECT_EQ(*read, *strict);

    // What the poller merges, the reports by view, leaves the registry as the records would: into
    // an empty one, and again into the same entries.
    const auto reports = decode_opensky_reports(body);
    ASSERT_TRUE(reports);
    FakeClock clock(kNow);
    AircraftRegistry by_report(clock), by_record(clock);
    for (int pass = 0; pass < 2; ++pass) {
        auto records = *read;
        by_record.upsert_batch(records);
        by_report.upsert_batch(reports->reports);
    }
    ASSERT_EQ(by_report.size(), by_record.size());
    for (const auto& s : *read) ASSERT_EQ(by_report.find(s.id), by_record.find(s.id)) << s.id;
}

TEST(OpenSkyStates, ExcerptKeepsWholeCharacters) {
    EXPECT_EQ(text_excerpt("Ünauthorized\n<b>", 3), "Üna");
    EXPECT_EQ(text_excerpt("a\nb\r\nc", 10), "a b  c");
    EXPECT_EQ(text_excerpt("ab", 200), "ab");
    EXPECT_EQ(text_excerpt("a\x1b[31mb", 10), "a[31mb");
    EXPECT_EQ(text_excerpt("\xe2\x82", 5), "") << "a cut sequence is dropped, never half kept";
}

// Waits are recorded and move the clock; the listed waits (by number, from 0) end by a wake.
class FakeWaiter : public OpenSkyWaiter {
public:
    explicit FakeWaiter(FakeClock& c) : clock(c) {}
    FakeClock& clock;
    std::vector<std::chrono::seconds> waits;
    std::set<std::size_t> wake_at;
    asio::awaitable<bool> sleep_or_wake(std::chrono::seconds d) override {
        const bool woken = wake_at.count(waits.size()) > 0;
        waits.push_back(d);
        clock.advance(woken ? 1s : std::chrono::milliseconds(d));
        co_return woken;
    }
};

struct Exchange {
    std::string method;
    std::string url;
    std::string body;
    std::string authorization;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::size_t> body_limit;
};

struct Poller {
    FakeClock clock{kNow};
    FakeWaiter waiter{clock};
    AircraftRegistry registry{clock};
    FakeHandoff handoff;
    FakeApp app;
    std::atomic<bool> reauth{false};
    core::AppStatePtr state = std::make_shared<core::AppState>();
    LogCapture log;
    std::vector<Exchange> exchanges;
    std::deque<net::HttpResult> token_answers;  // the last one repeats
    std::deque<net::HttpResult> state_answers;
    net::HttpClient client;
    std::unique_ptr<OpenSkyPoller> poller;

    Poller() {
        state->aircraft_enabled = true;
        auto transport = std::make_shared<net::FunctionTransport>(
            [this](const net::HttpRequest& r, const net::HttpClientConfig&) -> net::HttpResult {
                Exchange e{std::string(net::method_name(r.method)), r.url, r.body, {}, r.timeout, r.body_limit};
                for (const auto& h : r.headers) {
                    if (h.name == "Authorization") e.authorization = h.value;
                }
                exchanges.push_back(e);
                auto& q = r.url.find("/token") != std::string::npos ? token_answers : state_answers;
                if (q.empty()) return net::HttpError{net::HttpErrorKind::Connect, "nothing scripted"};
                net::HttpResult res = q.front();
                if (q.size() > 1) q.pop_front();
                return res;
            });
        client = *net::HttpClient::builder().transport(transport).build();
        poller = std::make_unique<OpenSkyPoller>(
            app, state, OpenSkyEndpoints{"https://api.test", "https://auth.test"},
            OpenSkyDeps{client, waiter, clock, registry, handoff, reauth});
    }
    void oauth() { state->active_credentials.write([](core::Credentials& c) { c.client_id = "id", c.client_secret = "s e&c"; }); }
    void cycle() { run_sync(poller->cycle()); }
    std::size_t requests_to(std::string_view part) const {
        std::size_t n = 0;
        for (const auto& e : exchanges) n += e.url.find(part) != std::string::npos;
        return n;
    }
    AircraftStatus status() const { return state->aircraft_status.get(); }
};

net::HttpResult reply(int status, std::string body) {
    net::HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

const char* kStates = R"({"states":[["abc123","TST1",null,1699999990,1,8.5,47.25]]})";

TEST(OpenSkyPoller, AnonymousUnlessBothKeysAreSet) {
    for (auto [id, secret] : {std::pair{"", ""}, std::pair{"id", ""}, std::pair{"", "secret"}}) {
        Poller p;
        p.state->active_credentials.write([&](core::Credentials& c) { c.client_id = id, c.client_secret = secret; });
        p.state_answers = {reply(200, kStates)};
        p.cycle();
        EXPECT_EQ(p.status().auth_mode, "anonymous");
        EXPECT_EQ(p.waiter.waits, std::vector<std::chrono::seconds>{30s});
        EXPECT_EQ(p.requests_to("/token"), 0u);
        ASSERT_EQ(p.exchanges.size(), 1u);
        EXPECT_EQ(p.exchanges[0].url, "https://api.test/api/states/all");
        EXPECT_TRUE(p.exchanges[0].authorization.empty());
        EXPECT_EQ(p.exchanges[0].timeout, std::chrono::milliseconds(30s));
        EXPECT_EQ(p.exchanges[0].body_limit, std::size_t{64} << 20);
    }
}

TEST(OpenSkyPoller, SignsInAndReusesTheTokenUntilItsLastMinute) {
    struct Case {
        const char* token_body;
        int cycles;
        std::size_t tokens;
    };
    const Case cases[] = {
        // No lifetime: 1800 s, reused for 1740 s: cycles every 10 s, so 174 reuse it.
        {R"({"access_token":"t1"})", 175, 2},
        {R"({"access_token":"t1","expires_in":null})", 174, 1},
        // A lifetime of 60 s or less is never reused.
        {R"({"access_token":"t1","expires_in":60})", 3, 3},
        // Reused while more than 60 s are left at the next cycle, 10 s on.
        {R"({"access_token":"t1","expires_in":71})", 2, 1},
        {R"({"access_token":"t1","expires_in":70})", 2, 2},
    };
    for (const auto& c : cases) {
        Poller p;
        p.oauth();
        p.token_answers = {reply(200, c.token_body)};
        p.state_answers = {reply(200, kStates)};
        for (int i = 0; i < c.cycles; ++i) p.cycle();
        SCOPED_TRACE(c.token_body);
        EXPECT_EQ(p.requests_to("/token"), c.tokens);
        EXPECT_EQ(p.status().auth_mode, "oauth");
        EXPECT_EQ(p.waiter.waits.back(), 10s);
        const auto& first = p.exchanges[0];
        EXPECT_EQ(first.method, "POST");
        EXPECT_EQ(first.url, "https://auth.test/auth/realms/opensky-network/protocol/openid-connect/token");
        EXPECT_EQ(first.body, "grant_type=client_credentials&client_id=id&client_secret=s+e%26c");
        EXPECT_EQ(first.timeout, std::chrono::milliseconds(15s));
        EXPECT_EQ(p.exchanges[1].authorization, "Bearer t1");
    }
}

TEST(OpenSkyPoller, TokenFailuresBecomeStatusTexts) {
    const std::string html = "<html><body>" + std::string(300, 'x') + "</body></html>";
    struct Case {
        net::HttpResult answer;
        std::string error;
    };
    const Case cases[] = {
        {reply(401, html), "OpenSky: oauth: oauth 401 Unauthorized: " + html.substr(0, 200)},
        {reply(200, R"({"token_type":"Bearer"})"), "OpenSky: oauth: token response: missing field `access_token`"},
        {reply(200, R"({"access_token":5})"),
         "OpenSky: oauth: token response: access_token: invalid type: integer `5`, expected a string"},
        {net::HttpError{net::HttpErrorKind::Timeout, "auth.test did not answer within 15 s"},
         "OpenSky: oauth: auth.test did not answer within 15 s"},
    };
    for (const auto& c : cases) {
        Poller p;
        p.oauth();
        p.token_answers = {c.answer};
        p.cycle();
        const auto st = p.status();
        EXPECT_EQ(st.last_error, c.error);
        EXPECT_FALSE(st.ok);
        EXPECT_EQ(p.requests_to("/states"), 0u);
        EXPECT_EQ(p.waiter.waits, std::vector<std::chrono::seconds>{10s});
        ASSERT_EQ(p.app.events.size(), 1u);
        EXPECT_EQ(p.app.events[0].name, "aircraft-status");
        EXPECT_EQ(p.app.events[0].payload.at("lastError").as_string(), c.error);
    }
}

TEST(OpenSkyPoller, BackOffAfterRateRefusals) {
    struct Case {
        bool oauth;
        std::vector<int> statuses;
        std::vector<std::chrono::seconds> waits;
    };
    const Case cases[] = {
        {true, {429, 429, 429, 429, 429, 429}, {20s, 40s, 80s, 160s, 300s, 300s}},
        {false, {429, 429, 429, 429, 429}, {60s, 120s, 240s, 300s, 300s}},
        // A 2xx answer resets the sequence.
        {true, {429, 429, 200, 429}, {20s, 40s, 10s, 20s}},
        // Another refusal waits the interval and keeps the backoff for the next 429.
        {true, {429, 503, 429}, {20s, 10s, 40s}},
    };
    for (const auto& c : cases) {
        Poller p;
        if (c.oauth) p.oauth();
        p.token_answers = {reply(200, R"({"access_token":"t"})")};
        for (int s : c.statuses) p.state_answers.push_back(reply(s, s == 200 ? kStates : "{}"));
        p.state_answers.push_back(reply(200, kStates));
        for (std::size_t i = 0; i < c.statuses.size(); ++i) p.cycle();
        EXPECT_EQ(p.waiter.waits, c.waits);
    }
}

TEST(OpenSkyPoller, A503AfterA429KeepsRateLimited) {
    Poller p;
    p.oauth();
    p.token_answers = {reply(200, R"({"access_token":"t"})")};
    p.state_answers = {reply(429, ""), reply(503, ""), reply(200, kStates)};
    p.cycle();
    EXPECT_TRUE(p.status().rate_limited);
    EXPECT_EQ(p.status().last_error, "OpenSky: rate_limited");
    p.cycle();
    EXPECT_TRUE(p.status().rate_limited);
    EXPECT_EQ(p.status().last_error, "OpenSky: status_503");
    p.cycle();
    EXPECT_FALSE(p.status().rate_limited);
    EXPECT_FALSE(p.status().last_error);
    EXPECT_TRUE(p.status().ok);
    EXPECT_EQ(p.status().count, 1u);
    EXPECT_EQ(p.log.matching("[opensky] tick: 1 states (+1 new, merged total 1)").size(), 1u);
}

TEST(OpenSkyPoller, AWakeEndsABackoffAndForcesANewToken) {
    Poller p;
    p.oauth();
    p.token_answers = {reply(200, R"({"access_token":"t"})")};
    for (int i = 0; i < 5; ++i) p.state_answers.push_back(reply(429, ""));
    p.state_answers.push_back(reply(200, kStates));
    for (int i = 0; i < 4; ++i) p.cycle();
    ASSERT_EQ(p.waiter.waits.back(), 160s);
    // The credentials are saved while the fifth refusal's 300 s wait runs.
    p.waiter.wake_at = {4};
    p.cycle();
    p.reauth = true;  // what invalidate_opensky_token set before it raised the wake
    EXPECT_EQ(p.waiter.waits.back(), 300s);
    EXPECT_EQ(p.poller->backoff(), 0s);
    EXPECT_FALSE(p.status().rate_limited);
    EXPECT_FALSE(p.status().last_error);
    EXPECT_EQ(p.log.matching("[aircraft] poll loop woken by credentials change — backoff reset").size(), 1u);
    EXPECT_EQ(p.app.events.back().name, "aircraft-status");
    EXPECT_FALSE(p.app.events.back().payload.at("rateLimited").as_bool());
    // The next cycle signs in again although the cached token has most of its life left.
    const std::size_t tokens = p.requests_to("/token");
    p.cycle();
    EXPECT_EQ(p.requests_to("/token"), tokens + 1);
    EXPECT_FALSE(p.reauth.load());
}

TEST(OpenSkyPoller, HealthIsSharedWithTheCommunityFeeds) {
    // The community tick answered at kNow; OpenSky then fails in several ways.
    struct Case {
        net::HttpResult answer;
        std::int64_t after_ms;
        bool ok;
        const char* error;
        bool rate_limited;
    };
    const Case cases[] = {
        {reply(429, ""), 10'000, true, "OpenSky: rate_limited", true},
        {reply(429, ""), 60'000, false, "OpenSky: rate_limited", true},
        {reply(500, ""), 59'000, true, "OpenSky: status_500", false},
        {reply(200, "<html>"), 1'000, true, nullptr, false},
        {net::HttpError{net::HttpErrorKind::Connect, "api.test refused the connection"}, 1'000, true,
         "OpenSky: fetch: api.test refused the connection", false},
    };
    for (const auto& c : cases) {
        Poller p;
        p.state->aircraft_status.write([](AircraftStatus& st) { note_feed_success(st, kNow); });
        p.clock.set(kNow + c.after_ms);
        p.state_answers = {c.answer};
        p.cycle();
        const auto st = p.status();
        EXPECT_EQ(st.ok, c.ok) << c.after_ms;
        EXPECT_EQ(st.last_fetch_at, kNow) << "only an answer that delivered moves the fetch time";
        EXPECT_EQ(st.rate_limited, c.rate_limited);
        if (c.error) {
            EXPECT_EQ(st.last_error, std::optional<std::string>(c.error));
        } else {
            ASSERT_TRUE(st.last_error);
            EXPECT_EQ(st.last_error->rfind("OpenSky: parse: ", 0), 0u) << *st.last_error;
        }
        EXPECT_EQ(st.auth_mode, "anonymous");
    }
}

TEST(OpenSkyPoller, DomainOffSendsNothing) {
    Poller p;
    p.state->aircraft_enabled = false;
    p.cycle();
    p.cycle();
    EXPECT_TRUE(p.exchanges.empty());
    EXPECT_TRUE(p.app.events.empty());
    EXPECT_EQ(p.waiter.waits, (std::vector<std::chrono::seconds>{30s, 30s}));
}

}  // namespace
}  // namespace vx::aircraft
