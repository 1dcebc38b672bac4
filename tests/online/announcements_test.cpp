// Announcements: the file's strict reading, the judging order for a given day, and the cache
// across good and failed fetches of a loopback download site.
#include <gtest/gtest.h>

#include <mutex>

#include "base/json.hpp"
#include "online/announcements.hpp"
#include "online/online_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/net_test_support.hpp"

namespace vx::online {
namespace {

// Follows an announcement from text to display: text is parsed into raw entries, the entries are
// judged against a date, and a store fetches the text and judges what it last read successfully.
// The parsing and judging tests work on literals and compare results and log text exactly. The
// site fixture serves one replaceable answer, guarded by a mutex shared with the request handler,
// so a test sets the answer before it triggers a fetch. This fixed date serves as today, which
// keeps the results independent of the machine's clock.
const CalendarDate kToday{2026, 3, 15};

// The default window is the single day of kToday, so an entry made from an id alone is showing.
// Change both together, or the judging tests lose those entries.
RawAnnouncement notice(std::string id, std::string from = "2026-03-15", std::string until = "2026-03-15") {
    return {std::move(id), "Title", "Body", std::move(from), std::move(until), "", ""};
}

TEST(AnnouncementDate, ReadsExactlyTenCharacters) {
    EXPECT_EQ(parse_announcement_date("2026-03-15"), (CalendarDate{2026, 3, 15}));
    EXPECT_EQ(parse_announcement_date(" 2026-03-15\t"), (CalendarDate{2026, 3, 15}));
    EXPECT_EQ(parse_announcement_date("2025-02-31"), (CalendarDate{2025, 2, 31}));
    EXPECT_EQ(parse_announcement_date("0000-01-01"), (CalendarDate{0, 1, 1}));
    // The full-width digits form a text of ten characters that is longer in bytes; it is refused
    // because digits must be ASCII. The day is checked against 1 to 31 whatever the month, which
    // is why 31 February passed above while day 32 fails here.
    for (const char* bad : {"2025-1-5", "2025-13-01", "2025-00-10", "2025-01-32", "2025-01-00", "2025/01/05", "", "２０２５-01-05",
                            "2025-01-05T00"}) {
        EXPECT_EQ(parse_announcement_date(bad), std::nullopt) << bad;
    }
}

// A null, a repeated field or an entry that is not an object makes the whole file unusable, while
// unknown and missing fields pass, so an entry with Extra and an empty object count as two. No
// text at all, or a lone byte order mark, is a good file with no entries, but three spaces are
// not.
TEST(AnnouncementFile, IsReadStrictly) {
    struct Case {
        const char* text;
        int count;  // -1: unusable
    };
    const Case cases[] = {
        {"", 0},
        {"\xEF\xBB\xBF", 0},
        {"{}", 0},
        {R"({"announcements":[],"other":{"x":1}})", 0},
        {R"({"announcements":[{"id":"a","Extra":5},{}]})", 2},
        {"   ", -1},
        {R"({"announcements":null})", -1},
        {R"({"announcements":[{"id":"a","link":null}]})", -1},
        {R"({"announcements":[{"id":"a","id":"b"}]})", -1},
        {R"({"announcements":[],"announcements":[]})", -1},
        {R"({"announcements":["text"]})", -1},
        {R"([])", -1},
    };
    for (const auto& c : cases) {
        auto r = parse_announcement_file(c.text);
        if (c.count < 0) {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_TRUE(r.error().starts_with("bad announcement file: ")) << r.error();
        } else {
            ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
            EXPECT_EQ(static_cast<int>(r->size()), c.count) << c.text;
        }
    }
}

// The window is checked before an id is remembered. The first dup opens on 16 March and leaves no
// trace, so the padded one for 15 March is kept, trimmed to dup, and the third is the duplicate.
// Remembering ids earlier would hide a notice behind one that is not showing yet.
TEST(AnnouncementJudging, AppliesItsStepsInOrder) {
    std::vector<RawAnnouncement> raw;
    raw.push_back(notice("  "));                                  // no id
    raw.push_back({"blank", " ", "Body", "2026-03-15", "2026-03-15", "", ""});
    raw.push_back(notice("undated", "", ""));
    raw.push_back(notice("dup", "2026-03-16", "2026-03-20"));     // not yet: does not hide the later one
    raw.push_back(notice("past", "2026-03-01", "2026-03-14"));
    raw.push_back(notice(" dup ", " 2026-03-15 ", "2026-03-15"));
    raw.push_back(notice("dup"));                                  // a real duplicate now
    auto linked = [&](std::string id, std::string link, std::string every) {
        auto n = notice(std::move(id), "2026-01-01", "2026-12-31");
        n.link = std::move(link);
        n.show_every = std::move(every);
        return n;
    };
    raw.push_back(linked("l1", " https://vantorix.app/news ", " ALWAYS "));
    raw.push_back(linked("l2", "http://vantorix.app/news", "daily"));
    raw.push_back(linked("l3", "https://", ""));
    raw.push_back(linked("l4", "HTTPS://vantorix.app", "always"));
    RawAnnouncement long_one = notice("long");
    long_one.title = std::string(250, 'T');
    // Trimming comes before the cut: 4004 characters become 4001, then 4000. Cutting first would
    // spend two places on the leading spaces and leave 3998 letters.
    long_one.body = "  " + std::string(4001, 'b') + " ";
    raw.push_back(long_one);
    RawAnnouncement wide = notice("wide");
    wide.title.clear();
    for (int i = 0; i < 200; ++i) wide.title += "\xF0\x9F\x93\xA3";  // 200 four-byte characters
    raw.push_back(wide);

    test::LogCapture logs;
    auto out = judge_announcements(raw, kToday);
    std::vector<std::string> ids;
    for (const auto& a : out) ids.push_back(a.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"dup", "l1", "l2", "l3", "l4", "long", "wide"}));
    EXPECT_EQ(out[1].link, "https://vantorix.app/news");
    EXPECT_EQ(out[1].show_every, "always");
    // A wrong scheme, a scheme with nothing after it and a scheme in capitals each cost the entry
    // its link, not its place in the output. The scheme is matched by case, unlike show_every,
    // where ALWAYS became always.
    for (int i : {2, 3, 4}) EXPECT_EQ(out[i].link, "") << out[i].id;
    EXPECT_EQ(out[2].show_every, "once");
    EXPECT_EQ(out[3].show_every, "once");
    EXPECT_EQ(out[5].title, std::string(200, 'T'));
    EXPECT_EQ(out[5].body, std::string(4000, 'b'));
    // All 800 bytes survive, so the title limit of 200 counts characters; counted in bytes it
    // would keep 50 of them.
    EXPECT_EQ(out[6].title.size(), 800u);
    // Comparing the whole log also pins what stays silent: entries outside their window, shortened
    // texts and the fallback from daily to once.
    EXPECT_EQ(logs.all(),
              "[announce] an entry has no id - skipped (the id is what a dismissal remembers)\n"
              "[announce] \"blank\" has an empty title or body - skipped\n"
              "[announce] \"undated\" has an unreadable from/until (\"\"..\"\") - skipped\n"
              "[announce] duplicate id \"dup\" - keeping the first\n"
              "[announce] link \"http://vantorix.app/news\" is not https:// - showing the notice without it\n"
              "[announce] link \"https://\" is not https:// - showing the notice without it\n"
              "[announce] link \"HTTPS://vantorix.app\" is not https:// - showing the notice without it\n");
    EXPECT_EQ(json::to_text(boost::json::value_from(out[1])),
              R"({"id":"l1","title":"Title","body":"Body","link":"https://vantorix.app/news","showEvery":"always"})");
}

TEST(AnnouncementJudging, WindowEndsAreInclusive) {
    const std::vector<RawAnnouncement> raw = {notice("today"), notice("yesterday", "2026-03-14", "2026-03-14"),
                                              notice("tomorrow", "2026-03-16", "2026-03-16"),
                                              notice("span", "2025-12-31", "2026-03-15")};
    test::LogCapture logs;
    auto out = judge_announcements(raw, kToday);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].id, "today");
    EXPECT_EQ(out[1].id, "span");
    EXPECT_TRUE(logs.lines().empty());
}

