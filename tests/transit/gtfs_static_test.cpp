// The static import against an answering transport: archives merged in order with a failing
// one counted, tables with a byte-order mark and CRLF, keys, one import per agency, nothing
// written over good data when nothing was parsed; files compared as parsed JSON.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <zip.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <random>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/user_prefs.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "transit/gtfs_static.hpp"
#include "transit/stop_index.hpp"

namespace vx::transit {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& members) {
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &ze);
    zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &ze);
    zip_source_keep(src);
    for (const auto& [name, text] : members) {
        void* copy = std::malloc(text.size() + 1);
        std::memcpy(copy, text.data(), text.size());
        zip_file_add(za, name.c_str(), zip_source_buffer(za, copy, text.size(), 1), ZIP_FL_ENC_UTF_8);
    }
    zip_close(za);
    zip_source_open(src);
    zip_source_seek(src, 0, SEEK_END);
    std::string out(static_cast<std::size_t>(zip_source_tell(src)), '\0');
    zip_source_seek(src, 0, SEEK_SET);
    zip_source_read(src, out.data(), out.size());
    zip_source_close(src);
    zip_source_free(src);
    return out;
}

bj::value file_json(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return bj::parse(ss.str());
}

struct Import : ::testing::Test {
    test::TempDir dir;
    std::mutex mutex;
    std::vector<net::HttpRequest> seen;
    std::function<net::HttpResponse(const net::HttpRequest&)> answer;

    std::shared_ptr<net::HttpTransport> transport() {
        return std::make_shared<net::FunctionTransport>([this](const net::HttpRequest& r, const net::HttpClientConfig&) {
            {
                std::lock_guard lock(mutex);
                seen.push_back(r);
            }
            return net::HttpResult(answer(r));
        });
    }
    Result<TransitDownloadSummary> download(const std::string& id) {
        asio::io_context io;
        std::optional<Result<TransitDownloadSummary>> out;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await download_transit_static(dir.path(), id, transport())); },
                       asio::detached);
        io.run();
        return std::move(*out);
    }
};

net::HttpResponse status(int s, std::string body = {}) {
    net::HttpResponse r;
    r.status = s;
    r.body = std::move(body);
    return r;
}

TEST_F(Import, MergesNineArchivesWithOneMissing) {
    const std::string first = zip_of({
        {"stops.txt", "\xEF\xBB\xBF" "stop_id,stop_name,stop_lat,stop_lon\r\n101,\"Main St, North\",40.8,-73.9\r\n102,Old,40.9,-73.8\r\nbad,,x,1\r\n"},
        {"shapes.txt", "shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence\nA,1,1,3\nA,1,2,1\nA,1,3,2\nA,1,4,x\n"},
        {"trips.txt", "route_id,shape_id\nR1,A\nR1,A\nR1,B\n"},
        {"routes.txt", "route_id,route_type\nR1,3\nR2,700\nR3,-1\n"},
        {"sub/stops.txt", "stop_id,stop_name,stop_lat,stop_lon\nZ,Z,1,1\n"},
    });
    const std::string later = zip_of({{"stops.txt", "stop_id,stop_lat,stop_lon,stop_name\n102,41.0,-73.7,New\n"}});
    answer = [&](const net::HttpRequest& r) {
        if (r.url.ends_with("google_transit_bronx.zip")) return status(404);
        if (r.url.ends_with("mnr/google_transit.zip")) return status(200, later);
        return status(200, first);
    };
    test::LogCapture logs;
    auto s = download("mta_nyc");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->stops, 2u);
    EXPECT_EQ(s->shapes, 4u);
    EXPECT_EQ(seen.size(), 9u);
    EXPECT_EQ(logs.matching("done:").back(),
              "[transit-data] mta_nyc done: 8 URLs ok, 1 failed, 2 stops, 4 shape points, 1 route->shape, 2 route_types");
    EXPECT_EQ(file_json(dir / "mta_nyc-stops.json"),
              bj::parse(R"({"101":{"lat":40.8,"lon":-73.9,"name":"Main St, North"},"102":{"lat":41.0,"lon":-73.7,"name":"New"}})"));
    // Sequence 3, 1, 2 and a point without a number (0) come out in order.
    EXPECT_EQ(file_json(dir / "mta_nyc-shapes.json"), bj::parse(R"({"A":[[1.0,4.0],[1.0,2.0],[1.0,3.0],[1.0,1.0]]})"));
    EXPECT_EQ(file_json(dir / "mta_nyc-route-shapes.json"), bj::parse(R"({"R1":"A"})"));
    EXPECT_EQ(file_json(dir / "mta_nyc-route-types.json"), bj::parse(R"({"R1":3,"R2":255})"));
    EXPECT_EQ(lookup_transit_stop("mta_nyc", "102S")->name, "New");
    replace_stop_index({});
}

