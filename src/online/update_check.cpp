/*
 * Turns the download site's JSON manifest into an offer or a no-offer result. check_for_update
 * fetches the text, parses it and passes it to evaluate_update_manifest, which compares versions
 * and picks an address; a failed fetch or parse becomes an up-to-date result marked unreachable.
 * announce_if_new then emits an event unless the version text is the one last noted in g_notified,
 * the shared state behind the mutex.
 */
#include "online/update_check.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <mutex>

#include "base/json.hpp"
#include "base/log.hpp"
#include "net/endpoints.hpp"
#include "net/gateway_client.hpp"
#include "net/http_client.hpp"
#include "base/text.hpp"
#include "shell/asset_request.hpp"

namespace vx::online {
namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// Reads one dot-separated part: "+7" gives 7, while "", "+", "++7", "-1" and a value beyond 64
// bits give nothing.
std::optional<std::uint64_t> parse_part(std::string_view p) {
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    if (p.empty()) return std::nullopt;
    for (char c : p) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (ec != std::errc{} || end != p.data() + p.size()) return std::nullopt;
    return v;
}

// Both texts have to parse, so an unreadable manifest version counts as not newer. Parts compare
// as numbers: 1.10.0 is newer than 1.9.0, and 1.1 equals 1.1.0.
bool is_newer(std::string_view version) {
    auto offered = parse_numeric_version(version);
    auto running = parse_numeric_version(kRunningVersion);
    return offered && running && *offered > *running;
}

std::mutex g_notified_mutex;
// Held in memory only, so after a restart the same version is announced again.
std::optional<std::string> g_notified;

}  // namespace

void tag_invoke(bj::value_from_tag, bj::value& v, const UpdateCheckResult& r) {
    bj::object o;
    o["current"] = r.current;
    o["latest"] = r.latest;
    o["url"] = r.url;
    o["notes"] = r.notes;
    o["upToDate"] = r.up_to_date;
    o["reachable"] = r.reachable;
    v = std::move(o);
}

DownloadSite default_download_site() {
    return {net::endpoint("vantorix_download"), net::endpoint_host("vantorix_download")};
}

std::optional<NumericVersion> parse_numeric_version(std::string_view text) {
    std::string_view s = trim_space(text);
    if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t parts[3] = {0, 0, 0};
    std::size_t count = 0;
    for (;;) {
        const auto dot = s.find('.');
        if (count == 3) return std::nullopt;
        auto part = parse_part(s.substr(0, dot));
        if (!part) return std::nullopt;
        parts[count++] = *part;
        if (dot == std::string_view::npos) break;
        // A trailing dot leaves s empty, so "1.2." fails in the next parse_part.
        s.remove_prefix(dot + 1);
    }
    // Parts that were not given stay 0, so "v1.2" becomes 1.2.0.
    return NumericVersion{parts[0], parts[1], parts[2]};
}

Result<Manifest> parse_update_manifest(std::string_view text) {
    auto doc = json::parse_unique_keys(strip_byte_order_marks(text));
    if (!doc) return err("bad manifest: " + doc.error());
    if (!doc->is_object()) return err("bad manifest: expected a JSON object");
    Manifest m;
    for (auto [key, field] : {std::pair{"version", &m.version}, std::pair{"released", &m.released},
                              std::pair{"url", &m.url}, std::pair{"notes", &m.notes}}) {
        const bj::value* v = doc->as_object().if_contains(key);
        // A missing member leaves its field empty and is no error; an empty version later ends as
        // up to date.
        if (v == nullptr) continue;
        if (!v->is_string()) return err(std::string("bad manifest: member ") + key + " is not a string");
        *field = std::string(v->as_string());
    }
    return m;
}

// The no-offer answer keeps its fields filled: latest repeats the running version and url is the
// canonical page. check_for_update reuses it for failures and then clears reachable.
UpdateCheckResult up_to_date_result(const DownloadSite& site) {
    return {std::string(kRunningVersion), std::string(kRunningVersion), site.canonical_url(), "", true, true};
}

UpdateCheckResult evaluate_update_manifest(const Manifest& m, const DownloadSite& site) {
    if (!is_newer(m.version)) return up_to_date_result(site);
    UpdateCheckResult r;
    r.current = std::string(kRunningVersion);
    r.latest = std::string(trim_space(m.version));
    const std::string url(trim_space(m.url));
    const auto prefixes = site.accepted_prefixes();
    // An address outside both prefixes does not cancel the offer; the canonical page takes its
    // place. The slash after the host in a prefix keeps a longer host name from matching.
    if (url.starts_with(prefixes[0]) || url.starts_with(prefixes[1])) {
        r.url = url;
    } else {
        r.url = site.canonical_url();
        // A manifest without an address is an ordinary case, so just a replaced one is logged.
        if (!url.empty()) {
            log::info("update", "manifest url {} is not in [{}, {}] - using the canonical installer URL", log_quoted(url),
                      log_quoted(prefixes[0]), log_quoted(prefixes[1]));
        }
    }
    r.notes = std::string(trim_space(m.notes));
    r.up_to_date = false;
    r.reachable = true;
    return r;
}

asio::awaitable<Result<std::string>> fetch_site_text(const std::string& url) {
    auto client = net::HttpClient::builder().user_agent(net::product_user_agent()).timeout(10s).max_redirects(2).build();
    if (!client) co_return err(client.error());
    auto res = co_await client->send(net::HttpRequest::get(url));
    if (!res.ok()) co_return err(res.error().message);
    if (!res.response().success()) co_return err("HTTP " + std::to_string(res.response().status));
    co_return shell::utf8_lossy(res.response().body);
}

asio::awaitable<UpdateCheckResult> check_for_update(const DownloadSite& site) {
    const std::string url = site.manifest_url();
    auto text = co_await fetch_site_text(url);
    // A failed fetch is recast as a failed manifest, so one branch handles network, status and
    // format errors.
    auto fetched = text ? parse_update_manifest(*text) : Result<Manifest>(err(text.error()));
    if (!fetched) {
        log::info("update", "{} unreachable or unusable ({}) - offering nothing", url, fetched.error());
        auto r = up_to_date_result(site);
        r.reachable = false;
        co_return r;
    }
    auto r = evaluate_update_manifest(*fetched, site);
    // An old version and an unreadable one give the same result above; parsing again tells them
    // apart for the log.
    if (r.up_to_date && !trim_space(fetched->version).empty() && !parse_numeric_version(fetched->version)) {
        log::info("update", "manifest version {} is not a numeric version - treating as up to date",
                  log_quoted(fetched->version));
    }
    co_return r;
}

// Compare and store share one lock, so two callers with the same text cannot both get true. Just
// the last text is remembered: A, B, A gives true three times.
bool note_notified_version(const std::string& latest) {
    std::lock_guard lock(g_notified_mutex);
    if (g_notified == latest) return false;
    g_notified = latest;
    return true;
}

void announce_if_new(shell::AppHandle& app, const UpdateCheckResult& r) {
    // up_to_date is tested first so that a no-offer result does not store the running version as
    // notified.
    if (r.up_to_date || !note_notified_version(r.latest)) return;
    log::info("update", "{} is available (running {})", r.latest, r.current);
    bj::object payload;
    payload["latest"] = r.latest;
    payload["notes"] = r.notes;
    payload["url"] = r.url;
    (void)app.emit("update-available", payload);
}

}  // namespace vx::online
