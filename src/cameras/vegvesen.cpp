/*
 * Fetches the site table and turns it into JSON cameras. The download is retried after quick
 * transport failures only; once headers have arrived the answer is final. The XML is then read in
 * one forward pass: a stack of element tags tells route which field a text belongs to, one reused
 * Site gathers the fields of the current record, and at the record's end judge keeps or drops it.
 * A camera needs an id, usable coordinates and a still image on the configured host; other gaps
 * are filled with defaults.
 */
#include "cameras/vegvesen.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/log.hpp"
#include "cameras/source_text.hpp"
#include "cameras/xml_pull.hpp"
#include "net/url.hpp"

namespace vx::cameras {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr int kAttempts = 3;

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

bool loopback(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

// kFields comes last so that it equals the number of fields and sizes Site's array; a new field
// goes before it. The values also serve as bit positions in seen_.
enum Field { Ident, Name, Orientation, Area, Road, Lat, Lon, Still, Video, Freq, kFields };

// One record's fields as first written; the strings keep their room from record to record.
class Site {
public:
    // Resets only the bits: old text stays in f_ and is hidden because get asks has first.
    void clear() { seen_ = 0; }
    bool has(Field k) const { return (seen_ >> k & 1u) != 0; }
    void set(Field k, std::string_view text) {
        f_[k].assign(text);
        seen_ |= 1u << k;
    }
    const std::string* get(Field k) const { return has(k) ? &f_[k] : nullptr; }

private:
    std::string f_[kFields];
    unsigned seen_ = 0;
};

// The element names the table is read by; every other name is Other.
enum class Tag : std::uint8_t {
    Other, Record, Ident, SiteDescription, Values, Value, Orientation, AreaName, RoadInformation, RoadNumber,
    PointCoordinates, Latitude, Longitude, StillImageUrl, VideoUrl, UrlLinkAddress, Frequency,
};

// Looked up by length first: most names are known to be Other without a comparison.
Tag tag_of(std::string_view n) {
    auto is = [&](std::string_view name, Tag tag) { return n == name ? tag : Tag::Other; };
    // A name must stand under the case of its exact length, as latitude does under 8, or it is
    // never matched.
    switch (n.size()) {
    case 5: return is("value", Tag::Value);
    case 6: return is("values", Tag::Values);
    case 8:
        if (n == "areaName") return Tag::AreaName;
        if (n == "latitude") return Tag::Latitude;
        return is("videoUrl", Tag::VideoUrl);
    case 9: return is("longitude", Tag::Longitude);
    case 10: return is("roadNumber", Tag::RoadNumber);
    case 13: return is("stillImageUrl", Tag::StillImageUrl);
    case 14: return is("urlLinkAddress", Tag::UrlLinkAddress);
    case 15: return is("roadInformation", Tag::RoadInformation);
    case 16: return is("pointCoordinates", Tag::PointCoordinates);
    case 24:
        if (n == "cctvCameraMetadataRecord") return Tag::Record;
        return is("cctvCameraIdentification", Tag::Ident);
    case 29: return is("cctvStillImageUpdateFrequency", Tag::Frequency);
    case 30: return is("cctvCameraSiteLocalDescription", Tag::SiteDescription);
    case 32: return is("cctvCameraOrientationDescription", Tag::Orientation);
    default: return Tag::Other;
    }
}

// Which field a text belongs to, from the open elements' tags (innermost last).
std::optional<Field> route(const std::vector<Tag>& open) {
    const std::size_t n = open.size();
    if (n == 0) return std::nullopt;
    const Tag parent = n >= 2 ? open[n - 2] : Tag::Other;
    const Tag grand = n >= 3 ? open[n - 3] : Tag::Other;
    switch (open[n - 1]) {
    case Tag::Ident: return Ident;
    case Tag::Orientation: return Orientation;
    case Tag::Frequency: return Freq;
    case Tag::Value:
        if (parent != Tag::Values) return std::nullopt;
        if (grand == Tag::SiteDescription) return Name;
        if (grand == Tag::AreaName) return Area;
        return std::nullopt;
    case Tag::RoadNumber: return parent == Tag::RoadInformation ? std::optional(Road) : std::nullopt;
    case Tag::Latitude: return parent == Tag::PointCoordinates ? std::optional(Lat) : std::nullopt;
    case Tag::Longitude: return parent == Tag::PointCoordinates ? std::optional(Lon) : std::nullopt;
    case Tag::UrlLinkAddress:
        if (parent == Tag::StillImageUrl) return Still;
        if (parent == Tag::VideoUrl) return Video;
        return std::nullopt;
    default: return std::nullopt;
    }
}

// Missing or unreadable text gives 60 seconds; a number is held between 30 and 900. So "+45" gives
// 45, "10" gives 30, "3600" gives 900, and "12.5" gives 60 because of the dot.
std::uint32_t refresh_seconds(const std::string* text) {
    if (!text) return 60;
    std::string_view s = *text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 60;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 60;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so v never exceeds 32 bits before the next step and the 64-bit
        // product cannot wrap.
        if (v > 0xffffffffull) return 60;
    }
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, 30, 900));
}