TEST_F(Import, KeysNoStopsAndOneImportPerAgency) {
    answer = [&](const net::HttpRequest&) { return status(200, zip_of({{"stops.txt", "stop_id\n"}})); };
    auto keyless = download("sf_bay_area");
    ASSERT_FALSE(keyless);
    EXPECT_TRUE(keyless.error().starts_with("all static URLs failed:\n - ")) << keyless.error();
    EXPECT_NE(keyless.error().find("operator_id=BA: requires saved API key — paste it on the card first"), std::string::npos);
    EXPECT_TRUE(seen.empty());

    // A saved key goes into the URL, never into a text.
    core::UserPrefs p;
    p.transit_agency_keys = {{"sf_bay_area", "s3cr&t"}, {"tfnsw_sydney", "t"}};
    ASSERT_TRUE(core::save_user_prefs(dir.path(), p));
    answer = [&](const net::HttpRequest&) { return status(500); };
    auto failed = download("sf_bay_area");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().find("s3cr"), std::string::npos) << failed.error();
    EXPECT_NE(seen.back().url.find("api_key=s3cr%26t&"), std::string::npos);
    EXPECT_NE(failed.error().find("HTTP 500 Internal Server Error"), std::string::npos);

    // No stops and no error: nothing is written over the earlier download.
    std::ofstream(dir / "tfnsw_sydney-stops.json") << R"({"1":{"lat":1,"lon":2,"name":"x"}})";
    answer = [&](const net::HttpRequest& r) {
        EXPECT_EQ(r.headers.back().name, "Authorization");
        EXPECT_EQ(r.headers.back().value, "apikey t");
        return status(200, zip_of({{"routes.txt", "route_id,route_type\nR,1\n"}}));
    };
    auto empty = download("tfnsw_sydney");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->stops, 0u);
    EXPECT_EQ(file_json(dir / "tfnsw_sydney-stops.json").as_object().size(), 1u);

    // Not a zip.
    answer = [&](const net::HttpRequest&) { return status(200, "not a zip"); };
    auto bad = download("cta_chicago");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find(": zip: "), std::string::npos) << bad.error();

    // A second call for the agency while the first runs is refused.
    std::promise<void> release;
    auto held = release.get_future().share();
    answer = [&](const net::HttpRequest&) {
        held.wait();
        return status(404);
    };
    std::thread first([&] { (void)download("via_sanantonio"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto second = download("via_sanantonio");
    release.set_value();
    first.join();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "a download of via_sanantonio is already running");
    EXPECT_EQ(download("VIA").error(), "unknown agency: VIA");
}

// A line past the length cap is never held whole: a record is skipped, a header leaves its table
// unread, and every other line and table of the archive is read as before.
TEST(GtfsTables, LinesPastTheCapAreRefusedAndTheRestRead) {
    const std::string header = "stop_id,stop_name,stop_lat,stop_lon\n";
    const std::string shapes = "shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence\nA,1,1,1\n";
    const std::string at_cap = "3," + std::string(64 - 6, 'n') + ",1,1";  // exactly 64 bytes
    struct Case {
        const char* what;
        std::size_t cap;
        std::string stops;
        std::size_t kept;
        std::string said;  // the log line, or empty for none
    };
    const Case cases[] = {
        {"a long record between good ones", 64,
         header + "1,One,1,1\n2," + std::string(200, 'x') + ",1,1\n" + at_cap + "\n4,Four,1,1\n", 3,
         "[transit-data] stops.txt: 1 line(s) longer than 64 bytes skipped"},
        {"a long last line without a line break", 64, header + "1,One,1,1\n2," + std::string(200, 'x'), 1,
         "[transit-data] stops.txt: 1 line(s) longer than 64 bytes skipped"},
        {"a long header", 60, "stop_id,stop_name,stop_lat,stop_lon," + std::string(40, 'h') + "\n1,One,1,1\n", 0,
         "[transit-data] stops.txt: the header line is longer than 60 bytes; the table is not read"},
        {"a record of 3 MiB across the reader's chunks", kMaxTableLine,
         header + "1,One,1,1\n2," + std::string(3u << 20, 'x') + ",1,1\n4,Four,1,1\n", 2,
         "[transit-data] stops.txt: 1 line(s) longer than 1048576 bytes skipped"},
        {"nothing past the cap", 64, header + at_cap + "\n", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture logs;
        GtfsMerge merge(c.cap);
        ASSERT_TRUE(merge.add_archive(zip_of({{"stops.txt", c.stops}, {"shapes.txt", shapes}})));
        EXPECT_EQ(merge.stop_count(), c.kept);
        EXPECT_EQ(merge.shape_point_count(), 1u);
        const auto said = logs.matching("stops.txt");
        if (c.said.empty()) {
            EXPECT_TRUE(said.empty()) << logs.all();
        } else {
            EXPECT_EQ(said, std::vector<std::string>{c.said});
        }
    }
}

// The four files' exact bytes: duplicate ids (the later wins), records too short or without a
// usable number, fields trimmed (Unicode white space too) and unquoted, escapes in ids and
// names, numbers in their shortest form (exponents, negative zero, whole numbers), points in
// sequence order. One entry per file so that the text is fixed.
TEST(GtfsTables, FilesAreWrittenByteForByte) {
    struct Case {
        const char* what;
        std::string stops, shapes, trips, routes;
        std::string stops_json, shapes_json, route_shapes_json, route_types_json;
    };
    const std::string stop_h = "stop_id,stop_name,stop_lat,stop_lon\n";
    const std::string shape_h = "shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence\n";
    const std::string trip_h = "route_id,service_id,trip_id,shape_id\n";
    const std::string route_h = "route_id,route_type\n";
    const Case cases[] = {
        {"quoted fields with escapes, the later record wins",
         stop_h + "S1,First,1,2\nS2,No latitude,,5\n,No id,1,1\nS3,Short\n S1 ,\"Say \"\"hi\"\", \\ there\tx\",40.5,-73.25\n",
         shape_h + "A,1.5,2,3\nA,0.1,0.2,1\nA,x,1,2\nA,-0,5,2\n",
         trip_h + "R1,WK,T1,A\nR1,WK,T2,B\nR1,WK,T3,A\nR1,WK,T4,\n",
         route_h + "R1,3\nR1,700\nR2,x\nR3,\n",
         R"({"S1":{"lat":40.5,"lon":-73.25,"name":"Say \"hi\", \\ there\tx"}})",
         R"({"A":[[0.1,0.2],[-0.0,5.0],[1.5,2.0]]})", R"({"R1":"A"})", R"({"R1":255})"},
        {"white space around plain fields, exponents, a quote in an id",
         stop_h + "S1 , Spaced ,1e-7,1e21\n",
         shape_h + "\xC2\xA0\"q\"\"id\"\xC2\xA0,+3,-1e-9,\n",
         trip_h + "\"R \\1\",WK,T1,\"q\"\"id\"\n",
         route_h + " R\xC2\xA0,\t0\n",
         R"({"S1":{"lat":1e-7,"lon":1e21,"name":"Spaced"}})", R"({"q\"id":[[3.0,-1e-9]]})",
         R"({"R \\1":"q\"id"})", R"({"R":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GtfsMerge merge;
        merge.add_tables(c.stops, c.shapes, c.trips, c.routes);
        EXPECT_EQ(merge.stops_json(), c.stops_json);
        EXPECT_EQ(merge.shapes_json(), c.shapes_json);
        EXPECT_EQ(merge.route_shapes_json(), c.route_shapes_json);
        EXPECT_EQ(merge.route_types_json(), c.route_types_json);
    }
}

