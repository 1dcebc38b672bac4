// The vessel photo services in the reply shapes the lookup reads: Wikimedia Commons (search,
// categories, file paths serving a generated PNG), the English Wikipedia (page image and Wikidata
// item), Wikidata (P458 claims), the Wikidata SPARQL service and Openverse.
//
// Every IMO has a Commons file "IMO <n> at sea.png"; every name search finds "<query>.png" in
// "Category:Ships by name"; Wikipedia knows any title as item Q<IMO-like number>. Faults on request:
//   /wikidata-sparql/sparql with "9999999" in the query answers an http:// image (upgraded by the
//   client), "8888888" a javascript: address; /openverse results for "BAD" carry plain-http URLs;
//   /wikipedia titles containing "Hostile" carry the item id "Q1&property=P18".
#include <zlib.h>

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "service.hpp"

namespace fakeworld {

namespace {

namespace bj = boost::json;

// Appends v high byte first, the byte order PNG uses for lengths, sizes and checksums. The width
// 320 is 0x140, so it goes out as 00 00 01 40.
void put32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// Appends one PNG chunk: data length, four-letter type, data, CRC. The length counts the data
// alone while the CRC covers type and data together, which is why body is joined first. type must
// point to at least four characters. Empty data is fine: IEND becomes a 12-byte chunk with length
// 0.
void chunk(std::string& out, const char* type, const std::string& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A 320x200 picture of a ship at sea, its hull coloured after the file name.
std::string ship_png(const std::string& name) {
    // The pixels are built as raw RGB rows, packed by zlib and wrapped in three chunks. Nothing
    // but name feeds into them, so a repeated request gets the same picture.
    const int w = 320, h = 200;
    // An FNV-1a hash, whose unsigned product is meant to wrap at 32 bits. The remainders below
    // keep the hull colour within a byte: red 60 to 219, green and blue 40 to 159.
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
    const unsigned char hull[3] = {static_cast<unsigned char>(60 + hash % 160), static_cast<unsigned char>(40 + (hash >> 8) % 120),
                                   static_cast<unsigned char>(40 + (hash >> 16) % 120)};
    std::string raw;
    for (int y = 0; y < h; ++y) {
        // PNG wants a filter byte ahead of a row's pixels; 0 means unfiltered. A row is thus 1 +
        // 320 * 3 = 961 bytes and raw ends at 192200. Without it a decoder would take pixel data
        // for filter types.
        raw.push_back(0);
        for (int x = 0; x < w; ++x) {
            unsigned char px[3];
            if (y < 120) {  // sky
                px[0] = static_cast<unsigned char>(150 + y / 2), px[1] = static_cast<unsigned char>(190 + y / 4), px[2] = 235;
            } else {  // sea
                px[0] = 20, px[1] = static_cast<unsigned char>(70 + (x + y) % 7), px[2] = static_cast<unsigned char>(120 + y / 8);
            }
            // The hull crosses the horizon at y = 120 and narrows downwards: x runs from 61 to 259
            // at y = 105 and from 90 to 245 at y = 134. The three shapes have separate y ranges,
            // so the order of the tests below does not matter.
            const bool in_hull = y >= 105 && y < 135 && x > 60 + (y - 105) && x < 260 - (y - 105) / 2;
            const bool in_house = y >= 80 && y < 105 && x > 170 && x < 230;
            const bool in_funnel = y >= 62 && y < 80 && x > 195 && x < 212;
            if (in_hull) px[0] = hull[0], px[1] = hull[1], px[2] = hull[2];
            else if (in_house) px[0] = px[1] = px[2] = 240;
            else if (in_funnel) px[0] = 200, px[1] = 40, px[2] = 30;
            raw.append(reinterpret_cast<const char*>(px), 3);
        }
    }
    // size goes in as the buffer's capacity and comes back from compress as the packed length.
    // compressBound is the worst case, so the output fits; resize then cuts the unused tail, which
    // would otherwise end up in the IDAT chunk.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    packed.resize(size);
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put32(ihdr, w);
    put32(ihdr, h);
    // The explicit length is needed because the literal holds zero bytes, at which a plain
    // conversion would stop. The five bytes mean 8 bits per channel, RGB, the standard compression
    // and filter methods and no interlacing; they bring the header to the 13 bytes IHDR must have.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", "");
    return png;
}

Response json(const bj::value& v) { return Response::json(vx::json::to_text(v)); }

// Looks at the first occurrence of marker only and stops at the first non-digit: "IMO 9074729
// ship" with marker "IMO " gives "9074729". The result is empty both when the marker is missing
// and when no digit follows it.
std::string digits_after(const std::string& text, const std::string& marker) {
    const auto at = text.find(marker);
    if (at == std::string::npos) return {};
    std::string out;
    for (std::size_t i = at + marker.size(); i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        out.push_back(text[i]);
    return out;
}

// Works on its own copy, so the caller's title keeps its spaces: "Airbus A320" gives
// "Airbus_A320".
std::string file_name(std::string title) {
    for (char& c : title)
        if (c == ' ') c = '_';
    return title;
}

// The aircraft photo look-up's two queries: a model's page image (an svg drawing for titles
// naming Airbus, so that the gallery answers), and its gallery (a logo, a PNG and a JPEG).
std::optional<Response> aircraft_article(const Request& r, const std::string& title, const std::string& upload) {
    // piprop is compared as one string, so the same three names in another order do not count as
    // the aircraft query. Such a request, unless it asks for the gallery, ends in nullopt and gets
    // the ship answer of the Wikipedia route.
    if (r.param("prop") == "pageimages" && r.param("piprop") == "thumbnail|name|original") {
        const bool drawing = title.find("Airbus") != std::string::npos;
        const std::string name = file_name(title) + (drawing ? "_drawing.svg" : "_in_flight.jpg");
        return json(bj::object{{"query", bj::object{{"pages", bj::object{{"7001", bj::object{
            {"title", title}, {"pageimage", name},
            {"thumbnail", bj::object{{"source", upload + name}, {"width", 600}, {"height", 400}}},
            {"original", bj::object{{"source", upload + name}, {"width", 1800}, {"height", 1200}}}}}}}}}});
    }
    if (r.param("generator") == "images") {
        auto page = [&](const std::string& file, const char* mime, int w, int h) {
            return bj::object{{"title", "File:" + file},
                              {"imageinfo", bj::array{bj::object{{"mime", mime}, {"width", w}, {"height", h},
                                                                 {"url", upload + file}, {"thumburl", upload + file}}}}};
        };
        const std::string f = file_name(title);
        return json(bj::object{{"query", bj::object{{"pages", bj::object{
            {"-1", page(f + "_logo.png", "image/png", 800, 400)},
            {"-2", page("A_" + f + "_at_the_gate.png", "image/png", 1600, 1000)},
            {"-3", page(f + "_landing.jpg", "image/jpeg", 1600, 1000)}}}}}});
    }
    return std::nullopt;
}

}  // namespace

// The server's port must be final before this call, since it is built into the absolute image URLs
// once, here. endpoints gets bare path prefixes instead of full URLs.
void mount_vessel_photos(Server& server, World&, Endpoints& endpoints) {
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    endpoints["wikimedia_commons"] = "/commons";
    endpoints["wikipedia_en"] = "/wikipedia";
    endpoints["wikidata"] = "/wikidata";
    endpoints["wikidata_sparql"] = "/wikidata-sparql";
    endpoints["openverse"] = "/openverse";
    const std::string file_path = base + "/commons/wiki/Special:FilePath/";

    server.route("/commons", [](const Request& r) {
        // Paths arrive without the route prefix: file_path contains /commons/wiki/, yet the test
        // is for /wiki/. The whole path is hashed for the hull colour, but its leading part is
        // constant, so the file name decides.
        if (r.path.rfind("/wiki/Special:FilePath/", 0) == 0) {
            Response res{200, "image/png", ship_png(r.path), {}};
            res.headers.emplace_back("Cache-Control", "max-age=3600");
            return res;
        }
        if (r.path != "/w/api.php") return Response::text(404, "not found\n");
        if (r.param("list") == "search") {
            const std::string q = r.param("srsearch");
            bj::array hits;
            // A query with "IMO " but no digits after it falls through to the name branch. Five
            // characters or fewer leave hits empty, which is the way to get a search without
            // results.
            if (const std::string imo = digits_after(q, "IMO "); !imo.empty()) {
                hits.push_back(bj::object{{"ns", 6}, {"title", "File:IMO " + imo + " at sea.png"}});
            } else if (q.size() > 5) {
                // "Oslo ship" has 9 characters and leaves "Oslo". The drawing is listed before the
                // PNG, so a client that takes the first hit unchecked ends up with the svg.
                const std::string name = q.substr(0, q.size() - 5);  // the query ends in " ship"
                hits.push_back(bj::object{{"ns", 6}, {"title", "File:" + name + " diagram.svg"}});
                hits.push_back(bj::object{{"ns", 6}, {"title", "File:" + name + ".png"}});
            }
            return json(bj::object{{"batchcomplete", ""}, {"query", bj::object{{"search", std::move(hits)}}}});
        }
        if (r.param("prop") == "categories") {
            return json(bj::object{
                {"query", bj::object{{"pages", bj::object{{"101", bj::object{{"title", r.param("titles")},
                                                                              {"categories", bj::array{bj::object{{"title", "Category:Ships by name"}},
                                                                                                       bj::object{{"title", "Category:Ships of Norway"}}}}}}}}}}});
        }
        return json(bj::object{{"error", bj::object{{"code", "badvalue"}}}});
    });

    const std::string upload = base + "/upload/";
    // Both strings are captured by value because the handler runs after this function's locals are
    // gone.
    server.route("/wikipedia", [file_path, upload](const Request& r) {
        const std::string title = r.param("titles");
        // The aircraft forms are tried first, so a ship request reaches the answer below only
        // while its piprop differs from the exact string tested there and it does not use
        // generator=images.
        if (auto aircraft = aircraft_article(r, title, upload)) return *aircraft;
        // The hostile id contains "&" and "=", so pasted unescaped into a URL it would read as an
        // additional property parameter.
        const std::string item = title.find("Hostile") != std::string::npos ? "Q1&property=P18" : "Q4242";
        return json(bj::object{
            {"query", bj::object{{"pages", bj::object{{"4242", bj::object{
                                                                    {"title", title},
                                                                    {"pageprops", bj::object{{"wikibase_item", item}}},
                                                                    {"thumbnail", bj::object{{"source", file_path + "Wiki%20thumb.png"}}},
                                                                    {"original", bj::object{{"source", file_path + "Wiki%20original.png"}}},
                                                                }}}}}}});
    });

    server.route("/wikidata", [](const Request& r) {
        if (r.param("action") != "wbgetclaims") return Response::json(R"({"error":{"code":"unknown_action"}})", 400);
        return json(bj::object{{"claims", bj::object{{"P458", bj::array{bj::object{
                                                                 {"mainsnak", bj::object{{"datavalue", bj::object{{"value", "9074729"}}}}}}}}}}});
    });

    server.route("/wikidata-sparql", [](const Request& r) {
        const std::string q = r.param("query");
        bj::array bindings;
        if (q.find("9999999") != std::string::npos)
            bindings.push_back(bj::object{{"img", bj::object{{"type", "uri"}, {"value", "http://commons.wikimedia.org/wiki/Special:FilePath/Upgraded.jpg"}}}});
        else if (q.find("8888888") != std::string::npos)
            bindings.push_back(bj::object{{"img", bj::object{{"type", "uri"}, {"value", "javascript:alert(1)"}}}});
        return json(bj::object{{"head", bj::object{{"vars", bj::array{"img"}}}}, {"results", bj::object{{"bindings", std::move(bindings)}}}});
    });

    server.route("/openverse", [file_path](const Request& r) {
        const std::string q = r.param("q");
        const bool bad = q.find("BAD") != std::string::npos;
        const std::string name = q.size() > 5 ? q.substr(0, q.size() - 5) : q;
        // The query's length is part of the file name: "Oslo ship" gives "Openverse%209.png".
        // Queries of equal length therefore share one URL and one picture.
        const std::string url = bad ? "http://example.org/plain.jpg" : file_path + "Openverse%20" + std::to_string(q.size()) + ".png";
        return json(bj::object{{"result_count", 1},
                               {"results", bj::array{bj::object{{"title", name + " in the harbour"},
                                                                {"url", url},
                                                                {"creator", "Stand-in Photographer"},
                                                                {"license", "by-sa"},
                                                                {"license_version", "4.0"},
                                                                {"tags", bj::array{bj::object{{"name", "ship"}}}}}}}});
    });
}

}  // namespace fakeworld
