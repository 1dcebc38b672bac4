/*
 * Checks the text helpers behind the vessel photo search and the lookup itself, with scripted HTTP
 * replies in place of the real services. A test first registers URL rules, then runs a lookup,
 * which drives the coroutine to its end before returning. The returned photo, the recorded URLs
 * and the cache keys are then compared with what the scripted replies should lead to. Cache, clock
 * and rules live as long as one test, so a later lookup in the same test may be answered without a
 * request. A test that scripts a second situation therefore has to empty both the cache and the
 * rules first.
 */
#include "ships/vessel_photos.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vx::ships {
namespace {

using namespace std::chrono_literals;

// Runs of characters that are neither letters nor digits become one blank, and blanks at either
// end go. "m/v Blue-Heron " thus splits at the slash and the hyphen into four words, while "--/--"
// has nothing left and gives an empty string.
TEST(VesselPhotoText, Normalisation) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"m/v Blue-Heron ", "M V BLUE HERON"},
        {"BLUE-HERON", "BLUE HERON"},
        {"  Blue   Heron\t", "BLUE HERON"},
        {"Straße 7", "STRASSE 7"},           // full upper-case mapping
        {"Ålesund·Fjord", "ÅLESUND FJORD"},  // a middle dot is no letter
        {"MS «Nordlys» №5", "MS NORDLYS 5"},
        {"Ⅻ ٣", "Ⅻ ٣"},                      // letter numbers and other digits are alphanumeric
        {"", ""},
        {"--/--", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_vessel_name(in), out) << in;
}

// The pair ÅLESUND and ÅLESUN fixes the limit at seven characters. A check that counted bytes
// would see seven in ÅLESUN and wrongly accept it.
TEST(VesselPhotoText, DistinctiveNamesTrimAndEncoding) {
    EXPECT_TRUE(is_distinctive_name("BLUE HERON"));
    EXPECT_TRUE(is_distinctive_name("SEAFARER"));
    EXPECT_TRUE(is_distinctive_name("ÅLESUND"));  // seven characters, eight bytes
    EXPECT_FALSE(is_distinctive_name("ÅLESUN"));  // six characters, seven bytes
    EXPECT_FALSE(is_distinctive_name("ANNA"));
    EXPECT_FALSE(is_distinctive_name(""));
    // No-break, em and ideographic spaces are trimmed like ASCII ones; the blank between the words
    // stays.
    EXPECT_EQ(trim_unicode_space("\u00A0\u2003 Blue Heron \u3000"), "Blue Heron");
    EXPECT_EQ(trim_unicode_space(" \t "), "");
    EXPECT_EQ(percent_encode("Blue Heron ship"), "Blue%20Heron%20ship");
    // Letters and the four marks - . _ ~ pass unchanged. Å is two bytes in UTF-8, so it becomes
    // two escapes, %C3 and %85.
    EXPECT_EQ(percent_encode("Ål-._~/?"), "%C3%85l-._~%2F%3F");
    for (const char* ok : {"Q1", "Q123456789"}) EXPECT_TRUE(is_wikidata_item_id(ok)) << ok;
    // An accepted id goes into a query string as it is, so "Q12&entity=Q1" would add a parameter
    // of its own. The last entry has full-width digits, which must not pass as ASCII ones.
    for (const char* bad : {"", "Q", "q12", "P458", "Q12&entity=Q1", "Q1 ", "Q１２"})
        EXPECT_FALSE(is_wikidata_item_id(bad)) << bad;
}

