// The camera catalogue's offline copy at 60,000 cameras: sealing the document to the file and
// opening the file back to a document, beside a bare boost::json serialise and parse of the same
// text (the goal: open within 1.3x of the bare parse). The UTIC workbook of 11,200 cameras read to
// rows beside a bare inflate of its two members and an xmlTextReader pass over them (goal 1.3x);
// a DATEX II site table of 9,000 sites parsed beside a bare reader pass (goal 1.2x). Reported,
// never asserted.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <fmt/format.h>

#include "base/json.hpp"
#include "cameras/catalog_cache.hpp"
#include "cameras/vegvesen.hpp"
#include "cameras/workbook.hpp"
#include "support/xlsx_writer.hpp"

#include <libxml/xmlreader.h>
#include <zip.h>

namespace {
namespace bj = boost::json;
using namespace vx::cameras;

// Builds {"cameras":[...]} from the index alone, with nothing random, so each case given the same
// n works on the same document. Positions cycle: camera 3700 gets latitude -60 + 100 * 0.1 = -50
// and longitude -180 + 100 * 0.1 = -170.
bj::value catalogue(int n) {
    bj::array list;
    for (int i = 0; i < n; ++i) {
        list.push_back(bj::object{{"id", fmt::format("cam-{:05d}", i)}, {"name", fmt::format("Camera number {}", i)},
                                  {"lat", -60 + (i % 1200) * 0.1}, {"lon", -180 + (i % 3600) * 0.1},
                                  {"city", "Helsinki"}, {"country", "Finland"}, {"videoId", fmt::format("vid{:08d}", i)},
                                  {"tags", bj::array{"harbor", "port"}}});
    }
    return bj::object{{"cameras", std::move(list)}};
}

// Shared by sealing and opening: BM_CatalogueOpen has to pass load_catalog_cache the same string
// its file was sealed with.
const std::string kInstall(32, 'i');

void BM_CatalogueSeal(benchmark::State& state) {
    const auto doc = catalogue(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto f = seal_catalog(doc, {kInstall, 1'700'000'000});
        benchmark::DoNotOptimize(f);
    }
}

void BM_CatalogueOpen(benchmark::State& state) {
    // Sealed once before the loop, so building the catalogue and sealing it stay out of the
    // measured time.
    const auto file = *seal_catalog(catalogue(static_cast<int>(state.range(0))), {kInstall, 1'700'000'000});
    for (auto _ : state) {
        auto r = load_catalog_cache(file, kInstall);
        benchmark::DoNotOptimize(r);
    }
    // Counts the bytes of the sealed file, whereas BM_CatalogueBareParse counts those of the JSON
    // text. Compare the two by time per iteration, not by bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}

void BM_CatalogueBareSerialise(benchmark::State& state) {
    const auto doc = catalogue(static_cast<int>(state.range(0)));
    // The string is a temporary freed in every iteration, so its allocation is part of the
    // measured time.
    for (auto _ : state) benchmark::DoNotOptimize(bj::serialize(doc));
}

void BM_CatalogueBareParse(benchmark::State& state) {
    const std::string text = bj::serialize(catalogue(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(bj::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// One heading row and 11,200 camera rows, every cell passed as text. Identifiers and names differ
// from row to row while the third column repeats one string, so the sheet mixes unique and shared
// texts. Row i = 1234 gets L011234, x = 126.6 + 34 * 0.028 = 127.552 and y = 34.9 + 12 * 0.025 =
// 35.2.
std::string utic_workbook() {
    std::vector<std::vector<std::string>> rows{{"CCTVID", "CCTVNAME", "CENTERNAME", "XCOORD", "YCOORD"}};
    for (int i = 0; i < 11200; ++i) {
        rows.push_back({fmt::format("L{:06d}", 10000 + i), fmt::format("\uAD50\uCC28\uB85C {}", i), "\uC11C\uC6B8\uACBD\uCC30\uCCAD",
                        fmt::format("{:.7f}", 126.6 + (i % 100) * 0.028), fmt::format("{:.7f}", 34.9 + (i / 100) * 0.025)});
    }
    return vx::test::make_sheet_workbook(rows);
}

// Every event of a reader over the text, touching each text and name once.
std::size_t bare_reader_pass(const std::string& text) {
    // The reader takes its length as an int, so the text must stay below 2 GiB, and it must
    // outlive the reader. XML_PARSE_NONET keeps the parser from fetching anything over the
    // network.
    xmlTextReaderPtr r = xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", XML_PARSE_NONET);
    std::size_t n = 0;
    // The call gives 1 for a node, 0 at the end and -1 on a parse error, so either of the last two
    // ends the pass.
    while (xmlTextReaderRead(r) == 1) {
        // The Const calls lend strings owned by the reader, so nothing is copied or freed here.
        // The value is null for nodes without text, such as elements. Adding the first byte makes
        // the pass really read the string and gives a result to keep.
        if (const xmlChar* v = xmlTextReaderConstValue(r)) n += v[0];
        if (const xmlChar* nm = xmlTextReaderConstName(r)) n += nm[0];
    }
    xmlFreeTextReader(r);
    return n;
}

std::string inflate_member(zip_t* z, const char* name) {
    zip_file_t* f = zip_fopen(z, name, 0);
    std::string out;
    char buf[65536];
    // n is signed because zip_fread gives -1 on failure; that ends the loop just as the 0 at the
    // end of the member does.
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
    return out;
}

void BM_WorkbookRows(benchmark::State& state) {
    const std::string book = utic_workbook();
    for (auto _ : state) {
        auto rows = read_first_sheet_rows(book);
        benchmark::DoNotOptimize(rows);
    }
    // Reads the sheet once more after the loop has ended, so this count adds nothing to the
    // measured time.
    state.counters["rows"] = static_cast<double>(read_first_sheet_rows(book)->size());
}

void BM_WorkbookBareInflateAndReader(benchmark::State& state) {
    const std::string book = utic_workbook();
    for (auto _ : state) {
        zip_error_t e;
        zip_error_init(&e);
        // The 0 leaves the buffer with book: the source only points into it, so book has to
        // outlive the archive.
        zip_source_t* src = zip_source_buffer_create(book.data(), book.size(), 0, &e);
        zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &e);
        // Each member is inflated to a whole string before the reader sees it, one after the
        // other, so the baseline pays for both buffers as well as for both passes.
        std::size_t n = bare_reader_pass(inflate_member(z, "xl/sharedStrings.xml"));
        n += bare_reader_pass(inflate_member(z, "xl/worksheets/sheet1.xml"));
        // Closes the archive without writing anything back and releases the source, which the
        // archive took over when it opened.
        zip_discard(z);
        benchmark::DoNotOptimize(n);
    }
}

// Sites advance along 30 longitudes and move up one latitude step after every 300, so ten sites
// share each position in a full block. Site 301 gets latitude 58.2 + 0.38 = 58.58, longitude 5.5 +
// 0.75 = 6.25 and road E7.
std::string datex_table(int sites) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ns2:d2LogicalModel xmlns:ns2=\"http://datex2.eu/schema/2/2_0\">"
                    "<ns2:payloadPublication><ns2:genericPublicationExtension><ns2:cctvSiteTablePublication><ns2:cctvCameraList>";
    for (int i = 0; i < sites; ++i) {
        // The escaped ampersand and the CDATA section make both readers handle more than plain
        // text. The numbered placeholders let one argument fill several places.
        x += fmt::format(
            "<ns2:cctvCameraMetadataRecord id=\"{0}\"><ns2:cctvCameraIdentification>{1}</ns2:cctvCameraIdentification>"
            "<ns2:cctvCameraSiteLocalDescription><ns2:values><ns2:value lang=\"no\">E{2} Fjell &amp; fjord {0}</ns2:value></ns2:values>"
            "</ns2:cctvCameraSiteLocalDescription><ns2:cctvCameraRecord><ns2:cctvCameraLocation><ns2:pointByCoordinates>"
            "<ns2:pointCoordinates><ns2:latitude>{3:.5f}</ns2:latitude><ns2:longitude>{4:.5f}</ns2:longitude></ns2:pointCoordinates>"
            "</ns2:pointByCoordinates></ns2:cctvCameraLocation></ns2:cctvCameraRecord><ns2:roadInformation><ns2:roadNumber>E{2}"
            "</ns2:roadNumber></ns2:roadInformation><ns2:areaName><ns2:values><ns2:value><![CDATA[Vestland]]></ns2:value></ns2:values>"
            "</ns2:areaName><ns2:stillImageUrl><ns2:urlLinkAddress>https://webkamera.example/{1}.jpg</ns2:urlLinkAddress>"
            "</ns2:stillImageUrl><ns2:cctvStillImageUpdateFrequency>300</ns2:cctvStillImageUpdateFrequency>"
            "</ns2:cctvCameraMetadataRecord>",
            i, 3000000 + i, 6 + i % 30, 58.2 + (i / 300) * 0.38, 5.5 + (i % 30) * 0.75);
    }
    return x + "</ns2:cctvCameraList></ns2:cctvSiteTablePublication></ns2:genericPublicationExtension></ns2:payloadPublication></ns2:d2LogicalModel>";
}

void BM_DatexSiteTable(benchmark::State& state) {
    const std::string text = datex_table(static_cast<int>(state.range(0)));
    // The first origin matches the still image links that datex_table writes; no link in the table
    // uses the second.
    const auto images = UrlOrigin::of("https://webkamera.example"), video = UrlOrigin::of("https://kamera.example");
    for (auto _ : state) {
        auto r = parse_vegvesen_site_table(text, images, video);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_DatexBareReader(benchmark::State& state) {
    const std::string text = datex_table(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(bare_reader_pass(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_WorkbookRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkbookBareInflateAndReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatexSiteTable)->Arg(9000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatexBareReader)->Arg(9000)->Unit(benchmark::kMillisecond);
// The four catalogue cases share one size, so their times can be divided by each other directly.
BENCHMARK(BM_CatalogueSeal)->Arg(60000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogueOpen)->Arg(60000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogueBareSerialise)->Arg(60000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogueBareParse)->Arg(60000)->Unit(benchmark::kMillisecond);