// The handler uses mutex_ and answer_, so both are declared before server_: they exist before the
// first request and outlive the server. store_ comes last because it needs the server's address.
class AnnouncementSiteTest : public ::testing::Test {
protected:
    test::NoProxyEnvironment no_proxy_;
    std::mutex mutex_;
    test::Answer answer_{200, ""};
    test::LoopbackServer server_{[this](const test::RecordedRequest&, test::Exchange& ex) {
        std::lock_guard lock(mutex_);
        test::give(ex, answer_);
    }};
    AnnouncementStore store_{server_.url("/download/announcement.json")};
    void answer(test::Answer a) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(a);
    }
};

TEST_F(AnnouncementSiteTest, KeepsTheLastGoodFileAndAnswersFromItAfterTheFirstFetch) {
    answer({200, R"({"announcements":[{"id":"a","title":"T","body":"B","from":"2026-03-01","until":"2026-03-31"}]})"});
    EXPECT_EQ(test::run_awaitable(store_.answer(kToday)).size(), 1u);
    // This empty file would clear the cache if it were fetched, so a result of 1 shows that no
    // second download took place.
    answer({200, ""});
    EXPECT_EQ(test::run_awaitable(store_.answer(kToday)).size(), 1u) << "later calls answer from the cache";
    EXPECT_EQ(server_.requests().size(), 1u);

    test::LogCapture logs;
    answer({503, ""});
    EXPECT_EQ(test::run_awaitable(store_.fetch(kToday)).size(), 1u);
    answer({200, R"({"announcements":[{"id":"a","id":"b"}]})"});
    EXPECT_EQ(test::run_awaitable(store_.fetch(kToday)).size(), 1u);
    EXPECT_EQ(logs.matching("unavailable (HTTP 503) - showing nothing new").size(), 1u) << logs.all();
    EXPECT_EQ(logs.matching("unavailable (bad announcement file: duplicate field `id`").size(), 1u) << logs.all();
    EXPECT_TRUE(store_.current({2026, 4, 1}).empty()) << "the window is applied at every call";

    // An empty body with status 200 parses as a file with no entries. That is a success, so it
    // replaces the entry that the 503 and the unreadable file left in place.
    answer({200, ""});
    EXPECT_TRUE(test::run_awaitable(store_.fetch(kToday)).empty()) << "an empty file replaces the cache";
}

}  // namespace
}  // namespace vx::online