// A title passes when it contains the name's words, when title or extra text speaks of a ship, and
// when no refusing word such as "model" occurs. A refusing word wins even if the other two
// conditions hold.
TEST(VesselPhotoText, CandidateRelevance) {
    struct Case {
        const char* title;
        const char* extra;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"Blue Heron (ship, 2018).jpg", "Category:Container ships", true},
        {"Blueheron.jpg", "Category:Container ships", false},  // the needle's words are not there
        {"Blue Heron model kit.jpg", "Category:Ships", false},
        {"Blue Heron.jpg", "Category:Caledonian Canal", false},  // no ship word
        {"Blue Heron heraldry.jpg", "ships", false},
        {"Blue Heron roadmap.jpg", "ships", false},  // "map" inside a word refuses too
        {"mv Blue Heron.jpg", "", false},            // " mv " needs a blank before it
        {"The mv Blue Heron.jpg", "", true},
        {"BLUE HERON IMO 9074729.jpg", "", true},
        {"Blue Heron art.jpg", "ships", true},  // "art " needs the trailing blank
        {"Blue Heron art piece.jpg", "ships", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_relevant_vessel_image("BLUE HERON", c.title, c.extra), c.ok) << c.title;
    // The extension is compared without regard to case, so .JPG and .Webp pass.
    EXPECT_TRUE(is_accepted_commons_file("x.JPG"));
    EXPECT_TRUE(is_accepted_commons_file("x.Webp"));
    EXPECT_FALSE(is_accepted_commons_file("x.svg"));
    EXPECT_FALSE(is_accepted_commons_file("x.tif"));
    EXPECT_EQ(commons_file_name("File:A.jpg"), "A.jpg");
    // The prefix is cut only in its exact spelling; a lower-case "file:" stays part of the name.
    EXPECT_EQ(commons_file_name("file:A.jpg"), "file:A.jpg");
    EXPECT_EQ(ship_type_search_terms("towing")->first, "tugboat");
    EXPECT_FALSE(ship_type_search_terms("wig"));
    EXPECT_FALSE(ship_type_search_terms("Cargo"));
}

// Answers each request by the first rule whose text the URL contains; records every URL.
class PhotoServices {
public:
    // The first matching rule wins, so a narrow text has to be registered before a broader one
    // that also matches. Add rules only between lookups, since the transport walks rules_ without
    // taking mutex_.
    void on(std::string part, std::string body, int status = 200) { rules_.push_back({std::move(part), std::move(body), status}); }
    // Leaves user_agents_ alone, so its indexes agree with those of urls() only until the first
    // reset.
    void reset() {
        std::lock_guard lock(mutex_);
        rules_.clear();
        urls_.clear();
    }
    // Returns a copy, so a caller can loop over it while later requests add to the original.
    std::vector<std::string> urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }
    // The returned transport keeps a pointer to this object, which must outlive it. Each call
    // makes a new transport, but they all share these rules and records.
    std::shared_ptr<net::HttpTransport> transport() {
        return std::make_shared<net::FunctionTransport>([this](const net::HttpRequest& r, const net::HttpClientConfig& c) {
            {
                std::lock_guard lock(mutex_);
                // Recorded before the rules are tried, so a request that no rule answers still
                // counts.
                urls_.push_back(r.url);
                user_agents_.push_back(c.user_agent);
            }
            for (const auto& rule : rules_) {
                if (r.url.find(rule.part) != std::string::npos) {
                    net::HttpResponse resp;
                    resp.status = rule.status;
                    resp.body = rule.body;
                    return net::HttpResult(std::move(resp));
                }
            }
            // A URL without a rule behaves like an unreachable service. A test can thus leave out
            // services it doesn't care about, and nothing goes to the network.
            return net::HttpResult(net::HttpError{net::HttpErrorKind::Connect, "could not connect"});
        });
    }
    std::vector<std::string> user_agents_;

private:
    // part may occur anywhere in the URL and is compared in its encoded form, so a blank has to be
    // written as %20.
    struct Rule {
        std::string part, body;
        int status;
    };
    std::vector<Rule> rules_;
    // Mutable because urls() is const and still has to lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
};

