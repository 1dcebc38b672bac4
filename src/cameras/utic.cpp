/*
 * Builds the list of playable UTIC cameras: the key is checked for form and against the service's
 * check page, then the catalogue workbook and the stream index are parsed and joined by camera id.
 * A failed stage ends the run with its own text, but the key check does so only when its page
 * holds one of two markers. The catalogue is fetched on every run that gets that far, while the
 * stream index may come from a mutex-guarded cache. Transport and body error texts pass through
 * redacted, because the key travels in query strings.
 */
#include "cameras/utic.hpp"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <cmath>

#include "base/json.hpp"
#include "base/log.hpp"
#include "cameras/source_text.hpp"
#include "cameras/workbook.hpp"

namespace vx::cameras {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Gives a copy made under the lock, so a caller can go on using it while another thread stores a
// new index. Nothing stored yet and too old both come back as nullopt.
std::optional<UticStreamIndex> UticStreamIndexCache::fresh(std::chrono::steady_clock::time_point now) const {
    std::lock_guard lock(mutex_);
    if (!stored_) return std::nullopt;
    // The cast drops the fraction: an age of 1,799.9 s counts as 1,799 and still passes, 1,800 s
    // does not.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *stored_);
    if (age.count() > 1799) return std::nullopt;
    return index_;
}

void UticStreamIndexCache::store(std::chrono::steady_clock::time_point now, UticStreamIndex index) {
    std::lock_guard lock(mutex_);
    stored_ = now;
    index_ = std::move(index);
}

UticStreamIndexCache& utic_stream_index_cache() {
    static UticStreamIndexCache cache;
    return cache;
}

namespace {

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    // An empty pattern is found at every position, so without this return the loop would keep
    // inserting.
    if (what.empty()) return;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
        s.replace(at, what.size(), with);
    }
}

std::string redacted(std::string text, std::string_view key) {
    replace_all(text, key, "<key>");
    return text;
}

std::optional<std::string> utic_http_error(int status) {
    switch (status) {
    case 200: return std::nullopt;
    case 400: return "HTTP 400 \u2014 credentials rejected (UTIC reports the key as invalid)";
    case 401: return "HTTP 401 \u2014 credentials rejected";
    case 403: return "HTTP 403 \u2014 refused (a firewall or proxy is as likely as a bad key)";
    default: return "utic HTTP " + std::to_string(status);
    }
}

net::HttpRequest utic_request(const UticAccess& access, std::string_view path, std::size_t cap) {
    auto req = net::HttpRequest::get(access.base_url + std::string(path));
    req.with_body_limit(cap);
    req.declared_limit = cap;
    return req;
}

// Status and body of one answer; the texts name the label and hide the key.
Result<std::string> utic_body(const net::HttpResult& res, std::string_view label, std::size_t cap, std::string_view key,
                              std::string_view transport_prefix) {
    // No headers means there is no status to judge, so only the transport message is left to
    // report. It may quote the URL, key included, hence the redaction.
    if (!res.ok() && !res.error().headers_received) {
        return err(redacted(fmt::format("{}{}", transport_prefix, res.error().message), key));
    }
    // A body that failed after its headers still has a status, and that is judged first: a 403
    // with a broken body reports the 403.
    const int status = res.ok() ? res.response().status : res.error().status;
    if (auto e = utic_http_error(status)) return err(*e);
    if (!res.ok()) {
        const auto& e = res.error();
        if (e.kind == net::HttpErrorKind::BodyTooLarge && e.declared_length) {
            return err(fmt::format("utic: {} declares {} bytes, over the limit", label, *e.declared_length));
        }
        if (e.kind == net::HttpErrorKind::BodyTooLarge) return err(fmt::format("utic: {} exceeded {} bytes", label, cap));
        return err(redacted(fmt::format("{} body: {}", label, e.message), key));
    }
    return res.response().body;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (l(a[i]) != l(b[i])) return false;
    }
    return true;
}