// The kept camera, or nothing when the site is not usable.
std::optional<bj::object> judge(const Site& s, const UrlOrigin& images, const UrlOrigin& video, bj::storage_ptr sp) {
    const std::string* id = s.get(Ident);
    if (!id || id->empty()) return std::nullopt;
    if (!s.has(Lat) || !s.has(Lon)) return std::nullopt;
    const auto lat = parse_decimal(*s.get(Lat)), lon = parse_decimal(*s.get(Lon));
    if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon)) return std::nullopt;
    // A point at exactly 0, 0 is dropped as well; a zero in just one of the two is accepted.
    if (std::fabs(*lat) > 90 || std::fabs(*lon) > 180 || (*lat == 0 && *lon == 0)) return std::nullopt;
    const std::string* still = s.get(Still);
    if (!still || !is_https_url_on_host(*still, images)) return std::nullopt;
    const std::string* name = s.get(Name);
    const std::string* road = s.get(Road);
    const std::string* area = s.get(Area);
    const std::string* orientation = s.get(Orientation);
    const std::string* hls = s.get(Video);
    // Building in the array's own storage lets push_back move the object; with another storage it
    // would be copied.
    bj::object cam(11, std::move(sp));
    cam.emplace("id", *id);
    cam.emplace("lat", *lat);
    cam.emplace("lon", *lon);
    cam.emplace("name", name ? *name : *id);
    cam.emplace("road", road ? std::string_view(*road) : std::string_view());
    cam.emplace("area", area ? std::string_view(*area) : std::string_view());
    if (orientation && !orientation->empty()) cam.emplace("orientation", *orientation);
    else cam.emplace("orientation", nullptr);
    cam.emplace("imageUrl", *still);
    // A video on another host costs only the link: the camera stays, with hlsUrl null. The key is
    // written either way, so readers see one fixed set of keys.
    if (hls && is_https_url_on_host(*hls, video)) cam.emplace("hlsUrl", *hls);
    else cam.emplace("hlsUrl", nullptr);
    cam.emplace("refreshSec", refresh_seconds(s.get(Freq)));
    return cam;
}

}  // namespace

// A base that does not parse gives an empty host, and is_https_url_on_host matches nothing against
// that. For ordinary hosts the base's scheme and port are ignored and https stays; for a loopback
// host both are taken over.
UrlOrigin UrlOrigin::of(std::string_view base_url) {
    UrlOrigin o;
    auto p = net::parse_url(base_url);
    if (!p) return o;
    o.host = p->host;
    if (loopback(p->host)) {
        o.scheme = p->scheme;
        o.port = p->port;
    }
    return o;
}

namespace {

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool plain_path_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/': case '?': case '#': return true;
    default: return false;
    }
}