// GoogleTest builds a new fixture for each test, so no cache entry, clock step or rule carries
// over from one test to the next.
class PhotoLookup : public ::testing::Test {
protected:
    // Runs one lookup to its end on the calling thread. The result is empty when nothing was
    // found; an exception from the coroutine fails the test.
    std::optional<VesselPhoto> lookup(std::optional<std::int64_t> imo, std::optional<std::int64_t> mmsi,
                                      std::optional<std::string> name, std::optional<std::string> type_cat) {
        // A new context for each call, because one whose run() has returned would need a restart
        // before it could run again.
        asio::io_context io;
        std::optional<VesselPhoto> out;
        PhotoLookupContext ctx{services.transport(), &clock, &cache};
        asio::co_spawn(io, lookup_vessel_photo(imo, mmsi, std::move(name), std::move(type_cat), ctx),
                       [&](std::exception_ptr e, std::optional<VesselPhoto> r) {
                           EXPECT_FALSE(e);
                           out = std::move(r);
                       });
        // Returns once no work is left, so the completion handler has already filled out. That
        // also keeps its captured references valid.
        io.run();
        return out;
    }
    std::size_t requests() const { return services.urls().size(); }

    PhotoServices services;
    FakeClock clock;
    VesselPhotoCache cache;
};

// Well-formed replies with no hits, which send the lookup on to its next source.
constexpr const char* kEmptySparql = R"({"results":{"bindings":[]}})";
constexpr const char* kEmptySearch = R"({"query":{"search":[]}})";