// Accepts digits, a slash, then 1 to 512 characters of the base64 alphabet: "12/aB+/=" passes,
// while "/aB", "12/" and "x1/aB" do not. The id is pasted into a stream URL as it stands, so
// nothing that would change the URL's shape, such as ? or #, may get in.
bool stream_id_ok(std::string_view id) {
    const auto slash = id.find('/');
    if (slash == 0 || slash == std::string_view::npos) return false;
    for (char c : id.substr(0, slash)) {
        if (c < '0' || c > '9') return false;
    }
    const auto token = id.substr(slash + 1);
    if (token.empty() || token.size() > 512) return false;
    for (char c : token) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// Returns the key without surrounding white space. fetch_utic_cctv joins it to a query string
// unescaped, which works because the allowed characters need no percent-encoding.
Result<std::string> validate_utic_key(std::string_view key) {
    const std::string_view k = trim_space(key);
    if (k.empty()) return err("utic: key is required");
    bool ok = k.size() <= 128;
    for (char c : k) {
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    }
    if (!ok) return err("utic: key is not a valid UTIC \uc778\uc99d\ud0a4 (letters, digits, - and _ only)");
    return std::string(k);
}

std::optional<std::size_t> find_header_column(const std::vector<std::string>& header, std::string_view name) {
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (ascii_iequal(trim_space(header[i]), name)) return i;
    }
    return std::nullopt;
}

// Columns are located by header name, so their order in the sheet does not matter, and one missing
// name fails the whole catalogue. A bad data row is merely skipped.
Result<std::vector<UticCatalogueEntry>> parse_utic_catalogue_xlsx(std::string_view workbook) {
    auto rows = read_first_sheet_rows(workbook);
    if (!rows) return err(rows.error());
    if (rows->empty()) return err("utic: catalogue sheet is empty");
    const auto& header = rows->front();
    std::size_t col[5];
    const char* names[5] = {"CCTVID", "CCTVNAME", "CENTERNAME", "XCOORD", "YCOORD"};
    for (int i = 0; i < 5; ++i) {
        auto c = find_header_column(header, names[i]);
        if (!c) return err(fmt::format("utic: catalogue has no {} column", names[i]));
        col[i] = *c;
    }
    std::vector<UticCatalogueEntry> out;
    out.reserve(rows->size() - 1);
    for (std::size_t r = 1; r < rows->size(); ++r) {
        const auto& row = (*rows)[r];
        // Rows can be shorter than the header, since the sheet reader sizes each to its last
        // written cell; a missing cell reads as empty.
        auto cell = [&](int i) { return col[i] < row.size() ? trim_space(row[col[i]]) : std::string_view(); };
        const auto id = cell(0);
        if (id.empty()) continue;
        const auto x = parse_decimal(cell(3)), y = parse_decimal(cell(4));
        if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) continue;
        // Longitude 124.5 to 132 and latitude 33 to 38.7, edges included: x 127.0, y 37.5 stays,
        // while the same pair swapped falls out.
        if (*x < 124.5 || *x > 132 || *y < 33 || *y > 38.7) continue;
        out.push_back({std::string(id), std::string(cell(1)), std::string(cell(2)), *x, *y});
    }
    if (out.empty()) return err("utic: catalogue parsed but held no usable cameras");
    return out;
}

// Entries that lack a string id, have a KIND other than Z3 or fail stream_id_ok are passed over
// without failing the rest.
Result<UticStreamIndex> parse_utic_stream_index(std::string_view text, std::string_view stream_base) {
    auto doc = json::parse(text);
    if (!doc) return err(fmt::format("utic: stream index is not the expected JSON array ({})", doc.error()));
    if (!doc->is_array()) return err("utic: stream index is not the expected JSON array (the top level is not an array)");
    const auto& list = doc->as_array();
    UticStreamIndex index;
    index.reserve(list.size());
    for (const auto& v : list) {
        const auto* o = v.if_object();
        if (!o) continue;
        const auto* id = o->if_contains("CCTVID");
        const auto* kind = o->if_contains("KIND");
        const auto* stream = o->if_contains("ID");
        if (!id || !id->is_string() || id->as_string().empty()) continue;
        if (!kind || !kind->is_string() || kind->as_string() != "Z3") continue;
        if (!stream || !stream->is_string() || !stream_id_ok(stream->as_string())) continue;
        // A repeated camera id overwrites the earlier entry, so the last usable one wins.
        index[std::string(id->as_string())] = fmt::format("{}/{}", stream_base, std::string_view(stream->as_string()));
    }
    if (index.empty()) return err("utic: stream index held no playable cameras");
    return index;
}

