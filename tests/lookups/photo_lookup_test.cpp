// The registry and photo look-up against loopback registries, photo host and encyclopedia.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.hpp"
#include "lookup_stand_in.hpp"
#include "lookups/photo_lookup.hpp"
#include "support/net_test_support.hpp"

namespace vx::lookups {
namespace {

using testing::LookupStandIn;
namespace bj = boost::json;

struct PhotoWorld {
    LookupStandIn stand_in;
    FakeClock clock;
    PhotoCache cache{std::chrono::hours(24), std::chrono::hours(1), 100};
    LookupEnv env = stand_in.env(clock);

    std::optional<AircraftPhoto> ask(std::string id, std::optional<std::string> type = std::nullopt) {
        return test::run_awaitable(lookup_aircraft_photo(std::move(id), std::move(type), env, cache));
    }
    std::string adsbdb(const std::string& aircraft) const { return R"({"response":{"aircraft":)" + aircraft + "}}"; }
    std::size_t asked(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& t : stand_in.targets()) n += t.rfind(prefix, 0) == 0;
        return n;
    }
};

TEST(AircraftPhotoLookup, FallsBackToHexdbAndCachesNothingFoundForAnHour) {
    PhotoWorld w;
    // adsbdb has no scripted answer and gives 404, which sends the look-up on to hexdb. The code "
    // c172" comes back twice: unchanged as aircraft_type, since Type is null, and trimmed and
    // upper-cased as icao_type_code.
    w.stand_in.answer("GET /hexdb/api/v1/aircraft/ABC123",
                      {200, R"({"Type":null,"ICAOTypeCode":" c172","Registration":"N172SP","Manufacturer":"Textron"})"});
    auto p = w.ask("abc123");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->registration, "N172SP");
    EXPECT_EQ(p->aircraft_type, " c172");
    EXPECT_EQ(p->icao_type_code, "C172");
    EXPECT_FALSE(p->full_url);
    // Both ids share the entry; the path ends in the upper-cased id.
    EXPECT_TRUE(w.ask("ABC123"));
    EXPECT_EQ(w.asked("GET /adsbdb/v0/aircraft/ABC123"), 1u);