// A ship type alone is not enough to start a search, the three-letter name doesn't count as one,
// and 0 and -5 are not taken as identifiers. Such calls leave no cache entry either.
TEST_F(PhotoLookup, NothingToGoByMakesNoRequest) {
    EXPECT_FALSE(lookup(std::nullopt, std::nullopt, "ABC", "cargo"));
    EXPECT_FALSE(lookup(0, -5, std::nullopt, "cargo"));
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(PhotoLookup, IdentitySourcesInOrderThenTheCache) {
    services.on("/sparql", kEmptySparql);
    services.on("list=search", kEmptySearch);
    EXPECT_FALSE(lookup(9074729, 257123450, std::nullopt, std::nullopt));
    const auto urls = services.urls();
    ASSERT_EQ(urls.size(), 3u);
    // Decoded, the query starts with SELECT ?img WHERE { ?s wdt:P458 "9074729". P458 is Wikidata's
    // property for the IMO number, and P587 in the next request is the one for the MMSI.
    EXPECT_NE(urls[0].find("/sparql?format=json&query=SELECT%20%3Fimg%20WHERE%20%7B%20%3Fs%20wdt%3AP458%20%229074729%22."),
              std::string::npos)
        << urls[0];
    EXPECT_NE(urls[1].find("wdt%3AP587%20%22257123450%22"), std::string::npos) << urls[1];
    EXPECT_NE(urls[2].find("srsearch=insource%3A%22IMO%209074729%22"), std::string::npos) << urls[2];
    EXPECT_EQ(services.user_agents_[0], "vantorix/0.1 (desktop globe; vessel photo lookup)");
    // With both identifiers given, the entry is filed under the IMO number.
    EXPECT_TRUE(cache.fresh("imo:9074729", clock.steady()));

    // Nothing found is remembered for 6 hours.
    clock.advance(std::chrono::seconds(21'599));
    // 21,599 s is one second short of 6 × 3,600 = 21,600. The MMSI is missing this time, yet the
    // entry is found, because its key holds the IMO number alone.
    EXPECT_FALSE(lookup(9074729, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(requests(), 3u);
    clock.advance(1s);
    EXPECT_FALSE(lookup(9074729, std::nullopt, std::nullopt, std::nullopt));
    // At exactly 21,600 s the entry has expired. Without an MMSI the new search makes two
    // requests, the IMO query and the Commons search, so 3 + 2 = 5.
    EXPECT_EQ(requests(), 5u);
}

TEST_F(PhotoLookup, WikidataImageIsUpgradedToHttpsAndKeptADay) {
    services.on("/sparql", R"({"results":{"bindings":[{"img":{"type":"uri",
        "value":"http://commons.wikimedia.org/wiki/Special:FilePath/Blue%20Heron.jpg?x=http://y"}}]}})");
    const auto p = lookup(9074729, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->thumbnail_url, "https://commons.wikimedia.org/wiki/Special:FilePath/Blue%20Heron.jpg?x=http://y?width=480");
    EXPECT_EQ(p->full_url, "https://commons.wikimedia.org/wiki/Special:FilePath/Blue%20Heron.jpg?x=http://y?width=1024");
    EXPECT_EQ(p->title, std::nullopt);
    EXPECT_EQ(p->photo_source, "Wikidata · Wikimedia Commons");
    // An image found through the ship's own number shows this ship, unlike one found by name or
    // type.
    EXPECT_EQ(p->representative, false);
    // A found photo lasts 24 × 3,600 = 86,400 s. It still comes from the cache one second before
    // that, and the next second brings a second request.
    clock.advance(std::chrono::seconds(86'399));
    EXPECT_EQ(lookup(9074729, std::nullopt, std::nullopt, std::nullopt), p);
    EXPECT_EQ(requests(), 1u);
    clock.advance(1s);
    (void)lookup(9074729, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(requests(), 2u);
}

// The .jpg ending doesn't help: the address is refused for its scheme, and the lookup goes on as
// if the query had found nothing.
TEST_F(PhotoLookup, AnImageThatIsNotHttpsNeverReachesThePage) {
    services.on("/sparql", R"({"results":{"bindings":[{"img":{"value":"javascript:alert(1)//x.jpg"}}]}})");
    services.on("list=search", kEmptySearch);
    EXPECT_FALSE(lookup(9074729, std::nullopt, std::nullopt, std::nullopt));
}

TEST_F(PhotoLookup, WikipediaNeedsAMatchingImoAndAPlainItemId) {
    services.on("/sparql", kEmptySparql);
    services.on("list=search", kEmptySearch);
    const std::string page = R"({"query":{"pages":{"777":{"pageprops":{"wikibase_item":"ITEM"},
        "thumbnail":{"source":"https://upload.wikimedia.org/t.jpg"},"original":{"source":"https://upload.wikimedia.org/o.jpg"}}}}})";
    auto page_with = [&](const std::string& item) {
        std::string s = page;
        // The search is case-sensitive, so it passes over the lower-case wikibase_item and finds
        // the four-letter placeholder.
        s.replace(s.find("ITEM"), 4, item);
        return s;
    };
    // This id would add a property parameter to the claims request, so no such request may be made
    // at all.
    services.on("en.wikipedia.org", page_with("Q42&property=P18"));
    EXPECT_FALSE(lookup(9074729, std::nullopt, "Blue Heron", std::nullopt));
    for (const auto& u : services.urls()) EXPECT_EQ(u.find("wbgetclaims"), std::string::npos) << u;

    // Both have to be emptied. The cached empty result would answer the next lookup by itself, and
    // the old en.wikipedia.org rule would match before the new one.
    services.reset();
    cache.clear();
    services.on("/sparql", kEmptySparql);
    services.on("list=search", kEmptySearch);
    services.on("en.wikipedia.org", page_with("Q42"));
    services.on("wbgetclaims", R"({"claims":{"P458":[{"mainsnak":{"datavalue":{"value":"9074729"}}}]}})");
    // The blanks around the name must be gone both from the titles parameter and from the photo's
    // title.
    const auto p = lookup(9074729, std::nullopt, "  Blue Heron ", std::nullopt);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->thumbnail_url, "https://upload.wikimedia.org/t.jpg");
    EXPECT_EQ(p->full_url, "https://upload.wikimedia.org/o.jpg");
    EXPECT_EQ(p->title, "Blue Heron");
    EXPECT_EQ(p->photo_source, "Wikipedia (IMO-verified)");
    bool saw = false;
    for (const auto& u : services.urls()) {
        if (u.find("titles=Blue%20Heron") != std::string::npos) saw = true;
        if (u.find("wbgetclaims") != std::string::npos) EXPECT_NE(u.find("&entity=Q42"), std::string::npos);
    }
    EXPECT_TRUE(saw);

    cache.clear();
    services.reset();
    services.on("/sparql", kEmptySparql);
    services.on("list=search", kEmptySearch);
    services.on("en.wikipedia.org", page_with("Q42"));
    // The article matches by name as before, but its item carries a different IMO number, so its
    // picture is refused.
    services.on("wbgetclaims", R"({"claims":{"P458":[{"mainsnak":{"datavalue":{"value":"1234567"}}}]}})");
    EXPECT_FALSE(lookup(9074729, std::nullopt, "Blue Heron", std::nullopt)) << "another ship's IMO";
}

