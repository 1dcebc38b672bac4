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

enum Field { Ident, Name, Orientation, Area, Road, Lat, Lon, Still, Video, Freq, kFields };

struct Site {
    std::optional<std::string> f[kFields];
};

// The open elements' local names, innermost last, kept in one buffer.
class NameStack {
public:
    void push(std::string_view name) {
        names_.append(name);
        ends_.push_back(names_.size());
    }
    void pop() {
        if (ends_.empty()) return;
        ends_.pop_back();
        names_.resize(ends_.empty() ? 0 : ends_.back());
    }
    std::size_t size() const { return ends_.size(); }
    std::string_view operator[](std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(names_).substr(begin, ends_[i] - begin);
    }

private:
    std::string names_;
    std::vector<std::size_t> ends_;
};

// Which field a text belongs to, from the open elements (innermost last).
std::optional<Field> route(const NameStack& stack) {
    const std::size_t n = stack.size();
    if (n == 0) return std::nullopt;
    const std::string_view cur = stack[n - 1];
    const std::string_view parent = n >= 2 ? stack[n - 2] : std::string_view();
    const std::string_view grand = n >= 3 ? stack[n - 3] : std::string_view();
    if (cur == "cctvCameraIdentification") return Ident;
    if (n >= 3 && grand == "cctvCameraSiteLocalDescription" && parent == "values" && cur == "value") return Name;
    if (cur == "cctvCameraOrientationDescription") return Orientation;
    if (n >= 3 && grand == "areaName" && parent == "values" && cur == "value") return Area;
    if (n >= 2 && parent == "roadInformation" && cur == "roadNumber") return Road;
    if (n >= 2 && parent == "pointCoordinates" && cur == "latitude") return Lat;
    if (n >= 2 && parent == "pointCoordinates" && cur == "longitude") return Lon;
    if (n >= 2 && parent == "stillImageUrl" && cur == "urlLinkAddress") return Still;
    if (n >= 2 && parent == "videoUrl" && cur == "urlLinkAddress") return Video;
    if (cur == "cctvStillImageUpdateFrequency") return Freq;
    return std::nullopt;
}

std::uint32_t refresh_seconds(const std::optional<std::string>& text) {
    if (!text) return 60;
    std::string_view s = *text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 60;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 60;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > 0xffffffffull) return 60;
    }
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, 30, 900));
}

// The kept camera, or nothing when the site is not usable.
std::optional<bj::object> judge(const Site& s, const UrlOrigin& images, const UrlOrigin& video) {
    if (!s.f[Ident] || s.f[Ident]->empty()) return std::nullopt;
    if (!s.f[Lat] || !s.f[Lon]) return std::nullopt;
    const auto lat = parse_decimal(*s.f[Lat]), lon = parse_decimal(*s.f[Lon]);
    if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon)) return std::nullopt;
    if (std::fabs(*lat) > 90 || std::fabs(*lon) > 180 || (*lat == 0 && *lon == 0)) return std::nullopt;
    if (!s.f[Still] || !is_https_url_on_host(*s.f[Still], images)) return std::nullopt;
    bj::object cam(11);
    cam["id"] = *s.f[Ident];
    cam["lat"] = *lat;
    cam["lon"] = *lon;
    cam["name"] = s.f[Name] ? *s.f[Name] : *s.f[Ident];
    cam["road"] = s.f[Road].value_or("");
    cam["area"] = s.f[Area].value_or("");
    if (s.f[Orientation] && !s.f[Orientation]->empty()) cam["orientation"] = *s.f[Orientation];
    else cam["orientation"] = nullptr;
    cam["imageUrl"] = *s.f[Still];
    if (s.f[Video] && is_https_url_on_host(*s.f[Video], video)) cam["hlsUrl"] = *s.f[Video];
    else cam["hlsUrl"] = nullptr;
    cam["refreshSec"] = refresh_seconds(s.f[Freq]);
    return cam;
}

}  // namespace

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
    if (h == 0 || !letter || !net::same_host(url.substr(0, h), origin.host)) return false;
    const std::string_view rest = url.substr(h);
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return false;
    return std::all_of(rest.begin(), rest.end(), plain_path_char);
}

}  // namespace

bool is_https_url_on_host(std::string_view url, const UrlOrigin& origin) {
    if (plainly_on_host(trim_space(url), origin)) return true;
    auto p = net::parse_url(trim_space(url));
    if (!p || p->host.empty() || origin.host.empty()) return false;
    if (p->scheme != origin.scheme || !net::same_host(p->host, origin.host)) return false;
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
        if (j - i == 3 && text[i] >= '1' && text[i] <= '5') out += '0';
        out.append(text.substr(i, j - i));
        i = j;
    }
    return out;
}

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
    NameStack stack;
    std::optional<Site> site;
    bj::array kept;
    auto take = [&](std::string_view piece) {
        const std::string_view t = trim_space(piece);
        if (t.empty()) return;
        const auto field = route(stack);
        if (field && !site->f[*field]) site->f[*field] = std::string(t);
    };
    for (;;) {
        switch (xml.next()) {
        case XmlPull::Event::Start:
        {
            const std::string_view local = xml.local_name();
            stack.push(local);
            if (local == "cctvCameraMetadataRecord") site.emplace();
            break;
        }
        case XmlPull::Event::End:
            if (xml.local_name() == "cctvCameraMetadataRecord" && site) {
                if (auto cam = judge(*site, images, video)) kept.push_back(std::move(*cam));
                site.reset();
            }
            stack.pop();
            break;
        case XmlPull::Event::Text:
        case XmlPull::Event::CData:
            if (site) take(xml.text());
            break;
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
        if (!res.ok() && !res.error().headers_received) {
            last_error = "fetch: " + neutralise_status_like_numbers(res.error().message);
            const auto lasted = clock.steady() - started;
            if (attempt < kAttempts - 1 && lasted < 5s) {
                log::info("roadcams", "vegvesen: transport failure in {} ({}), retrying",
                          duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(lasted)), last_error);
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
