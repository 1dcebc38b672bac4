// The agency table's key rules, the CSV splitter, the stop and route-type files, the data store's
// thinning, summary, deletion and expiry.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>

#include "base/json.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "transit/agency_table.hpp"
#include "transit/data_store.hpp"
#include "transit/stop_index.hpp"

namespace vx::transit {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Puts the exact bytes of text in the file, replacing what was there. Binary mode matters to tests
// that count bytes or write a byte-order mark. The parent folder must already exist, and a failed
// write goes unreported here.
void write(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Pins the table's totals, so adding or removing an agency, archive or feed means updating these
// numbers too.
TEST(AgencyTable, HoldsTheAgenciesAndFeedsInTableOrder) {
    const auto& t = transit_agency_table();
    ASSERT_EQ(t.size(), 25u);
    std::size_t statics = 0, open = 0, keyed = 0;
    std::set<std::string> tags, signups;
    for (const auto& a : t) {
        statics += a.staticUrls.size(), open += a.realtimeFeeds.size(), keyed += a.keyedFeeds.size();
        for (const auto* list : {&a.realtimeFeeds, &a.keyedFeeds})
            for (const auto& f : *list) {
                // One set spans both lists of every agency, so a tag may not repeat even between
                // an open and a keyed feed.
                EXPECT_TRUE(tags.insert(f.tag).second) << f.tag;
                EXPECT_EQ(f.agencyId, a.id);
            }
        // An agency that needs a key must tell the user how to get one, and no two such agencies
        // may share a sign-up address.
        if (!a.keyedFeeds.empty()) {
            EXPECT_FALSE(a.keyHelp.empty()) << a.id;
            EXPECT_TRUE(signups.insert(a.keySignupUrl).second) << a.id;
        }
    }
    EXPECT_EQ(statics, 41u);
    EXPECT_EQ(open, 23u);
    EXPECT_EQ(keyed, 13u);
    EXPECT_EQ(t.front().id, "mta_nyc");
    // Compares addresses: the lookup returns the table's own entry, not a copy.
    EXPECT_EQ(find_transit_agency("mta_nyc"), &t.front());
    // Ids match exactly, with no case folding or trimming.
    for (const char* miss : {"MTA_NYC", "mta_nyc ", ""}) EXPECT_EQ(find_transit_agency(miss), nullptr) << miss;
}

TEST(AgencyTable, KeyLookupAndPlacement) {
    const TransitAgency& sf = *find_transit_agency("sf_bay_area");
    const TransitAgency& cta = *find_transit_agency("cta_chicago");
    // A missing entry, an empty key and another agency's key all read as no key. A key that is
    // present comes back untouched, spaces included.
    EXPECT_EQ(agency_key_for({}, sf), std::nullopt);
    EXPECT_EQ(agency_key_for({{"sf_bay_area", ""}}, sf), std::nullopt);
    EXPECT_EQ(agency_key_for({{"cta_chicago", "k"}}, sf), std::nullopt);
    EXPECT_EQ(agency_key_for({{"sf_bay_area", "k"}}, cta), std::nullopt);
    EXPECT_EQ(agency_key_for({{"sf_bay_area", " k "}}, sf), " k ");

    struct Case {
        const char* agency;
        const char* tpl;
        const char* key;
        const char* url;
        const char* header;  // "name: value" or ""
    };
    // By default the key replaces each {KEY} in the template, percent-encoded: & becomes %26, =
    // %3D, # %23, a space %20 and % %25. The placeholder is case-sensitive, and a template without
    // one stays as it is. The last two agencies send the key as a header instead, so their URL is
    // left alone even where it holds {KEY}.
    const Case cases[] = {
        {"bkk_budapest", "https://h/p?key={KEY}", "abc", "https://h/p?key=abc", ""},
        {"sf_bay_area", "https://h/a?k={KEY}&b={KEY}", "x", "https://h/a?k=x&b=x", ""},
        {"sf_bay_area", "https://h/a?k={key}", "x", "https://h/a?k={key}", ""},
        {"sf_bay_area", "https://h/plain", "x", "https://h/plain", ""},
        // A key cannot add parameters or a fragment, nor break the escaping.
        {"trimet_portland", "https://h/v?appID={KEY}", "a&b=c#d %e", "https://h/v?appID=a%26b%3Dc%23d%20%25e", ""},
        {"nta_dublin", "https://h/gtfsr/v2/Vehicles", "n1", "https://h/gtfsr/v2/Vehicles", "x-api-key: n1"},
        {"tfnsw_sydney", "https://h/v1/x?k={KEY}", "t1", "https://h/v1/x?k={KEY}", "Authorization: apikey t1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.agency) + " " + c.tpl);
        PlacedRequest p = place_agency_key(c.agency, c.tpl, std::string(c.key));
        EXPECT_EQ(p.url, c.url);
        EXPECT_EQ(p.header ? p.header->name + ": " + p.header->value : std::string(), c.header);
    }
    // The text holds the key only in its percent-encoded form, so redaction has to look for that
    // form as well as for the key as saved.
    EXPECT_EQ(redact_keys("GET https://h/v?appID=a%26b%3Dc%23d%20%25e failed", {{"trimet_portland", "a&b=c#d %e"}}),
              "GET https://h/v?appID={KEY} failed");
}

TEST(CsvRecord, SplitsQuotesAndTrims) {
    using F = std::vector<std::string>;
    // A quoted field may have spaces around its quotes, keeps its commas, and turns a doubled
    // quote into one. Quotes inside a bare field just vanish. A trailing comma adds an empty
    // field, and an empty line is one empty field, not none.
    const std::pair<const char*, F> cases[] = {
        {R"(a, "b,c" ,"d""e")", F{"a", "b,c", "d\"e"}},
        {R"(x"y"z)", F{"xyz"}},
        {"a,", F{"a", ""}},
        {"", F{""}},
        {"a,b\r", F{"a", "b"}},
        {"\xC2\xA0" "caf\xC3\xA9\xE2\x80\x83,1", F{"caf\xC3\xA9", "1"}},  // no-break and em space trimmed
        {R"("open, to the end)", F{"open, to the end"}},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(split_csv_record(line), want) << line;
}

TEST(StopIndex, StopsFilesAndLookups) {
    test::TempDir dir;
    // Three entries survive: 101, 103 and BU. The comment is not a stop, 102 lacks a longitude,
    // 104 has a fourth element and 105 has a null name; each is skipped without failing the file.
    write(dir / "mta_nyc-stops.json",
          R"({"_comment":"x","101":{"lat":40.8,"lon":-73.9,"name":"Main Street"},"102":{"lat":40.9},)"
          R"("103":[40.7,-74.0],"104":[40.7,-74.0,"A",1],"105":{"lat":40.7,"lon":-74.0,"name":null},"BU":[1,2,"bu"]})");
    auto stops = load_stops_file(dir / "mta_nyc-stops.json");
    ASSERT_TRUE(stops);
    EXPECT_EQ(stops->size(), 3u);
    EXPECT_EQ(stops->at("101"), (SubwayStop{40.8, -73.9, "Main Street"}));
    EXPECT_EQ(stops->at("103"), (SubwayStop{40.7, -74.0, ""}));

    // The top level must be one JSON object: an array, a cut-off text, a leading byte-order mark
    // or trailing text rejects the whole file.
    for (const char* bad : {"[]", "{", "\xEF\xBB\xBF{}", "{} x"}) {
        write(dir / "bad-stops.json", bad);
        EXPECT_FALSE(load_stops_file(dir / "bad-stops.json")) << bad;
    }
    // An empty object is a valid file with no stops, unlike a missing file, which is an error.
    write(dir / "empty-stops.json", "{}");
    EXPECT_EQ(load_stops_file(dir / "empty-stops.json")->size(), 0u);
    EXPECT_FALSE(load_stops_file(dir / "missing-stops.json"));

    test::LogCapture logs;
    // The index is shared by the whole process, so it is emptied here and again at the end to keep
    // tests independent.
    replace_stop_index({});
    reload_agency_stops(dir.path(), "mta_nyc");
    EXPECT_EQ(logs.lines(), Lines{"[ground] subway stops for mta_nyc reloaded: 3 entries"});
    // An id that is not in the file is tried again without a final N or S, so 101N finds 101.
    for (const char* id : {"101", "101N", "101S"}) EXPECT_TRUE(lookup_transit_stop("mta_nyc", id)) << id;
    // A lowercase n is not such a suffix, and N alone leaves no id to find.
    for (const char* id : {"101n", "N", "R16"}) EXPECT_FALSE(lookup_transit_stop("mta_nyc", id)) << id;
    // BUS is not in the file; dropping its S gives BU, which is.
    EXPECT_EQ(lookup_transit_stop("mta_nyc", "BUS")->name, "bu");
    EXPECT_FALSE(lookup_transit_stop("cta_chicago", "101"));
    // A broken file leaves the agency's stops as they were.
    write(dir / "mta_nyc-stops.json", "[]");
    reload_agency_stops(dir.path(), "mta_nyc");
    EXPECT_TRUE(lookup_transit_stop("mta_nyc", "101"));
    replace_stop_index({});
}

TEST(StopIndex, RouteTypeFilesLoadWholeOrNotAtAll) {
    test::TempDir dir;
    write(dir / "mta_nyc-route-types.json", R"({"1": 1, "B12": 3})");
    // 300 is out of range for a route type, which costs the agency its valid entry "1" as well.
    write(dir / "mbta_boston-route-types.json", R"({"1": 1, "B12": 300})");
    // A fraction is refused too, not rounded.
    write(dir / "hsl_helsinki-route-types.json", R"({"1": 1.5})");
    test::LogCapture logs;
    load_route_type_index(dir.path());
    EXPECT_EQ(logs.lines(), Lines{"[ground] route_types loaded: mta_nyc=2"});
    EXPECT_EQ(lookup_route_type("mta_nyc", "B12"), 3);
    EXPECT_EQ(lookup_route_type("mbta_boston", "1"), std::nullopt);
    // Loading replaces the whole index, so a folder without files clears what the earlier load
    // left.
    load_route_type_index(dir / "none");
    EXPECT_EQ(lookup_route_type("mta_nyc", "B12"), std::nullopt);
}

// Points d metres north of the first along a meridian.
bj::array meridian(std::initializer_list<double> metres) {
    bj::array a;
    // Longitude stays at 10, so distance depends on latitude alone, at about 111320 m a degree:
    // 50.1 m is roughly 0.00045 degrees.
    for (double m : metres) a.push_back(bj::array{m / 111320.0, 10.0});
    return a;
}

TEST(DataStore, ThinsPolylinesAtFiftyMetres) {
    struct Case {
        const char* what;
        bj::array in;
        std::size_t kept;
    };
    // Distance counts from the last point kept, not from the previous one: 20 and 40 m fall short,
    // 60 m is kept, then 120 m. The end at 150 m stays although it is only 30 m further on.
    bj::array every20 = meridian({0, 20, 40, 60, 80, 100, 120, 140, 150});
    // With no valid first point to measure from, the middle point is dropped, while both ends
    // stay, the null included.
    bj::array null_first = meridian({0, 100, 200});
    null_first[0] = nullptr;
    const Case cases[] = {
        {"49.9 m", meridian({0, 49.9, 200}), 2},
        {"50.1 m", meridian({0, 50.1, 200}), 3},
        {"every third of 20 m steps", every20, 4},  // 0, 60, 120 and the last
        {"first element not a point", null_first, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bj::array out = thin_polyline(c.in);
        EXPECT_EQ(out.size(), c.kept);
        EXPECT_EQ(out.front(), c.in.front());
        EXPECT_EQ(out.back(), c.in.back());
    }
}

TEST(DataStore, GeometryReplyAndSummary) {
    test::TempDir dir;
    // A known agency without files still gets a full reply, each part an empty object; only an
    // unknown id is an error.
    auto empty = build_transit_geometry(dir.path(), "cta_chicago");
    ASSERT_TRUE(empty);
    EXPECT_EQ(json::to_text(*empty), R"({"agencyId":"cta_chicago","routeShapes":{},"routeTypes":{},"shapes":{},"stops":{}})");
    EXPECT_EQ(build_transit_geometry(dir.path(), "MTA_NYC").error(), "unknown agency: MTA_NYC");

    // The three files differ in kind: stops that do not parse become an empty object, route types
    // that parse but are an array pass through unchanged, and shapes are thinned. The middle point
    // of "a" lies about 1.1 m from the first, so it goes.
    write(dir / "mta_nyc-stops.json", "{broken");
    write(dir / "mta_nyc-shapes.json", R"({"b":[[0,0],[1,1]],"a":[[0,0],[0,0.00001],[1,1]]})");
    write(dir / "mta_nyc-route-types.json", "[1]");
    auto g = build_transit_geometry(dir.path(), "mta_nyc");
    EXPECT_EQ(json::to_text(*g),
              R"({"agencyId":"mta_nyc","routeShapes":{},"routeTypes":[1],"shapes":{"a":[[0,0],[1,1]],"b":[[0,0],[1,1]]},"stops":{}})");

    const TransitAgency& mta = *find_transit_agency("mta_nyc");
    TransitAgencyInfo i = describe_transit_agency(dir.path(), mta, {});
    // Seven bytes of broken JSON still count as downloaded, with a stop count of 0.
    EXPECT_TRUE(i.downloaded);
    EXPECT_EQ(i.stopsCount, 0u);
    EXPECT_EQ(i.stopsBytes, 7u);
    EXPECT_GT(i.modifiedTs, 1'600'000'000);
    EXPECT_EQ(i.realtimeFeedCount, 9u);
    EXPECT_EQ(i.staticUrls.size(), 9u);
    EXPECT_EQ(i.staticUrl, i.staticUrls.front());

    write(dir / "sf_bay_area-stops.json", "");
    i = describe_transit_agency(dir.path(), *find_transit_agency("sf_bay_area"), {{"sf_bay_area", "k"}});
    // An empty stops file does not count as downloaded, yet its modification time is still
    // reported.
    EXPECT_FALSE(i.downloaded);
    EXPECT_GT(i.modifiedTs, 0);
    EXPECT_TRUE(i.hasUserKey);
    EXPECT_EQ(i.keyedFeedCount, 4u);
    EXPECT_EQ(json::to_text(bj::value_from(i)).substr(0, 28), R"({"id":"sf_bay_area","name":")");
}

TEST(DataStore, AtomicWritesKeepTheTargetWhenARenameFails) {
    test::TempDir dir;
    const fs::path target = dir / "mta_nyc-stops.json";
    write(target, "{\"old\":1}");
    fs::create_directories(dir / "mta_nyc-shapes.json");  // a folder in the way of the rename
    // Files are renamed in list order, so the shapes fail after the stops have already been
    // replaced. The third field is the label that opens the error text.
    auto r = write_json_files_atomic({{target, "{}", "stops"}, {dir / "mta_nyc-shapes.json", "{}", "shapes"}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("shapes rename: ")) << r.error();
    // Every temporary was written before the first rename; the stops were renamed, shapes not.
    EXPECT_TRUE(fs::exists(dir / "mta_nyc-shapes.json.tmp"));
    // The missing folder is not created, so this fails at the write, before any rename.
    auto w = write_json_atomic(dir / "no-such-dir" / "x.json", "{}", "routes");
    EXPECT_TRUE(w.error().starts_with("routes write: ")) << w.error();
}

TEST(DataStore, ExpiryByTheStopsFilesAge) {
    test::TempDir dir;
    const auto now = std::chrono::system_clock::now();
    auto age = [&](std::string_view id, std::chrono::seconds a) {
        for (const char* suffix : {"-stops.json", "-shapes.json", "-route-shapes.json", "-route-types.json"})
            write(dir / (std::string(id) + suffix), "{}");
        // Only the stops file is given the age, and only after it is written, since writing would
        // reset its time. The other three files stay new.
        fs::last_write_time(dir / (std::string(id) + "-stops.json"),
                            std::chrono::file_clock::from_sys(now - a));
    };
    constexpr auto kWeek = std::chrono::seconds(7 * 86400);
    // One second past the limit expires, while exactly seven days does not. Using the same now for
    // the files and the sweep keeps that boundary exact.
    age("mta_nyc", kWeek + std::chrono::seconds(1));
    age("cta_chicago", kWeek);
    age("mbta_boston", -std::chrono::seconds(3600));  // written in the future
    write(dir / "hsl_helsinki-shapes.json", "{}");    // shapes alone never expire

    test::LogCapture logs;
    // A limit of 0 days turns expiry off.
    EXPECT_TRUE(sweep_transit_ttl(dir.path(), 0, now).empty());
    EXPECT_EQ(sweep_transit_ttl(dir.path(), 7, now), Lines{"mta_nyc"});
    // The shapes were new, but they go with the agency whose stops file expired.
    EXPECT_FALSE(fs::exists(dir / "mta_nyc-shapes.json"));
    EXPECT_TRUE(fs::exists(dir / "cta_chicago-stops.json"));
    // The age is logged in whole days: 604801 s is 7 days, hence "age 7 days > limit 7".
    EXPECT_EQ(logs.matching("TTL"), Lines{"[transit-data] TTL: deleted mta_nyc (age 7 days > limit 7)"});
    EXPECT_TRUE(sweep_transit_ttl(dir.path(), 7, now).empty());
    // A day count whose seconds leave 64 bits means no short limit.
    EXPECT_TRUE(sweep_transit_ttl(dir.path(), UINT64_MAX / 86400 + 1, now).empty());
    // That day count times 86400 would wrap round to 61184 s, about 17 hours, and this week-old
    // agency would be deleted.
    EXPECT_TRUE(fs::exists(dir / "cta_chicago-stops.json"));
}

TEST(DataStore, DeletionReportsAFileThatStays) {
    test::TempDir dir;
    test::LogCapture logs;
    // Deleting an agency that has no files succeeds and is logged all the same.
    EXPECT_TRUE(delete_agency_data(dir.path(), "cta_chicago"));
    EXPECT_EQ(logs.matching("deleted"), Lines{"[transit-data] deleted cta_chicago files"});
    EXPECT_EQ(delete_agency_data(dir.path(), "CTA").error(), "unknown agency: CTA");

    // A non-empty folder where the stops file should be cannot be removed: reported, and the
    // sweep leaves the agency out of its list.
    fs::create_directories(dir / "mta_nyc-stops.json" / "inner");
    // Set after the inner folder is made, because adding an entry renews a folder's time. At 30
    // days it is past the 7-day limit, so the sweep below does try to delete it.
    fs::last_write_time(dir / "mta_nyc-stops.json",
                        std::chrono::file_clock::from_sys(std::chrono::system_clock::now() - std::chrono::days(30)));
    auto d = delete_agency_data(dir.path(), "mta_nyc");
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().starts_with("mta_nyc-stops.json: ")) << d.error();
    EXPECT_TRUE(sweep_transit_ttl(dir.path(), 7).empty());
    ASSERT_EQ(logs.matching("TTL").size(), 1u);
    EXPECT_TRUE(logs.matching("TTL")[0].starts_with("[transit-data] TTL: failed to delete mta_nyc: ")) << logs.matching("TTL")[0];
}

}  // namespace
}  // namespace vx::transit