// The plain form most sites write, "scheme://host[/path...]" with the origin's own scheme and
// host spelled out and nothing a URL parser would rewrite or refuse: known to lie on the origin
// without the full parse. Anything else (a port, user info, escapes, other characters) is left
// to the parser.
bool plainly_on_host(std::string_view url, const UrlOrigin& origin) {
    // An origin with a port goes to the parser, since this short form does not read ports.
    if (origin.port || origin.host.empty() || url.size() > 2048) return false;
    if (url.size() < origin.scheme.size() + 3 || url.substr(0, origin.scheme.size()) != origin.scheme ||
        url.substr(origin.scheme.size(), 3) != "://") {
        return false;
    }
    url.remove_prefix(origin.scheme.size() + 3);
    std::size_t h = 0;
    bool letter = false;
    while (h < url.size() && host_char(url[h])) {
        letter = letter || (url[h] >= 'a' && url[h] <= 'z') || (url[h] >= 'A' && url[h] <= 'Z');
        ++h;
    }
    // A host without letters, such as a numeric address, is not accepted here, because a parser
    // may rewrite its form.
    if (h == 0 || !letter || !net::same_host(url.substr(0, h), origin.host)) return false;
    const std::string_view rest = url.substr(h);
    // The host must stop at the end of the text or at /, ? or #. A : or @ here means that the part
    // read so far may not be the whole authority.
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return false;
    return std::all_of(rest.begin(), rest.end(), plain_path_char);
}

}  // namespace

bool is_https_url_on_host(std::string_view url, const UrlOrigin& origin) {
    // Only a yes is final here; a no means the full parse below has to decide.
    if (plainly_on_host(trim_space(url), origin)) return true;
    auto p = net::parse_url(trim_space(url));
    if (!p || p->host.empty() || origin.host.empty()) return false;
    if (p->scheme != origin.scheme || !net::same_host(p->host, origin.host)) return false;
    // Without a port in the origin the URL's port is not compared.
    return !origin.port || p->port == *origin.port;
}

