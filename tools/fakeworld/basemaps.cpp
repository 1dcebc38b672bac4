// The basemap hosts: one vector style for every basemap the page asks for (Dark, Light, Voyager,
// OpenStreetMap, Esri Topo), drawing the country and coast outlines embedded in the program, and
// the glyph ranges its labels need. Raster tile hosts are not stood in for; those basemaps show
// their background only.
#include <boost/json.hpp>

#include "base/json.hpp"
#include "service.hpp"
#include "shell/asset_table.hpp"

namespace fakeworld {
namespace {

// The page reads these from another origin.
Response with_cors(Response r) {
    r.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return r;
}

std::string style_text(const std::string& base) {
    namespace json = boost::json;
    auto is_kind = [](const char* k) { return json::array{"==", json::array{"get", "kind"}, k}; };
    // One tile for the whole world, kept whole, as the page's own offline map has it.
    json::object world{{"type", "geojson"}, {"data", base + "/basemaps/world.json"}, {"attribution", "Natural Earth"},
                       {"maxzoom", 0}, {"tolerance", 0}};
    json::array layers{
        json::object{{"id", "background"}, {"type", "background"}, {"paint", json::object{{"background-color", "#0e1426"}}}},
        json::object{{"id", "land"}, {"type", "fill"}, {"source", "world"}, {"filter", is_kind("land")},
                     {"paint", json::object{{"fill-color", "#1b2340"}}}},
        json::object{{"id", "borders"}, {"type", "line"}, {"source", "world"}, {"filter", is_kind("border")},
                     {"paint", json::object{{"line-color", "#425077"}, {"line-width", 0.6}}}},
        json::object{{"id", "coast"}, {"type", "line"}, {"source", "world"}, {"filter", is_kind("coast")},
                     {"paint", json::object{{"line-color", "#5d71a0"}, {"line-width", 1.0}}}},
        json::object{{"id", "country-labels"}, {"type", "symbol"}, {"source", "world"}, {"minzoom", 2}, {"filter", is_kind("land")},
                     {"layout", json::object{{"text-field", json::array{"get", "name"}},
                                             {"text-font", json::array{"Noto Sans Regular"}},
                                             {"text-size", 10}}},
                     {"paint", json::object{{"text-color", "#8a94b0"}, {"text-halo-color", "#0e1426"}, {"text-halo-width", 1}}}},
    };
    json::object style{
        {"version", 8},
        {"name", "fakeworld"},
        {"glyphs", base + "/glyphs/fonts/{fontstack}/{range}.pbf"},
        {"sources", json::object{{"world", std::move(world)}}},
        {"layers", std::move(layers)},
    };
    return vx::json::to_text(style);
}

// "/fonts/<any stack>/<start>-<end>.pbf" -> the embedded range, or an empty range (a valid,
// glyph-less answer) for one that is not embedded.
Response glyphs(const Request& r) {
    const auto slash = r.path.rfind('/');
    const std::string file = slash == std::string::npos ? r.path : r.path.substr(slash + 1);
    Response out{200, "application/x-protobuf", {}, {}};
    if (file.ends_with(".pbf")) {
        if (auto bytes = vx::shell::asset_bytes("/map/offline/glyphs/" + file)) out.body = std::move(*bytes);
    }
    return with_cors(std::move(out));
}

}  // namespace

void mount_basemaps(Server& server, Endpoints& endpoints) {
    const std::string style = style_text("http://127.0.0.1:" + std::to_string(server.port()));
    auto serve_style = [style](const Request&) { return with_cors(Response::json(style)); };
    server.route("/basemaps", [serve_style](const Request& r) {
        if (r.path == "/world.json") {
            auto bytes = vx::shell::asset_bytes("/map/offline/world.json");
            return with_cors(bytes ? Response::json(std::move(*bytes)) : Response::text(404, "not embedded"));
        }
        if (r.path.ends_with("/style.json")) return serve_style(r);
        return with_cors(Response::text(404, "no such style"));
    });
    server.route("/openfreemap", serve_style);
    server.route("/esri-styles", serve_style);
    server.route("/glyphs", glyphs);
    endpoints["carto_basemaps"] = "/basemaps";
    endpoints["carto_glyphs"] = "/glyphs";
    endpoints["openfreemap"] = "/openfreemap";
    endpoints["esri_styles"] = "/esri-styles";
}

}  // namespace fakeworld