// The hits are tried in order: the .svg is dropped for its extension, the model kit for its title
// once its categories are fetched, and the third is taken.
TEST_F(PhotoLookup, CommonsNameSearchTestsEachHit) {
    services.on("list=search", R"({"query":{"search":[{"title":"File:Blue Heron.svg"},{"title":"File:Blue Heron model kit.jpg"},
        {"title":"File:Blue Heron (ship, 2018).jpg"}]}})");
    // The two rules reach just far enough into the encoded titles to tell the candidates apart.
    services.on("titles=File%3ABlue%20Heron%20model", R"({"query":{"pages":{"1":{"categories":[{"title":"Category:Ships"}]}}}})");
    services.on("titles=File%3ABlue%20Heron%20%28ship", R"({"query":{"pages":{"2":{"categories":[{"title":"Category:Container ships"}]}}}})");
    const auto p = lookup(std::nullopt, std::nullopt, " Blue-Heron ", std::nullopt);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->thumbnail_url,
              "https://commons.wikimedia.org/wiki/Special:FilePath/Blue%20Heron%20%28ship%2C%202018%29.jpg?width=480");
    EXPECT_EQ(p->title, "Blue Heron (ship, 2018).jpg");
    EXPECT_EQ(p->photo_source, "Wikimedia Commons (name match)");
    // A shared name doesn't prove that the picture shows this very ship, so the photo is marked as
    // representative.
    EXPECT_EQ(p->representative, true);
    const auto urls = services.urls();
    ASSERT_EQ(urls.size(), 3u) << "the .svg hit is skipped without a request";
    // The search keeps the hyphen of the trimmed name; only the cache key uses the normalised
    // form.
    EXPECT_NE(urls[0].find("srlimit=5&srsearch=Blue-Heron%20ship"), std::string::npos) << urls[0];
    EXPECT_TRUE(cache.fresh("nm:BLUE HERON", clock.steady()));
    EXPECT_EQ(lookup(std::nullopt, std::nullopt, "BLUE HERON", std::nullopt), p) << "one cache key for both spellings";
    EXPECT_EQ(services.urls().size(), 3u);
}

// ANNA is under the seven-character limit and "wig" has no search terms, so there is nothing to
// ask. The empty result is still stored, unlike that of the three-letter name in the first lookup
// test.
TEST_F(PhotoLookup, ShortNamesAreNotSearchedButStillKeyed) {
    EXPECT_FALSE(lookup(std::nullopt, std::nullopt, "Anna", "wig"));
    EXPECT_EQ(requests(), 0u);
    EXPECT_TRUE(cache.fresh("nm:ANNA", clock.steady()));
}