// The members are cut into chunks after line breaks and parsed on several threads: the files,
// and what the logs say, are the same for any chunk size and thread count as for one chunk on
// one thread. Chunks of one byte up put every boundary somewhere: inside a quoted field that
// holds a line break, between CR and LF, inside the byte-order mark and a multi-byte character,
// inside a line past the cap; a member smaller than one chunk, an empty one, one that is only a
// header, one with a bad byte after good records.
TEST(GtfsTables, ChunksAndThreadsChangeNothing) {
    struct Case {
        const char* what;
        std::string stops, shapes, trips, routes;
    };
    std::string many_stops = "\xEF\xBB\xBFstop_id,stop_name,stop_lat,stop_lon\r\n";
    std::string many_shapes = "shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence\n";
    std::string many_trips = "route_id,shape_id\n";
    for (int i = 0; i < 300; ++i) {
        many_stops += "S" + std::to_string(i % 250) + ",\"Name " + std::to_string(i) + ", \xC3\xA9\",4" +
                      std::to_string(i % 7) + ".5,-7" + std::to_string(i % 3) + "\r\n";
        many_shapes += "H" + std::to_string(i / 7) + ",1." + std::to_string(i) + ",2," + std::to_string(300 - i) + "\n";
        many_trips += "R" + std::to_string(i % 13) + ",H" + std::to_string((i * i) % 17) + "\n";
    }
    const std::string stop_h = "stop_id,stop_name,stop_lat,stop_lon\n";
    const std::string shape_h = "shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence\n";
    const Case cases[] = {
        {"many ids, a byte-order mark, CRLF, runs out of sequence order", many_stops, many_shapes, many_trips,
         "route_id,route_type\nR1,3\nR2,700\n"},
        {"a quoted field holding a line break, lines past the cap",
         stop_h + "S1,\"Two\nlines\",1,2\nS2," + std::string(100, 'x') + ",1,1\nS3,Three,3,3\n" + std::string(90, 'y'),
         shape_h + "A,1,2,1\n" + std::string(70, 'z') + "\nA,3,4,2", "", "route_id,route_type\r\nR1,3"},
        {"empty members and a header alone", "", shape_h, "route_id,shape_id\n", ""},
        {"a header past the cap, a bad byte after good records",
         "stop_id,stop_name,stop_lat,stop_lon," + std::string(80, 'h') + "\nS1,One,1,1\n",
         shape_h + "A,1,2,1\nB,3,4,1\nC,\xFF,5,1\nD,6,7,1\n", "route_id,shape_id\nR1,A\n\n\nR1,B\nR1,B\n",
         "route_id,route_type\n"},
    };
    const auto files = [](GtfsMerge& m) {
        return std::vector<std::string>{m.stops_json(), m.shapes_json(), m.route_shapes_json(), m.route_types_json()};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string zip =
            zip_of({{"stops.txt", c.stops}, {"shapes.txt", c.shapes}, {"trips.txt", c.trips}, {"routes.txt", c.routes}});
        test::LogCapture base_logs;
        GtfsMerge base_text(64, 1u << 20, 1), base_zip(64, 1u << 20, 1);
        base_text.add_tables(c.stops, c.shapes, c.trips, c.routes);
        ASSERT_TRUE(base_zip.add_archive(zip));
        const auto want_text = files(base_text), want_zip = files(base_zip);
        const std::string want_logs = base_logs.all();
        for (std::size_t chunk : {1, 2, 3, 5, 17, 64, 200}) {
            for (unsigned threads : {1u, 4u}) {
                SCOPED_TRACE(::testing::Message() << "chunk " << chunk << ", threads " << threads);
                test::LogCapture logs;
                GtfsMerge text(64, chunk, threads), archive(64, chunk, threads);
                text.add_tables(c.stops, c.shapes, c.trips, c.routes);
                ASSERT_TRUE(archive.add_archive(zip));
                EXPECT_EQ(files(text), want_text);
                EXPECT_EQ(files(archive), want_zip);
                EXPECT_EQ(logs.all(), want_logs);
            }
        }
    }
}

