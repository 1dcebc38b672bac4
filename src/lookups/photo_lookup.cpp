/*
 * Finds a photo and basic facts for one aircraft by asking sources in turn. A cached answer ends
 * the search; otherwise the adsbdb reply fills the record, hexdb fills gaps, and Wikipedia
 * supplies a picture of the type when there is no thumbnail yet. Each image address must pass
 * LookupEnv::allowed_photo before it enters the record. The outcome, found or not, is then cached
 * under the upper-case icao24, and tag_invoke turns a record into JSON.
 */
#include "lookups/photo_lookup.hpp"

#include <boost/json.hpp>

#include <algorithm>

#include "base/case_map.hpp"
#include "base/text.hpp"
#include "lookups/registry_records.hpp"
#include "lookups/type_names.hpp"

namespace vx::lookups {
namespace {

namespace bj = boost::json;

// Asks for the headers only, so the image itself is not fetched. A reply with no content length
// counts as unconfirmed, as does a length of 4999; 5000 passes.
asio::awaitable<bool> confirm_tail_photo(const net::HttpClient& client, std::string url) {
    auto exchange = client.send(net::HttpRequest::head(std::move(url)));
    net::HttpResult res = co_await std::move(exchange);
    if (!res.ok() || !res.response().success()) co_return false;
    const auto length = res.response().content_length();
    co_return length && *length >= 5000;
}

// Returns 0 for a missing, negative or non-integer size. Both integer kinds are tested because
// Boost.JSON parses 600 as a signed number and uses the unsigned kind only above the signed range.
std::uint64_t pixels(const bj::object* o, std::string_view key) {
    if (!o) return 0;
    const bj::value* v = o->if_contains(key);
    if (!v) return 0;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return 0;
}

// The result points into root, which must stay alive while it is used.
const bj::object* pages_of(const bj::value& root) {
    const bj::object* top = root.if_object();
    if (!top) return nullptr;
    const bj::value* q = top->if_contains("query");
    if (!q || !q->is_object()) return nullptr;
    const bj::value* p = q->as_object().if_contains("pages");
    return p ? p->if_object() : nullptr;
}

// A failed request and a body that is not JSON both come back as nothing.
asio::awaitable<std::optional<bj::value>> wiki_query(const net::HttpClient& client, const LookupEnv& env,
                                                     std::vector<std::pair<std::string, std::string>> pairs) {
    auto asked = get_body(client, env.wikipedia + "/w/api.php?" + net::form_encode(pairs));
    const std::optional<std::string> body = co_await std::move(asked);
    if (!body) co_return std::nullopt;
    bj::error_code ec;
    bj::value v = bj::parse(*body, ec);
    if (ec) co_return std::nullopt;
    co_return v;
}

}  // namespace

// Writes every key, with null for a missing value, so the reply has the same shape each time.
void tag_invoke(bj::value_from_tag, bj::value& jv, const AircraftPhoto& p) {
    bj::object o;
    o["registration"] = or_null(p.registration);
    o["aircraft_type"] = or_null(p.aircraft_type);
    o["manufacturer"] = or_null(p.manufacturer);
    o["owner"] = or_null(p.owner);
    o["country"] = or_null(p.country);
    o["thumbnail_url"] = or_null(p.thumbnail_url);
    o["full_url"] = or_null(p.full_url);
    o["photo_source"] = or_null(p.photo_source);
    o["icao_type_code"] = or_null(p.icao_type_code);
    jv = std::move(o);
}

// Found records stay fresh for 24 hours and empty answers for one, with at most 20,000 keys held.
PhotoCache& photo_cache() {
    static PhotoCache cache(std::chrono::hours(24), std::chrono::hours(1), 20'000);
    return cache;
}

// Turns " b738 " into "B738". Blank codes become nothing, so that the callers' fallbacks treat
// them as absent.
std::optional<std::string> normalize_type_code(const std::optional<std::string>& code) {
    if (!code) return std::nullopt;
    std::string out = unicode_upper(trim_space(*code));
    if (out.empty()) return std::nullopt;
    return out;
}

// Looks for the lead image of the page with this title and returns its thumbnail's address,
// provided is_usable_photo_file accepts the file.
asio::awaitable<std::optional<std::string>> wiki_page_image(const net::HttpClient& client, const LookupEnv& env,
                                                            std::string title) {
    auto query = wiki_query(client, env,
                                    {{"action", "query"},
                                     {"format", "json"},
                                     {"prop", "pageimages"},
                                     {"piprop", "thumbnail|name|original"},
                                     {"pithumbsize", "600"},
                                     {"redirects", "1"},
                                     {"titles", title}});
    auto root = co_await std::move(query);
    if (!root) co_return std::nullopt;
    const bj::object* pages = pages_of(*root);
    if (!pages) co_return std::nullopt;
    std::vector<const bj::key_value_pair*> order;
    for (const auto& kv : *pages) order.push_back(&kv);
    // Sorted by page key so the choice does not depend on the reply's order. Keys compare as text,
    // so "10" comes before "9".
    std::sort(order.begin(), order.end(),
              [](auto* a, auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
    for (const auto* kv : order) {
        const bj::object* page = kv->value().if_object();
        if (!page || page->contains("missing")) continue;
        const bj::value* thumb = page->if_contains("thumbnail");
        const bj::object* thumb_o = thumb ? thumb->if_object() : nullptr;
        const bj::value* source = thumb_o ? thumb_o->if_contains("source") : nullptr;
        if (!source || !source->is_string()) continue;
        const bj::value* name_v = page->if_contains("pageimage");
        const std::string name = name_v && name_v->is_string() ? std::string(name_v->get_string()) : std::string();
        const bj::value* orig = page->if_contains("original");
        // The original's size decides when the reply has one; otherwise the thumbnail's own size
        // is judged.
        const bj::object* size = orig ? orig->if_object() : thumb_o;
        if (is_usable_photo_file(name, pixels(size, "width"), pixels(size, "height")))
            co_return std::string(source->get_string());
    }
    co_return std::nullopt;
}

// Goes through the image files used on the page, at most 50 from a single request, and returns the
// best one's address. The caller still has to check its host.
asio::awaitable<std::optional<std::string>> wiki_gallery_image(const net::HttpClient& client, const LookupEnv& env,
                                                               std::string title) {
    auto query = wiki_query(client, env,
                                    {{"action", "query"},
                                     {"format", "json"},
                                     {"generator", "images"},
                                     {"gimlimit", "50"},
                                     {"prop", "imageinfo"},
                                     {"iiprop", "size|mime|url"},
                                     {"iiurlwidth", "600"},
                                     {"redirects", "1"},
                                     {"titles", title}});
    auto root = co_await std::move(query);
    if (!root) co_return std::nullopt;
    const bj::object* pages = pages_of(*root);
    if (!pages) co_return std::nullopt;
    struct Candidate {
        std::string title;
        bool png;
        std::string url;
    };
    std::vector<Candidate> found;
    for (const auto& kv : *pages) {
        const bj::object* page = kv.value().if_object();
        if (!page) continue;
        const bj::value* t = page->if_contains("title");
        const std::string file = t && t->is_string() ? std::string(t->get_string()) : std::string();
        const bj::value* info = page->if_contains("imageinfo");
        if (!info || !info->is_array() || info->as_array().empty()) continue;
        const bj::object* entry = info->as_array()[0].if_object();
        if (!entry) continue;
        const bj::value* mime = entry->if_contains("mime");
        if (!mime) continue;
        const std::string_view m = mime->is_string() ? std::string_view(mime->get_string()) : std::string_view();
        if (m != "image/jpeg" && m != "image/png") continue;
        if (!is_usable_photo_file(file, pixels(entry, "width"), pixels(entry, "height"))) continue;
        // Prefers the copy scaled to the requested width of 600 and falls back to the full file.
        const bj::value* u = entry->if_contains("thumburl");
        if (!u || !u->is_string()) u = entry->if_contains("url");
        if (!u || !u->is_string()) continue;
        found.push_back({file, m == "image/png", std::string(u->get_string())});
    }
    // JPEG goes before PNG, then titles in order: "File:B.jpg" beats "File:A.png", and
    // "File:A.jpg" beats both.
    std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        if (a.png != b.png) return !a.png;
        return a.title < b.title;
    });
    if (found.empty()) co_return std::nullopt;
    co_return found.front().url;
}

// Two type codes run side by side. effective starts from the caller's ac_type and picks the
// Wikipedia title; registry_code comes only from the registries and is the one returned. The cache
// key leaves ac_type out, so a fresh answer is returned whatever type is passed. No cache lock is
// held during the waits, so two calls for one aircraft may both ask, and the later store wins.
asio::awaitable<std::optional<AircraftPhoto>> lookup_aircraft_photo(std::string icao24, std::optional<std::string> ac_type,
                                                                    const LookupEnv& env, PhotoCache& cache) {
    const std::string hex = unicode_upper(icao24);
    std::optional<std::string> effective = normalize_type_code(ac_type);
    // A hit may hold an empty optional, a remembered "nothing found", which also spares the
    // requests.
    if (auto hit = cache.fresh(hex, env.clock->steady())) co_return *hit;

    auto client = env.client(kLookupUserAgent);
    auto wiki = env.client(kWikipediaUserAgent);
    // Not cached, so the next call tries again.
    if (!client || !wiki) co_return std::nullopt;

    AircraftPhoto p;
    std::optional<std::string> registry_code;

    auto asked = get_body(*client, env.adsbdb + "/v0/aircraft/" + path_segment(hex));
    const std::optional<std::string> adsbdb = co_await std::move(asked);
    if (adsbdb) {
        if (auto rec = decode_adsbdb_aircraft_reply(*adsbdb)) {
            AdsbdbAircraft& a = rec->response.aircraft;
            p.registration = std::move(a.registration);
            p.aircraft_type = std::move(a.type);
            p.manufacturer = std::move(a.manufacturer);
            registry_code = normalize_type_code(a.icao_type);
            if (!effective) effective = registry_code;
            p.owner = std::move(a.registered_owner);
            p.country = std::move(a.registered_owner_country_name);
            // Only an image on a photo host is asked about, and later shown.
            bool confirmed = false;
            if (a.url_photo && env.allowed_photo(*a.url_photo)) {
                auto head = confirm_tail_photo(*client, *a.url_photo);
                confirmed = co_await std::move(head);
            }
            if (confirmed) {
                p.full_url = a.url_photo;
                if (a.url_photo_thumbnail && env.allowed_photo(*a.url_photo_thumbnail))
                    p.thumbnail_url = a.url_photo_thumbnail;
                p.photo_source = "adsbdb (tail-specific)";
            }
        }
    }

    // Asked only when one of these four is missing; a missing owner alone does not cause a
    // request. Values from the first source are kept.
    if (!p.registration || !p.aircraft_type || !p.manufacturer || !effective) {
        auto fill = get_body(*client, env.hexdb + "/api/v1/aircraft/" + path_segment(hex));
        const std::optional<std::string> hexdb = co_await std::move(fill);
        if (hexdb) {
            if (auto h = decode_hexdb_aircraft_reply(*hexdb)) {
                if (!p.registration) p.registration = std::move(h->Registration);
                if (!p.manufacturer) p.manufacturer = std::move(h->Manufacturer);
                if (!registry_code) registry_code = normalize_type_code(h->ICAOTypeCode);
                if (!effective) effective = registry_code;
                // Without a type name the raw type code stands in for it.
                if (!p.aircraft_type) p.aircraft_type = h->Type ? std::move(h->Type) : h->ICAOTypeCode;
                if (!p.owner) p.owner = std::move(h->RegisteredOwners);
            }
        }
    }

    // Only the thumbnail is tested, so a confirmed tail photo without one also gets here. A
    // Wikipedia hit then replaces its address and source; with no hit they remain.
    if (!p.thumbnail_url) {
        std::vector<std::string> titles;
        if (effective) {
            if (auto t = helicopter_ga_marketing_name(*effective)) titles.emplace_back(*t);
        }
        // Titles are tried in list order and the first usable image wins, so the helicopter name,
        // when there is one, has priority. Skipping duplicates saves repeated requests.
        for (auto t : aircraft_type_marketing_name(p.manufacturer.value_or(""), p.aircraft_type.value_or(""))) {
            if (std::find(titles.begin(), titles.end(), t) == titles.end()) titles.emplace_back(t);
        }
        for (const auto& title : titles) {
            auto page_image = wiki_page_image(*wiki, env, title);
            std::optional<std::string> url = co_await std::move(page_image);
            // The gallery costs another request, so it is tried only when the lead image is
            // missing or on a host not allowed.
            if (!url || !env.allowed_photo(*url)) {
                auto gallery = wiki_gallery_image(*wiki, env, title);
                url = co_await std::move(gallery);
            }
            if (url && env.allowed_photo(*url)) {
                p.thumbnail_url = *url;
                p.full_url = *url;
                p.photo_source = "Wikipedia: " + title;
                break;
            }
        }
    }

    p.icao_type_code = registry_code;
    std::optional<AircraftPhoto> result;
    // A record with only an owner, country, manufacturer or type code counts as nothing found and
    // gets the cache life of a missing answer. Fields of p must be set before this line, which
    // moves it away.
    if (p.registration || p.aircraft_type || p.full_url) result = std::move(p);
    // The clock is read again, so the lifetime starts after the requests, not before them.
    cache.store(hex, result, env.clock->steady());
    co_return result;
}

}  // namespace vx::lookups
