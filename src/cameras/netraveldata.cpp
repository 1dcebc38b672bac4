/*
 * Builds a list of road cameras from two feeds read with the same login. fetch_netraveldata_cctv
 * gets the static feed first, and parse_netraveldata_static turns it into cameras with an image
 * URL derived from the id. The dynamic feed is then reduced to a table from id to image URL, which
 * overwrites the derived ones. A failed static feed fails the call, while a failed dynamic feed
 * leaves the derived URLs in use. Both parsers share camera_id and image_origin, so ids match
 * exactly and image URLs are tied to the service's host.
 */
#include "cameras/netraveldata.hpp"

#include <boost/json.hpp>

#include <cctype>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "base/json.hpp"
#include "base/log.hpp"
#include "cameras/source_text.hpp"
#include "net/url.hpp"

namespace vx::cameras {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// Accepts 1 to 64 letters, digits, '-' or '_' after trimming. The id goes unescaped into an image
// URL path, so a slash, dot or '?' must not get through.
std::optional<std::string> camera_id(const bj::value* v) {
    if (!v || !v->is_string()) return std::nullopt;
    const std::string_view id = trim_space(v->as_string());
    if (id.empty() || id.size() > 64) return std::nullopt;
    for (char c : id) {
        // isalnum is undefined for negative values, hence the cast for bytes of 0x80 and above.
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return std::nullopt;
    }
    return std::string(id);
}

// Takes a JSON number or a string holding one, so 54.97 and " 54.97 " give the same value.
std::optional<double> coordinate(const bj::value* v) {
    if (!v) return std::nullopt;
    if (v->is_number()) return v->to_number<double>();
    if (!v->is_string()) return std::nullopt;
    const std::string_view s = trim_space(v->as_string());
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // The whole text must be consumed, so "54.97N" is refused. from_chars also reads "inf" and
    // "nan", which isfinite turns away.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

std::string text_of(const bj::object& o, const char* key) {
    auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(trim_space(v->as_string())) : std::string();
}

// Seconds between image refreshes, chosen by id prefix regardless of case: "tt2_01" gives 60,
// "MetCCTV5" gives 900, and anything unmatched gives 120.
std::uint32_t refresh_for(const std::string& id) {
    std::string up = id;
    for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (up.starts_with("TT2")) return 60;
    if (up.starts_with("METCCTV") || up.starts_with("VAISALACCTV")) return 900;
    return 120;
}

// Where image URLs live: https on the service's host; a loopback stand-in's own scheme and port.
struct ImageOrigin {
    std::string scheme = "https", host, prefix, base_path;
    int port = 443;
};
// `prefix` starts the derived URLs, while the other fields are what merge_netraveldata_dynamic
// compares against. Outside loopback the scheme stays https and the port 443 whatever the base URL
// says; on loopback both come from the base URL.
ImageOrigin image_origin(std::string_view base_url) {
    ImageOrigin o;
    auto p = net::parse_url(base_url);
    if (!p) return o;
    o.host = p->host;
    // The path the base URL itself carries (none on the service; a stand-in's prefix).
    std::string_view rest = base_url.substr(std::min(base_url.find("://") + 3, base_url.size()));
    rest = rest.substr(std::min(rest.find('/'), rest.size()));
    o.base_path = std::string(rest);
    while (o.base_path.ends_with('/')) o.base_path.pop_back();
    o.prefix = "https://" + p->host + o.base_path;
    if (p->host == "127.0.0.1" || p->host == "localhost" || p->host == "::1") {
        o.scheme = p->scheme;
        o.port = p->port;
        o.prefix = std::string(base_url);
        while (o.prefix.ends_with('/')) o.prefix.pop_back();
    }
    return o;
}

// One authenticated GET with the body cap.
asio::awaitable<Result<std::string>> netraveldata_get(const net::HttpClient& client, std::string url, std::string_view label,
                                                      const std::string& user, const std::string& pass) {
    auto req = net::HttpRequest::get(std::move(url));
    req.basic_auth = net::BasicAuth{user, pass};
    req.header("Accept", "application/json");
    req.body_limit = kNetravelBodyCap;
    // Two limits because an oversized body can show itself in two ways: by its declared length, or
    // by growing past the cap while being read. The error texts below tell them apart.
    req.declared_limit = kNetravelBodyCap;
    auto res = co_await client.send(std::move(req));
    // A response can fail after its headers arrived, and its status is then still known. Testing
    // the status before the body error lets a 401 with a broken body be reported as rejected
    // credentials.
    int status = res.ok() ? res.response().status : res.error().headers_received ? res.error().status : 0;
    if (!res.ok() && !res.error().headers_received) co_return err("fetch: " + res.error().message);
    if (status == 401) {
        co_return err("HTTP 401 \u2014 credentials rejected: netraveldata uses your netraveldata site login, and a newly "
                      "registered account only works once the verification link in its confirmation email has been followed");
    }
    if (status == 403) co_return err("HTTP 403 \u2014 refused (a firewall or proxy is as likely as a bad login)");
    if (status != 200) co_return err("netraveldata HTTP " + std::to_string(status));
    if (!res.ok()) {
        const auto& e = res.error();
        if (e.kind == net::HttpErrorKind::BodyTooLarge && e.declared_length) {
            co_return err(fmt::format("netraveldata: {} declares {} bytes, over the limit", label, *e.declared_length));
        }
        if (e.kind == net::HttpErrorKind::BodyTooLarge) {
            co_return err(fmt::format("netraveldata: {} exceeded {} bytes", label, kNetravelBodyCap));
        }
        co_return err(fmt::format("{} body: {}", label, e.message));
    }
    // Checked here so that the parsers receive valid UTF-8; a bad body is refused, not repaired.
    if (!valid_utf8(res.response().body)) co_return err(fmt::format("netraveldata: {} body is not utf-8", label));
    co_return std::move(res.response().body);
}

}  // namespace

Result<bj::array> parse_netraveldata_static(std::string_view body, std::string_view base_url) {
    auto doc = json::parse(body);
    if (!doc) return err("netraveldata: static json: " + doc.error());
    if (!doc->is_array()) return err("netraveldata: static feed is not a JSON array");
    const auto origin = image_origin(base_url);
    // Holds ids already output. An id is added only once its camera is complete, so an unusable
    // record does not block a later good one with the same id; after that, the first good one
    // wins.
    std::unordered_set<std::string> accepted;
    bj::array out;
    const auto& records = doc->as_array();
    for (const auto& r : records) {
        if (!r.is_object()) continue;
        const auto& o = r.as_object();
        auto id = camera_id(o.if_contains("systemCodeNumber"));
        if (!id || accepted.count(*id)) continue;
        auto* defs = o.if_contains("definitions");
        if (!defs || !defs->is_array()) continue;
        const bj::object* chosen = nullptr;
        double lat = 0, lon = 0;
        for (const auto& d : defs->as_array()) {
            if (!d.is_object()) continue;
            auto* point = d.as_object().if_contains("point");
            if (!point || !point->is_object()) continue;
            auto la = coordinate(point->as_object().if_contains("latitude"));
            auto lo = coordinate(point->as_object().if_contains("longitude"));
            // The bounds are inclusive, and the first definition inside them is taken. 54.97,
            // -1.61 passes; the same pair swapped, or 0, 0, does not.
            if (!la || !lo || *la < 54.4 || *la > 55.9 || *lo < -2.9 || *lo > -1.1) continue;
            chosen = &d.as_object();
            lat = *la;
            lon = *lo;
            break;
        }
        if (!chosen) continue;
        std::string name = text_of(*chosen, "shortDescription");
        const std::string description = text_of(*chosen, "longDescription");
        // Falls back from short description to long description to id, so the name is never empty.
        if (name.empty()) name = description.empty() ? *id : description;
        bj::object cam;
        cam["id"] = *id;
        cam["lat"] = lat;
        cam["lon"] = lon;
        cam["name"] = name;
        cam["description"] = description;
        cam["imageUrl"] = origin.prefix + "/api/v2/cctv/images/" + *id + ".jpg";
        cam["refreshSec"] = refresh_for(*id);
        accepted.insert(*id);
        out.push_back(std::move(cam));
    }
    // The difference also counts repeated ids and array entries that are not objects.
    if (out.size() < records.size()) {
        log::info("roadcams", "netraveldata: {} of {} static records dropped (no usable id, no lat/lon, or outside the North East)",
                  records.size() - out.size(), records.size());
    }
    // An empty list is an error, so a caller never receives success with no cameras.
    if (out.empty()) return err("netraveldata: no cameras in the static response");
    return out;
}

std::map<std::string, std::string> merge_netraveldata_dynamic(std::string_view body, std::string_view base_url) {
    std::map<std::string, std::string> table;
    auto doc = json::parse(body);
    // Returns the empty table instead of an error: the caller then simply keeps its derived URLs.
    if (!doc || !doc->is_array()) return table;
    const auto origin = image_origin(base_url);
    for (const auto& r : doc->as_array()) {
        if (!r.is_object()) continue;
        auto id = camera_id(r.as_object().if_contains("systemCodeNumber"));
        auto* dyn = r.as_object().if_contains("dynamics");
        if (!id || !dyn || !dyn->is_array()) continue;
        for (const auto& d : dyn->as_array()) {
            auto* img = d.is_object() ? d.as_object().if_contains("image") : nullptr;
            if (!img || !img->is_string()) continue;
            const std::string_view text = trim_space(img->as_string());
            auto u = net::parse_url(text);
            // The feed's URL is accepted only on the service's own scheme, host and port, and
            // without a user name or password in it.
            if (text.empty() || !u || u->scheme != origin.scheme || u->has_user_info || u->port != origin.port ||
                !net::same_host(u->host, origin.host)) {
                continue;
            }
            // The path and its last segment, from the text itself (the query and fragment cut).
            std::string_view rest = text.substr(text.find("://") + 3);
            rest = rest.substr(std::min(rest.find('/'), rest.size()));
            rest = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
            if (!rest.starts_with(origin.base_path)) continue;
            rest.remove_prefix(origin.base_path.size());
            if (!rest.starts_with("/api/v1/cctv/images/") && !rest.starts_with("/api/v2/cctv/images/")) continue;
            if (rest.substr(rest.rfind('/') + 1) != *id + ".jpg") continue;
            // Stores the trimmed text with its query intact. The first acceptable image of a
            // record is used; a later record with the same id overwrites it.
            table[*id] = std::string(text);
            break;
        }
    }
    return table;
}

asio::awaitable<Result<bj::array>> fetch_netraveldata_cctv(const NetravelAccess& access, std::string user_in,
                                                           std::string pass_in) {
    // Trimmed copies held in this frame, because netraveldata_get takes them by reference across
    // its suspension. Blank input becomes empty and is refused before any request.
    const std::string user(trim_space(user_in)), pass(trim_space(pass_in));
    if (user.empty() || pass.empty()) co_return err("netraveldata: username and password are both required");
    auto b = net::HttpClient::builder().user_agent("Vantorix/1.0").timeout(25s).no_redirects();
    if (access.transport) b.transport(access.transport);
    auto client = b.build();
    if (!client) co_return err("client: " + client.error());
    auto body = co_await netraveldata_get(*client, access.base_url + "/api/v2/cctv/static", "static", user, pass);
    if (!body) co_return err(body.error());
    auto cams = parse_netraveldata_static(*body, access.base_url);
    if (!cams) co_return err(cams.error());
    auto dyn = co_await netraveldata_get(*client, access.base_url + "/api/v2/cctv/dynamic", "dynamic", user, pass);
    if (!dyn) {
        log::info("roadcams", "netraveldata: dynamic feed unavailable ({}), using derived image urls", dyn.error());
    } else {
        const auto table = merge_netraveldata_dynamic(*dyn, access.base_url);
        std::size_t matches = 0;
        for (auto& c : *cams) {
            // `at` throws if the key is absent; parse_netraveldata_static writes a string "id"
            // into each camera it outputs.
            auto it = table.find(std::string(c.as_object().at("id").as_string()));
            if (it == table.end()) continue;
            c.as_object()["imageUrl"] = it->second;
            ++matches;
        }
        log::info("roadcams", "netraveldata: {} of {} image urls came from the dynamic feed", matches, cams->size());
    }
    log::info("roadcams", "netraveldata: parsed {} cameras", cams->size());
    co_return std::move(*cams);
}

}  // namespace vx::cameras