// Numbers are written in json::format_number's bytes: plain ones of a few decimals (the common
// case, placed by a shorter road) and every other kind, one shape holding them all in order.
TEST(GtfsTables, NumbersAreWrittenAsTheJsonWriterWritesThem) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<std::string> texts = {"0",     "-0",      "0.00001",  "0.000009999", "0.00000999999999", "9999999.99999999",
                                      "1e7",   "-1e7",    "10000000", "9999999.999999999", "123.456789012", "0.1",
                                      "5",     "1e-5",    "2.5e-6",   "-40.000000", "179.99999999", "1e300",
                                      "0.30000000000000004", "7.000000005", "-0.00001000"};
    for (int i = 0; i < 4000; ++i) {
        const int decimals = static_cast<int>(rng() % 12);
        const double scale = std::pow(10.0, static_cast<double>(rng() % 14) - 6);
        const double v = (unit(rng) - 0.5) * scale;
        texts.push_back(fmt::format("{:.{}f}", v, decimals));
    }
    std::string shapes = "shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence\n";
    std::string want = R"({"A":[)";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& t = texts[i];
        shapes += "A," + t + "," + t + "," + std::to_string(i + 1) + "\n";
        const bool negative = t.front() == '-';
        double d = 0;
        std::from_chars(t.data() + negative, t.data() + t.size(), d);
        if (negative) d = -d;
        std::string one;
        json::append_number(one, d);
        want += (i ? ",[" : "[") + one + "," + one + "]";
    }
    want += "]}";
    GtfsMerge merge;
    merge.add_tables("stop_id,stop_name,stop_lat,stop_lon\n", shapes, "", "");
    EXPECT_EQ(merge.shapes_json(), want);
}

}  // namespace
}  // namespace vx::transit