std::string neutralise_status_like_numbers(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] < '0' || text[i] > '9') {
            out += text[i++];
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        // 200 becomes 0200, while 2024, 42 and 600 stay as they are. The whole run is measured
        // first, so three digits inside a longer number are not touched.
        if (j - i == 3 && text[i] >= '1' && text[i] <= '5') out += '0';
        out.append(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// Real status numbers are written unchanged here, whereas the transport and body messages in
// fetch_vegvesen_cctv have theirs broken up by neutralise_status_like_numbers.
std::optional<std::string> vegvesen_status_error(int status) {
    if (status == 200) return std::nullopt;
    if (status == 401) return "HTTP 401 \u2014 credentials rejected";
    if (status == 403) return "HTTP 403 \u2014 refused (a firewall or proxy is as likely as a bad key)";
    return "vegvesen HTTP " + std::to_string(status);
}

std::string duration_text(std::chrono::nanoseconds d) {
    const auto ns = static_cast<double>(d.count());
    auto trimmed = [](double v, int decimals, const char* unit) {
        std::string s = fmt::format("{:.{}f}", v, decimals);
        // Zeros are stripped only behind a decimal point; without this test 120 ns would come out
        // as "12ns".
        if (s.find('.') != std::string::npos) {
            while (s.back() == '0') s.pop_back();
            if (s.back() == '.') s.pop_back();
        }
        return s + unit;
    };
    if (ns >= 1e9) return trimmed(ns / 1e9, 9, "s");
    if (ns >= 1e6) return trimmed(ns / 1e6, 6, "ms");
    if (ns >= 1e3) return trimmed(ns / 1e3, 3, "\u00b5s");
    return trimmed(ns, 0, "ns");
}

Result<bj::array> parse_vegvesen_site_table(std::string_view text, const UrlOrigin& images, const UrlOrigin& video) {
    XmlPull xml(text);
    std::vector<Tag> open;  // the open elements' tags, innermost last
    Site site;
    bool in_site = false;
    // The cameras are built in one arena that the array owns: thousands of small objects and
    // strings that live and die together, freed at once with the array.
    bj::array kept(bj::make_shared_resource<bj::monotonic_resource>());
    for (;;) {
        switch (xml.next()) {
        case XmlPull::Event::Start:
        {
            const Tag tag = tag_of(xml.local_name());
            // Every start tag is pushed, known or not, so that each end tag pops exactly its own
            // entry and route sees the true parents.
            open.push_back(tag);
            if (tag == Tag::Record) {
                site.clear();
                in_site = true;
            }
            break;
        }
        case XmlPull::Event::End:
            // The element closing is the innermost open one.
            if (!open.empty() && open.back() == Tag::Record && in_site) {
                if (auto cam = judge(site, images, video, kept.storage())) kept.push_back(std::move(*cam));
                in_site = false;
            }
            // Popped after the record test above, which needs the closing tag still on the stack.
            if (!open.empty()) open.pop_back();
            break;
        case XmlPull::Event::Text:
        case XmlPull::Event::CData:
            if (in_site) {
                const auto field = route(open);
                // The first non-blank text wins: a second value under the same values element, for
                // example, changes nothing. Blank text sets nothing, so it does not block a later
                // one.
                if (!field || site.has(*field)) break;
                const std::string_view t = trim_space(xml.text());
                if (!t.empty()) site.set(*field, t);
            }
            break;
        // A syntax error discards the cameras read so far; only a document read to its end gives a
        // result.
        case XmlPull::Event::Error: return err("xml: " + xml.error());
        case XmlPull::Event::Eof:
            if (kept.empty()) return err("vegvesen: no camera sites in the response");
            return kept;
        default: break;
        }
    }
}

asio::awaitable<Result<bj::array>> fetch_vegvesen_cctv(const VegvesenAccess& access, std::string user_in,
                                                       std::string pass_in) {
    // The coroutine keeps its own trimmed copies; access is only referenced and must outlive every
    // co_await.
    const std::string user(trim_space(user_in)), pass(trim_space(pass_in));
    if (user.empty() || pass.empty()) co_return err("vegvesen: username and password are both required");
    auto b = net::HttpClient::builder().user_agent("Vantorix/1.0").timeout(45s).no_redirects();
    if (access.transport) b.transport(access.transport);
    auto client = b.build();
    if (!client) co_return err("client: " + client.error());
    const Clock& clock = access.clock ? *access.clock : system_clock();
    const std::string url = access.base_url + "/datexapi/GetCCTVSiteTable/pullsnapshotdata";

    net::HttpResult res;
    std::string last_error;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const auto started = clock.steady();
        auto req = net::HttpRequest::get(url);
        req.basic_auth = net::BasicAuth{user, pass};
        req.with_body_limit(kVegvesenBodyCap);
        res = co_await client->send(std::move(req));
        // Only a failure before any headers can be retried; an HTTP error such as 503 leaves the
        // loop at once and is judged below.
        if (!res.ok() && !res.error().headers_received) {
            last_error = "fetch: " + neutralise_status_like_numbers(res.error().message);
            const auto lasted = clock.steady() - started;
            // An attempt that ran 5 seconds or longer is not repeated, so timeouts of 45 seconds
            // do not add up.
            if (attempt < kAttempts - 1 && lasted < 5s) {
                log::info("roadcams", "vegvesen: transport failure in {} ({}), retrying",
                          duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(lasted)), last_error);
                // Waits 500 ms after the first failure and 1,500 ms after the second; a third
                // failure returns its error instead.
                const auto pause = attempt == 0 ? 500ms : 1500ms;
                if (access.sleep) co_await access.sleep(pause);
                else co_await pause_for(pause);
                continue;
            }
            co_return err(last_error);
        }
        if (attempt != 0) log::info("roadcams", "vegvesen: recovered on attempt {} of {}", attempt + 1, kAttempts);
        break;
    }
    const int status = res.ok() ? res.response().status : res.error().status;
    if (auto e = vegvesen_status_error(status)) co_return err(*e);
    if (!res.ok()) {
        const auto& e = res.error();
        if (e.kind == net::HttpErrorKind::BodyTooLarge && e.declared_length) {
            co_return err(fmt::format("body: the site table declares {} bytes, over the limit of {}", *e.declared_length,
                                      kVegvesenBodyCap));
        }
        if (e.kind == net::HttpErrorKind::BodyTooLarge) {
            co_return err(fmt::format("body: the site table exceeded {} bytes", kVegvesenBodyCap));
        }
        co_return err("body: " + neutralise_status_like_numbers(e.message));
    }
    auto sites = parse_vegvesen_site_table(utf8_lossy(res.response().body), access.images, access.video);
    if (!sites) co_return err(sites.error());
    log::info("roadcams", "vegvesen: parsed {} camera sites", sites->size());
    co_return std::move(*sites);
}

}  // namespace vx::cameras