    // Nothing anywhere: null, asked again only after an hour.
    EXPECT_FALSE(w.ask("dead01"));
    // 3,599 seconds is one short of the cache's one-hour limit for empty results, so no new
    // request goes out. One more second makes the age exactly 3,600, which already counts as
    // expired.
    w.clock.advance(std::chrono::seconds(3'599));
    EXPECT_FALSE(w.ask("dead01"));
    EXPECT_EQ(w.asked("GET /hexdb/api/v1/aircraft/DEAD01"), 1u);
    w.clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(w.ask("dead01"));
    EXPECT_EQ(w.asked("GET /hexdb/api/v1/aircraft/DEAD01"), 2u);

    // An id with a blank or a slash is its own key, sent as one path segment.
    w.ask(" fa:BAW1/../x");
    // The leading blank is kept and encoded as %20, not trimmed. ':' becomes %3A, '/' %2F and each
    // '.' %2E, so ".." arrives as text within the segment and not as a step up in the path.
    EXPECT_EQ(w.asked("GET /adsbdb/v0/aircraft/%20FA%3ABAW1%2F%2E%2E%2FX"), 1u);
}

TEST(AircraftPhotoLookup, ATailPhotoNeedsAConfirmedFileOfFiveThousandBytesOnAPhotoHost) {
    struct Case {
        std::uint64_t length;
        bool on_photo_host;
        bool accepted;
    };
    // 4,999 and 5,000 bytes sit on either side of the size limit. The third file is ten times as
    // large but lies under /elsewhere, which is not in photo_hosts, so only its address can refuse
    // it.
    const Case cases[] = {{4'999, true, false}, {5'000, true, true}, {50'000, false, false}};
    for (const auto& c : cases) {
        PhotoWorld w;
        const std::string photo = c.on_photo_host ? w.stand_in.url("/photos/t.jpg") : w.stand_in.url("/elsewhere/t.jpg");
        w.stand_in.answer("GET /adsbdb/v0/aircraft/4CA2B1",
                          {200, w.adsbdb(R"({"registration":"EI-ABC","type":"737-8AS","manufacturer":"Boeing","icao_type":"B738","url_photo":")" +
                                         photo + R"(","url_photo_thumbnail":")" + photo + R"("})")});
        w.stand_in.answer("HEAD /photos/t.jpg", {200, "", c.length});
        // Scripted although it should not be asked for: a 404 here would also refuse the photo and
        // hide a missing host check.
        w.stand_in.answer("HEAD /elsewhere/t.jpg", {200, "", c.length});
        auto p = w.ask("4ca2b1");
        ASSERT_TRUE(p) << c.length;
        EXPECT_EQ(p->full_url.has_value(), c.accepted) << c.length;
        EXPECT_EQ(p->photo_source.has_value(), c.accepted);
        EXPECT_EQ(w.asked("GET /hexdb"), 0u);  // the registry had all it needs
        // The host is checked before the HEAD request, so an address outside photo_hosts causes no
        // traffic.
        EXPECT_EQ(w.asked("HEAD /elsewhere"), 0u);
    }
}

TEST(AircraftPhotoLookup, TheEncyclopediaPhotoReplacesATailPhotoWithoutThumbnail) {
    PhotoWorld w;
    const std::string tail = w.stand_in.url("/photos/t.jpg");
    const std::string wiki_image = w.stand_in.url("/upload/737max.jpg");
    // The tail photo would pass at 9,000 bytes, but without a thumbnail address the look-up goes
    // on to the encyclopedia, whose image then fills both URLs.
    w.stand_in.answer("GET /adsbdb/v0/aircraft/AAA001",
                      {200, w.adsbdb(R"({"registration":"","type":"737-8 MAX","manufacturer":"Boeing","icao_type":"","url_photo":")" + tail + R"("})")});
    w.stand_in.answer("HEAD /photos/t.jpg", {200, "", 9'000});
    w.stand_in.answer("WIKI prop=pageimages",
                      {200, R"({"query":{"pages":{"2":{"pageimage":"Max.jpg","thumbnail":{"source":")" + wiki_image +
                                R"("},"original":{"width":1200,"height":800}},"1":{"missing":""}}}})"});
    auto p = w.ask("aaa001", std::string("b38m "));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->registration, "");  // an empty registration counts as present
    EXPECT_EQ(p->full_url, wiki_image);
    EXPECT_EQ(p->thumbnail_url, wiki_image);
    EXPECT_EQ(p->photo_source, "Wikipedia: Boeing 737 MAX");
    EXPECT_FALSE(p->icao_type_code);
    EXPECT_EQ(w.asked("GET /hexdb"), 0u);
    // Forty characters reach into the second field, enough to pin the field order and that an
    // empty registration is written as "" and not as null.
    EXPECT_EQ(json::to_text(bj::value_from(*p)).substr(0, 40), R"({"registration":"","aircraft_type":"737-)");
}

TEST(AircraftPhotoLookup, AnSvgPageImageSendsTheLookupToTheGalleryWhereJpegBeatsPng) {
    PhotoWorld w;
    const std::string jpg = w.stand_in.url("/upload/z.jpg");
    const std::string png = w.stand_in.url("/upload/a.png");
    w.stand_in.answer("GET /adsbdb/v0/aircraft/BBB002",
                      {200, w.adsbdb(R"({"registration":"G-EUPT","type":"A319-131","manufacturer":"Airbus","icao_type":"A319"})")});
    // 1200 by 800 would satisfy the size rule, so the .svg ending is what rules this image out.
    w.stand_in.answer("WIKI prop=pageimages",
                      {200, R"({"query":{"pages":{"9":{"pageimage":"A319 drawing.svg","thumbnail":{"source":")" +
                                w.stand_in.url("/upload/d.svg") + R"(","width":1200,"height":800}}}}})"});
    // The PNG comes first by page number and by title, and names the A319, yet the JPEG wins. The
    // third file is a JPEG too, but "logo" in a name is refused by the photo filter. The winner
    // carries only a thumburl, so that field has to be read.
    w.stand_in.answer("WIKI generator=images",
                      {200, R"({"query":{"pages":{
                                "1":{"title":"File:A319 apron.png","imageinfo":[{"mime":"image/png","width":1200,"height":800,"url":")" + png + R"("}]},
                                "2":{"title":"File:Z319 climbing.jpg","imageinfo":[{"mime":"image/jpeg","width":1200,"height":800,"thumburl":")" + jpg + R"("}]},
                                "3":{"title":"File:A319 logo.jpg","imageinfo":[{"mime":"image/jpeg","width":1200,"height":800,"url":"x"}]}}}})"});
    auto p = w.ask("bbb002");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->full_url, jpg);
    EXPECT_EQ(p->photo_source, "Wikipedia: Airbus A319");
    EXPECT_EQ(p->icao_type_code, "A319");
}

}  // namespace
}  // namespace vx::lookups