// Walks the catalogue, so its order is kept and an index entry without a catalogue row is dropped.
// A catalogue id that occurs twice gives two cameras.
bj::array join_utic_cameras(const std::vector<UticCatalogueEntry>& entries, const UticStreamIndex& index) {
    bj::array out;
    out.reserve(std::min(entries.size(), index.size()));
    for (const auto& e : entries) {
        auto it = index.find(e.id);
        if (it == index.end()) continue;
        bj::object cam;
        cam["id"] = e.id;
        cam["lat"] = e.y;
        cam["lon"] = e.x;
        cam["name"] = e.name.empty() ? e.id : e.name;
        cam["center"] = e.center;
        cam["hlsUrl"] = it->second;
        out.push_back(std::move(cam));
    }
    return out;
}

// access is held by reference across every co_await, so it must outlive the coroutine; the key is
// taken by value and lives in the coroutine's own frame.
asio::awaitable<Result<bj::array>> fetch_utic_cctv(const UticAccess& access, std::string key_in) {
    auto valid = validate_utic_key(key_in);
    if (!valid) co_return err(valid.error());
    const std::string key = std::move(*valid);
    auto b = net::HttpClient::builder().user_agent("Vantorix/1.0").timeout(90s).no_redirects();
    if (access.transport) b.transport(access.transport);
    auto client = b.build();
    if (!client) co_return err("client: " + client.error());

    // The key check: only its two markers mean anything; a failure of the check itself does not.
    {
        auto req = utic_request(access, "/guide/cctvOpenDataCheck.do?key=" + key, kUticKeyCheckCap);
        req.with_sensitive_query();
        auto res = co_await client->send(std::move(req));
        // A failed request or a status other than 200 falls through to the catalogue request,
        // whose own status then decides.
        if (res.ok() && res.response().status == 200) {
            const std::string page = utf8_lossy(res.response().body);
            if (page.find("\ud5c8\uc6a9\ub41c IP\uac00 \uc544\ub2d9\ub2c8\ub2e4") != std::string::npos) {
                co_return err("credentials rejected: this UTIC key is registered to a different IP range. UTIC binds each key "
                              "to the network declared on the application form; ask UTIC to add your current one.");
            }
            if (page.find("FAIL") != std::string::npos) co_return err("credentials rejected (UTIC's key check returned FAIL)");
        }
    }

    std::vector<UticCatalogueEntry> catalogue;
    {
        auto req = utic_request(access, "/excel/download/OpenDataCCTV?key=" + key, kUticCatalogueCap);
        req.with_sensitive_query();
        auto res = co_await client->send(std::move(req));
        auto body = utic_body(res, "catalogue", kUticCatalogueCap, key, "fetch: ");
        if (!body) co_return err(body.error());
        auto parsed = parse_utic_catalogue_xlsx(*body);
        if (!parsed) co_return err(parsed.error());
        catalogue = std::move(*parsed);
    }

    const Clock& clock = access.clock ? *access.clock : system_clock();
    UticStreamIndexCache& cache = access.cache ? *access.cache : utic_stream_index_cache();
    UticStreamIndex index;
    // The lock is not held during the download, so runs that overlap on a stale cache each fetch
    // the index, and the last store wins.
    if (auto cached = cache.fresh(clock.steady())) {
        log::info("roadcams", "utic: reusing cached stream index ({} entries)", cached->size());
        index = std::move(*cached);
    } else {
        auto req = utic_request(access, "/map/mapcctv.do", kUticStreamIndexCap);
        req.header("Referer", access.base_url + "/guide/utisRefCctv.do");
        auto res = co_await client->send(std::move(req));
        auto body = utic_body(res, "stream index", kUticStreamIndexCap, key, "stream index fetch: ");
        if (!body) co_return err(body.error());
        auto parsed = parse_utic_stream_index(utf8_lossy(*body), access.stream_base);
        if (!parsed) co_return err(parsed.error());
        index = std::move(*parsed);
        // Stored only after a successful parse, so a bad answer never displaces a good index. The
        // clock is read again so that the age counts from arrival, not from the start of the
        // request.
        cache.store(clock.steady(), index);
    }

    auto cams = join_utic_cameras(catalogue, index);
    // Two non-empty lists without a common id are reported as an error instead of an empty
    // success.
    if (cams.empty() && !catalogue.empty() && !index.empty()) {
        co_return err("utic: the catalogue and the stream index no longer share any camera ids");
    }
    log::info("roadcams", "utic: {} licensed cameras, {} with playable video", catalogue.size(), cams.size());
    co_return cams;
}

}  // namespace vx::cameras
