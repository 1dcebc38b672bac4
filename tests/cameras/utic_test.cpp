// Korean UTIC cameras against a loopback UTIC: the key rules, the key check, the catalogue's
// statuses, caps and workbook, the stream index (its Referer, its rules, its 30-minute reuse) and
// the join; the key never shows in an error text and its requests are marked as carrying it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <mutex>

#include "base/json.hpp"
#include "cameras/utic.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/net_test_support.hpp"
#include "support/xlsx_writer.hpp"

namespace vx::cameras {
namespace {

namespace bj = boost::json;
using Rows = std::vector<std::vector<std::string>>;

const Rows kHeader = {{"CCTVID", "CCTVNAME", "CENTERNAME", "XCOORD", "YCOORD"}};

Rows with_header(Rows body) {
    Rows r = kHeader;
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

std::string index_of(const std::vector<std::pair<std::string, std::string>>& ids) {
    bj::array a;
    for (const auto& [id, stream] : ids) a.push_back(bj::object{{"CCTVID", id}, {"KIND", "Z3"}, {"ID", stream}});
    return json::to_text(a);
}

struct Answer {
    int status = 200;
    std::string body;
    std::string raw;  // written as it is, then the connection closes
};

class Utic : public ::testing::Test {
protected:
    test::NoProxyEnvironment no_proxy_;
    std::mutex mutex_;
    Answer check_{200, "<html>OK</html>"};
    Answer catalogue_;
    Answer index_;
    test::LoopbackServer server_{[this](const test::RecordedRequest& r, test::Exchange& ex) {
        Answer a;
        {
            std::lock_guard lock(mutex_);
            a = r.target.starts_with("/guide/") ? check_ : r.target.starts_with("/excel/") ? catalogue_ : index_;
        }
        if (!a.raw.empty()) {
            ex.write(a.raw);
            return ex.close_after();
        }
        ex.respond(a.status, a.body, {{"Content-Type", "application/octet-stream"}});
    }};
    test::LogCapture log_;
    // Lives as long as the fixture, so calls within one test share a stream index and each test
    // starts with none. A test that changes index_ after a valid index was fetched must advance
    // clock_ to 1,800 s past that fetch, or the stored index is used.
    UticStreamIndexCache cache_;
    FakeClock clock_;

    // C1 and C2 are in both sources and C3 has no stream, so the default join gives two cameras
    // out of three. C2 has no name, which exercises the fallback to its id.
    Utic() {
        catalogue_ = {200, test::make_sheet_workbook(with_header({{"C1", "Gwanghwamun", "Seoul", "126.9779692", "37.5759"},
                                                                   {"C2", "", "Busan", "129.0756", "35.1796"},
                                                                   {"C3", "Unlisted", "Seoul", "127.0", "37.5"}}))};
        index_ = {200, index_of({{"C1", "1001/tokA=="}, {"C2", "1002/tok/B+"}})};
    }
    std::string base() const {
        std::string u = server_.url("/");
        u.pop_back();
        return u;
    }
    // With no transport given, the requests reach the loopback server. The cache and the clock go
    // in as pointers to members, so the fixture must outlive the fetch.
    UticAccess access(std::shared_ptr<net::HttpTransport> t = nullptr) {
        return {base(), "https://streams.example", std::move(t), &cache_, &clock_};
    }
    Result<bj::array> call(std::string key = " fw-utic_KEY1 ") { return test::run_awaitable(fetch_utic_cctv(access(), std::move(key))); }
    void set(Answer* which, Answer a) {
        std::lock_guard lock(mutex_);
        *which = std::move(a);
    }
};

TEST_F(Utic, ChecksTheKeyBeforeAnyRequest) {
    const std::string invalid = "utic: key is not a valid UTIC \uc778\uc99d\ud0a4 (letters, digits, - and _ only)";
    // The ideographic space U+3000 counts as blank, so that key is missing, not invalid. A blank
    // inside the key is not trimmed and makes it invalid, and 129 characters is one over the
    // longest accepted, as the 128 below show.
    const std::pair<std::string, std::string> cases[] = {
        {"   ", "utic: key is required"}, {"\u3000", "utic: key is required"}, {std::string(129, 'k'), invalid},
        {"key.with.dot", invalid},       {"k\u00e9y", invalid},               {"a b", invalid},
    };
    for (const auto& [key, want] : cases) {
        auto r = call(key);
        ASSERT_FALSE(r.ok()) << key;
        EXPECT_EQ(r.error(), want);
    }
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(*validate_utic_key(" " + std::string(128, 'k') + "\t"), std::string(128, 'k'));
}

TEST_F(Utic, JoinsTheCatalogueWithTheStreamIndex) {
    auto r = call();
    ASSERT_TRUE(r.ok()) << r.error();
    // XCOORD becomes lon and YCOORD lat. The stream URL is the stream base, a slash and the ID
    // unescaped: = and + stay as they are. C3 is left out without an error.
    EXPECT_EQ(json::to_text(*r),
              R"([{"id":"C1","lat":37.5759,"lon":126.9779692,"name":"Gwanghwamun","center":"Seoul","hlsUrl":"https://streams.example/1001/tokA=="},)"
              R"({"id":"C2","lat":35.1796,"lon":129.0756,"name":"C2","center":"Busan","hlsUrl":"https://streams.example/1002/tok/B+"}])");
    const auto reqs = server_.requests();
    // Key check, catalogue, index: the subscripts below rely on this order. The index request has
    // no key in its target but does carry a Referer, which the catalogue request must not.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, "/guide/cctvOpenDataCheck.do?key=fw-utic_KEY1");
    EXPECT_EQ(reqs[1].target, "/excel/download/OpenDataCCTV?key=fw-utic_KEY1");
    EXPECT_EQ(reqs[2].target, "/map/mapcctv.do");
    EXPECT_EQ(reqs[2].header("Referer").value_or(""), base() + "/guide/utisRefCctv.do");
    EXPECT_FALSE(reqs[1].header("Referer").has_value());
    for (const auto& q : reqs) EXPECT_EQ(q.header("User-Agent").value_or(""), "Vantorix/1.0");
    EXPECT_EQ(log_.matching("[roadcams] utic: 3 licensed cameras, 2 with playable video").size(), 1u);

    // Within 1,799 s the index is reused, whatever the key; at 1,800 s it is fetched again.
    clock_.advance(std::chrono::seconds(1799));
    ASSERT_TRUE(call("another-key").ok());
    // Three requests from the first call plus a key check and a catalogue: the reuse saves just
    // the index request.
    EXPECT_EQ(server_.requests().size(), 5u);
    EXPECT_EQ(log_.matching("[roadcams] utic: reusing cached stream index (2 entries)").size(), 1u);
    // The reuse at 1,799 s did not renew the entry. Its age still runs from the first fetch, so
    // one more second reaches 1,800 and brings a full round of three requests.
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(call().ok());
    EXPECT_EQ(server_.requests().size(), 8u);
    EXPECT_EQ(server_.requests().back().target, "/map/mapcctv.do");
}

TEST_F(Utic, WordsEachFailureOfTheKeyCheckAndTheCatalogue) {
    const std::string cap = std::to_string(kUticCatalogueCap);
    const std::string ip = "credentials rejected: this UTIC key is registered to a different IP range. UTIC binds each key to "
                           "the network declared on the application form; ask UTIC to add your current one.";
    struct Case {
        Answer check, catalogue;
        std::string want;
    };
    const Answer good_check{200, "<p>OK</p>"};
    const Answer good_book = catalogue_;
    // The key check stops a fetch when a 200 that was read in full contains FAIL in capitals.
    // Lower case, a 500, or a reply declaring 2,000,000 bytes and ending after four lets the fetch
    // go on, so those rows expect the catalogue's own error. A FAIL that comes with the Korean
    // sentence about the IP gets the longer explanation.
    const Case cases[] = {
        {{200, "FAIL \ud5c8\uc6a9\ub41c IP\uac00 \uc544\ub2d9\ub2c8\ub2e4"}, good_book, ip},
        {{200, "<result>FAIL</result>"}, good_book, "credentials rejected (UTIC's key check returned FAIL)"},
        {{200, "fail in lower case is no marker"}, {200, "<!doctype html><p>Login</p>"}, "utic: catalogue is not an .xlsx (the key may have been rejected)"},
        {{500, "FAIL"}, {302, ""}, "utic HTTP 302"},
        {{0, "", "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\nFAIL"}, {204, ""}, "utic HTTP 204"},
        {good_check, {400, ""}, "HTTP 400 \u2014 credentials rejected (UTIC reports the key as invalid)"},
        {good_check, {401, ""}, "HTTP 401 \u2014 credentials rejected"},
        {good_check, {403, ""}, "HTTP 403 \u2014 refused (a firewall or proxy is as likely as a bad key)"},
        {good_check, {0, "", "HTTP/1.1 200 OK\r\nContent-Length: 9000000\r\n\r\nPK"}, "utic: catalogue declares 9000000 bytes, over the limit"},
        {good_check, {0, "", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(kUticCatalogueCap + 1, 'x')},
         "utic: catalogue exceeded " + cap + " bytes"},
        {good_check, {0, "", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nPK"}, "catalogue body: "},
        {good_check, {200, test::make_sheet_workbook({})}, "utic: catalogue sheet is empty"},
        {good_check, {200, test::make_sheet_workbook({{"x"}, kHeader[0]})}, "utic: catalogue has no CCTVID column"},
        {good_check, {200, test::make_sheet_workbook({{"CCTVID", "CCTVNAME", "CENTERNAME", "XCOORD"}})}, "utic: catalogue has no YCOORD column"},
        {good_check, {200, test::make_sheet_workbook(with_header({{"C1", "n", "c", "200", "37"}}))},
         "utic: catalogue parsed but held no usable cameras"},
    };
    // In the workbook cases the header must be the first row: below an x it is not searched for,
    // and CCTVID is reported missing. Longitude 200 leaves a well-formed sheet with no usable
    // camera, which is an error and not an empty list.
    for (const auto& c : cases) {
        set(&check_, c.check);
        set(&catalogue_, c.catalogue);
        auto r = call();
        ASSERT_FALSE(r.ok()) << c.want;
        EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
        // The key travels in the query of the key check and the catalogue request, so an error
        // that quoted its URL would expose it.
        EXPECT_EQ(r.error().find("fw-utic_KEY1"), std::string::npos) << r.error();
    }
}

TEST_F(Utic, TakesACatalogueOfExactlyTheCap) {
    // A stored member pads the workbook to exactly the cap.
    const std::string sheet_book = test::make_sheet_workbook(with_header({{"C1", "n", "c", "127", "37"}}));
    // The pad member is stored, not deflated, so each pad byte adds exactly one byte to the
    // archive. The cells carry no reference or type, which leaves their order in the row to decide
    // the column.
    auto padded = [&](std::size_t pad) {
        return test::make_zip({{"xl/worksheets/sheet1.xml", R"(<worksheet><sheetData><row><c><v>CCTVID</v></c><c><v>CCTVNAME</v></c><c><v>CENTERNAME</v></c><c><v>XCOORD</v></c><c><v>YCOORD</v></c></row><row><c><v>C1</v></c><c><v>n</v></c><c><v>c</v></c><c><v>127</v></c><c><v>37</v></c></row></sheetData></worksheet>)"},
                               {"xl/media/pad.bin", std::string(pad, 'p'), true}});
    };
    const std::size_t base_size = padded(1000).size();
    // The archive's fixed part is base_size - 1000, so a pad of 1000 + cap - base_size gives a
    // total of cap. With a base_size of 1,900, say, the fixed part is 900 bytes and the pad is cap
    // - 900.
    const std::string exact = padded(1000 + kUticCatalogueCap - base_size);
    ASSERT_EQ(exact.size(), kUticCatalogueCap);
    set(&catalogue_, {200, exact});
    auto r = call();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->size(), 1u);
}

// Header names match whatever their case and outer blanks. Kept are S1, S4, whose 1.27e2 is 127,
// and S1 again, because the catalogue does not remove repeated ids. Dropped are S2 for its decimal
// comma, S3 for 38.70001, just past the 38.7 that S1 may have, the row with no id, and S5, which
// ends before its coordinates.
TEST_F(Utic, ReadsTheCatalogueRowsByTheirRules) {
    set(&catalogue_, {200, test::make_sheet_workbook({{"  cctvid ", "CctvName", "centername", "xcoord", "YCOORD"},
                                                      {" S1 ", " Name ", " Centre ", "132", "38.7"},
                                                      {"S2", "n", "c", "126,97", "37"},
                                                      {"S3", "n", "c", "127", "38.70001"},
                                                      {"S4", "n", "c", "1.27e2", "33"},
                                                      {"", "n", "c", "127", "37"},
                                                      {"S1", "twice", "c", "127", "37"},
                                                      {"S5"}})});
    set(&index_, {200, index_of({{"S1", "1/a"}, {"S4", "4/d"}, {" S5", "5/e"}})});
    auto r = call();
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ(json::to_text(r->at(0)), R"({"id":"S1","lat":38.7,"lon":132.0,"name":"Name","center":"Centre","hlsUrl":"https://streams.example/1/a"})");
    EXPECT_EQ(r->at(1).at("lon").as_double(), 127.0);
    EXPECT_EQ(r->at(2).at("name").as_string(), "twice");
}

TEST_F(Utic, KeepsOnlyPlayableStreamIndexEntries) {
    const std::string long_token(513, 'a');
    // G and H survive. KIND must be exactly Z3, so lower case or a trailing blank fails, as does a
    // numeric or empty CCTVID. The ID must be digits, a slash and a token, which rules out
    // A12/abc, 12 and 12/. The token may hold / and = but not a dot, and 513 characters are too
    // many. Bare values such as 3 and null are skipped without failing the array.
    const std::string text = R"([
        {"CCTVID":"A","KIND":"z3","ID":"1/a"}, {"CCTVID":"B","KIND":"Z3 ","ID":"1/a"}, {"CCTVID":7,"KIND":"Z3","ID":"1/a"},
        {"CCTVID":"C","KIND":"Z3","ID":"A12/abc"}, {"CCTVID":"D","KIND":"Z3","ID":"12"}, {"CCTVID":"E","KIND":"Z3","ID":"12/"},
        {"CCTVID":"F","KIND":"Z3","ID":"12/)" + long_token + R"("}, {"CCTVID":"G","KIND":"Z3","ID":"12/ab/c="},
        {"CCTVID":"H","KIND":"Z3","ID":"1/first"}, {"CCTVID":"H","KIND":"Z3","ID":"2/later"}, {"CCTVID":"","KIND":"Z3","ID":"1/a"},
        {"CCTVID":"I","KIND":"Z3","ID":"1/a.m3u8"}, 3, null])";
    auto r = parse_utic_stream_index(text, "https://s");
    ASSERT_TRUE(r.ok()) << r.error();
    // H appears twice and the later entry replaces the earlier, unlike the catalogue, where both
    // rows stay.
    EXPECT_EQ(*r, (UticStreamIndex{{"G", "https://s/12/ab/c="}, {"H", "https://s/2/later"}}));
    const std::pair<std::string, std::string> bad[] = {
        {"{}", "utic: stream index is not the expected JSON array ("},
        {"[1,", "utic: stream index is not the expected JSON array ("},
        {R"([{"CCTVID":"A","KIND":"Z1","ID":"1/a"}])", "utic: stream index held no playable cameras"},
    };
    for (const auto& [t, want] : bad) {
        auto b = parse_utic_stream_index(t, "https://s");
        ASSERT_FALSE(b.ok());
        EXPECT_TRUE(b.error().starts_with(want)) << b.error();
    }

    // Against the service: its statuses, caps and a join with nothing in common.
    const std::string cap = std::to_string(kUticStreamIndexCap);
    std::string exact = index_of({{"C1", "1/a"}});
    exact += std::string(kUticStreamIndexCap - exact.size(), ' ');
    // 50331649 is 48 * 1024 * 1024 + 1. Status 0 with no raw text ends as a failed fetch, not as a
    // status. The row with no common ids must stay last: its index is valid and gets cached, so a
    // row after it would be answered from the cache. The failures before it store nothing, which
    // is why each row reaches the server.
    const std::pair<Answer, std::string> cases[] = {
        {{503, ""}, "utic HTTP 503"},
        {{0, "", "HTTP/1.1 200 OK\r\nContent-Length: 50331649\r\n\r\n["}, "utic: stream index declares 50331649 bytes, over the limit"},
        {{0, "", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + exact + " "}, "utic: stream index exceeded " + cap + " bytes"},
        {{0, "", "HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n[1"}, "stream index body: "},
        {{0, ""}, "stream index fetch: "},
        {{200, index_of({{"ZZ", "1/a"}})}, "utic: the catalogue and the stream index no longer share any camera ids"},
    };
    for (const auto& [answer, want] : cases) {
        set(&index_, answer);
        auto f = call();
        ASSERT_FALSE(f.ok()) << want;
        EXPECT_TRUE(f.error().starts_with(want)) << f.error();
    }
    clock_.advance(std::chrono::seconds(1800));  // past the index the no-common-ids case stored
    set(&index_, {200, exact});
    auto ok = call();
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->size(), 1u) << "an index of exactly the cap is read";
}

TEST_F(Utic, MarksItsKeyedRequestsAndHidesTheKeyInFailures) {
    std::vector<net::HttpRequest> seen;
    // Takes the place of the network: the key check passes, then the catalogue fails with a
    // message that holds the key in the URL and again as plain text. Both copies must come out
    // masked.
    auto t = std::make_shared<net::FunctionTransport>([&](const net::HttpRequest& r, const net::HttpClientConfig&) -> net::HttpResult {
        seen.push_back(r);
        if (r.url.find("/guide/") != std::string::npos) return net::HttpResponse{200, {}, "ok", r.url};
        net::HttpError e;
        e.kind = net::HttpErrorKind::Connect;
        e.message = "could not connect for " + r.url + " (key fw-utic_KEY1)";
        return e;
    });
    auto r = test::run_awaitable(fetch_utic_cctv(access(t), "fw-utic_KEY1"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "fetch: could not connect for " + base() + "/excel/download/OpenDataCCTV?key=<key> (key <key>)");
    // Two requests: after the catalogue fails, the stream index is not asked for.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].sensitive_query);
    EXPECT_TRUE(seen[1].sensitive_query);
    EXPECT_EQ(seen[1].body_limit, kUticCatalogueCap);
    EXPECT_EQ(seen[0].body_limit, kUticKeyCheckCap);
}

}  // namespace
}  // namespace vx::cameras