TEST_F(PhotoLookup, OpenverseCredits) {
    services.on("list=search", kEmptySearch);
    services.on("/v1/images/", R"({"results":[
        {"title":"Blue Heron","url":"http://example.org/plain.jpg","tags":[{"name":"ship"}]},
        {"title":"Blue Heron at the quay","url":"https://live.staticflickr.com/x.jpg","creator":"","tags":[{"name":"harbour"},{"x":1}]}]})");
    // The first result only offers plain HTTP: it has no address left and ends the search.
    EXPECT_FALSE(lookup(std::nullopt, std::nullopt, "Blue Heron", std::nullopt));
    // Openverse is asked last, after the Commons search came back empty.
    EXPECT_NE(services.urls().back().find("/v1/images/?q=Blue%20Heron%20ship&page_size=12&mature=false&license_type=commercial"),
              std::string::npos);

    cache.clear();
    services.reset();
    services.on("list=search", kEmptySearch);
    services.on("/v1/images/", R"({"results":[
        {"title":"Blue Heron at the quay","url":"https://live.staticflickr.com/x.jpg","creator":"","tags":[{"name":"harbour"}]}]})");
    const auto q = lookup(std::nullopt, std::nullopt, "Blue Heron", std::nullopt);
    ASSERT_TRUE(q);
    // Without a thumbnail in the result, its url serves for both sizes.
    EXPECT_EQ(q->thumbnail_url, "https://live.staticflickr.com/x.jpg");
    EXPECT_EQ(q->full_url, "https://live.staticflickr.com/x.jpg");
    // An empty creator is shown as "unknown". The missing licence falls back to "CC" after the
    // fixed "CC", hence the doubled word.
    EXPECT_EQ(q->photo_source, "unknown · CC CC · via Openverse");

    cache.clear();
    services.reset();
    services.on("list=search", kEmptySearch);
    services.on("/v1/images/", R"({"results":[{"title":"Blue Heron ferry","thumbnail":"https://t/x.jpg","url":"https://u/x.jpg",
        "creator":"Kari","license":"by-sa","license_version":"4.0"}]})");
    const auto r = lookup(std::nullopt, std::nullopt, "Blue Heron", std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->thumbnail_url, "https://t/x.jpg");
    // The licence code is put in upper case and its version follows: by-sa and 4.0 give "CC BY-SA
    // 4.0".
    EXPECT_EQ(r->photo_source, "Kari · CC BY-SA 4.0 · via Openverse");
}

// No rule covers Wikidata here, so each vessel's own query fails to connect and the lookup falls
// back to a picture for the type.
TEST_F(PhotoLookup, TypeImagesAreSharedPerCategory) {
    services.on("srsearch=tugboat%20ship", R"({"query":{"search":[{"title":"File:Harbour tug.jpg"}]}})");
    services.on("titles=File%3AHarbour", R"({"query":{"pages":{"1":{"categories":[{"title":"Category:Tugboats"}]}}}})");
    services.on("/v1/images/", R"({"results":[]})");
    const auto tug = lookup(std::nullopt, 257000001, std::nullopt, "tug");
    ASSERT_TRUE(tug);
    EXPECT_EQ(tug->photo_source, "Representative tug · Wikimedia Commons (name match)");
    EXPECT_EQ(tug->representative, true);
    const std::size_t after_first = requests();
    EXPECT_EQ(lookup(std::nullopt, 257000002, std::nullopt, "tug")->photo_source, tug->photo_source);
    EXPECT_EQ(requests(), after_first + 1) << "only the second vessel's own Wikidata query";
    // Towing leads to the same search term as tug but has its own cache entry and its own wording
    // in the credit.
    const auto towing = lookup(std::nullopt, 257000003, std::nullopt, "towing");
    ASSERT_TRUE(towing);
    EXPECT_EQ(towing->photo_source, "Representative towing vessel · Wikimedia Commons (name match)");
    EXPECT_TRUE(cache.fresh("type:tug", clock.steady()));
    EXPECT_TRUE(cache.fresh("type:towing", clock.steady()));
    // The type picture is also filed under the vessel's own key, so asking for the same vessel
    // again needs no request.
    EXPECT_TRUE(cache.fresh("mmsi:257000002", clock.steady()));
}

// A 404 whose JSON lacks the expected parts counts as no hits and is remembered like them. The
// category without search terms gets no entry.
TEST_F(PhotoLookup, AnErrorReplyIsNothingFound) {
    services.on("/sparql", R"({"error":"not found"})", 404);
    services.on("list=search", R"({"error":{"code":"x"}})", 404);
    EXPECT_FALSE(lookup(9074729, std::nullopt, std::nullopt, "wig"));
    EXPECT_TRUE(cache.fresh("imo:9074729", clock.steady()));
    EXPECT_FALSE(cache.fresh("type:wig", clock.steady()));
}

}  // namespace
}  // namespace vx::ships
