/*
 * Asks Wikidata, Wikimedia Commons, Wikipedia and Openverse for a picture of one vessel and turns
 * a usable answer into a VesselPhoto. Every source is a coroutine on the same path: build a query
 * address, fetch it with get_json, walk the reply with the null-tolerant helpers, test the
 * candidate and return it or nothing. Sources tied to an IMO or MMSI number mark the photo as not
 * representative. The name searches demand a distinctive name, filter candidates with
 * is_relevant_vessel_image and mark the photo as representative. No state is kept between calls.
 */
#include "ships/vessel_photo_sources.hpp"

#include <boost/json.hpp>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include "net/endpoints.hpp"

namespace vx::ships {

namespace bj = boost::json;

namespace {

// Lower-case fragments that rule a picture out, looked for as plain substrings of the lower-cased
// text. A cut stem such as "heraldr" also finds "heraldry", and the trailing blank keeps "art "
// from matching inside "article". The array size must equal the number of words: a larger one
// leaves empty entries, which are found in every text, so every candidate would be refused.
constexpr std::array<std::string_view, 51> kRejectWords = {
    "game",     "gta",       "grand theft", "san andreas", "screenshot", "videogame",    "video game",
    "minecraft", "roblox",   "lego",        "playmobil",   "model kit",  "scale model",  "papercraft",
    "sculpture", "relief",   "statue",      "monument",    "memorial",   "painting",     "drawing",
    "sketch",   "illustration", "mural",    "fresco",      "cartoon",    "anime",        "manga",
    "stamp",    "postage",   "coin",        "banknote",    "logo",       "emblem",       "coat of arms",
    "crest",    "heraldr",   "map",         "chart",       "diagram",    "blueprint",    "toy",
    "figurine", "tattoo",    "mosaic",      "carving",     "cake",       "graffiti",     "poster",
    "artwork",  "art "};

// Blanks are part of the match: " ms " is found in "the ms europa" but not in "items". An unfilled
// entry would match every text here too and make this list useless as a filter.
constexpr std::array<std::string_view, 32> kShipWords = {
    "ship",     "vessel",  "boat",   "barge",  "cargo", "container", "tanker", "ferry",
    "ferries",  "cruise",  "liner",  "freighter", "maritime", "naval", "navy", "harbour",
    "harbor",   "shipping", "seas",  "ocean",  "dock",  "quay",      "wharf",  "tug",
    "yacht",    "sailing", " imo ",  "imo:",   "imo ",  " mv ",      " ms ",   "bulk carrier"};

// Numbers of every Unicode kind count beside letters, so both "2" and a Roman numeral character
// survive in a name, where a hyphen or slash becomes a blank.
bool is_alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

std::string to_utf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

// The root locale keeps the result independent of the user's language: under Turkish rules "SHIP"
// would get a dotless i and no longer contain "ship".
std::string lower(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    return to_utf8(u);
}

// Gives null for a null input, a value that is not an object or an absent key, so calls can be
// nested without a check at each level. The pointer leads into the reply, which must outlive it;
// the sources keep the reply in a local variable for that.
const bj::value* member(const bj::value* v, std::string_view key) {
    if (!v || !v->is_object()) return nullptr;
    const auto& o = v->get_object();
    const auto it = o.find(key);
    return it == o.end() ? nullptr : &it->value();
}

std::optional<std::string> string_at(const bj::value* v) {
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

// The member with the smallest name, the way the replies' page maps are read.
const bj::value* first_member(const bj::value* v) {
    // Names compare as text, so "10" comes before "9". The sources ask for one title at a time and
    // take its page this way, without knowing the page id that serves as the member's name.
    if (!v || !v->is_object() || v->get_object().empty()) return nullptr;
    const bj::key_value_pair* best = nullptr;
    for (const auto& kv : v->get_object()) {
        if (!best || kv.key() < best->key()) best = &kv;
    }
    return &best->value();
}

// A reply read as JSON whatever its status; none for a failed exchange or a body that is not JSON.
asio::awaitable<std::optional<bj::value>> get_json(const net::HttpClient& client, std::string url,
                                                   std::optional<std::string> accept = std::nullopt) {
    auto request = net::HttpRequest::get(std::move(url));
    if (accept) request.header("Accept", *accept);
    auto result = co_await client.send(std::move(request));
    if (!result.ok()) co_return std::nullopt;
    // This overload of parse reports malformed JSON through ec instead of throwing, so an HTML
    // error page simply ends as nothing.
    boost::system::error_code ec;
    bj::value v = bj::parse(result.response().body, ec);
    if (ec) co_return std::nullopt;
    co_return v;
}

std::string commons_api(std::string_view query) {
    return net::endpoint("wikimedia_commons") + "/w/api.php?" + std::string(query);
}

std::string commons_file_address(std::string_view file_name) {
    return net::endpoint("wikimedia_commons") + "/wiki/Special:FilePath/" + percent_encode(file_name);
}

// The width follows the encoded name, in which a "?" is already %3F and cannot start the query
// early: "Ever Given.jpg" gives "Ever%20Given.jpg?width=480" as the end of the thumbnail address.
VesselPhoto commons_photo(std::string_view file_name, const char* credit, bool representative) {
    const std::string address = commons_file_address(file_name);
    return VesselPhoto{address + "?width=480", address + "?width=1024", std::string(file_name), credit, representative};
}

// A refused address becomes absent, just like a missing one, so callers can fall back to the other
// size with a single check.
std::optional<std::string> safe_url(const bj::value* v) {
    auto s = string_at(v);
    if (s && !is_safe_photo_url(*s)) return std::nullopt;
    return s;
}

}  // namespace

// Boost.JSON finds this overload when a VesselPhoto goes through value_from. Its objects keep
// insertion order, so the order of these assignments is the order of the keys in the output.
void tag_invoke(const bj::value_from_tag&, bj::value& v, const VesselPhoto& p) {
    auto text = [](const std::optional<std::string>& s) { return s ? bj::value(*s) : bj::value(nullptr); };
    bj::object o;
    o["thumbnail_url"] = text(p.thumbnail_url);
    o["full_url"] = text(p.full_url);
    o["title"] = text(p.title);
    o["photo_source"] = text(p.photo_source);
    o["representative"] = p.representative ? bj::value(*p.representative) : bj::value(nullptr);
    v = std::move(o);
}

// Works in two passes: the first blanks out separators and upper-cases, the second joins the
// words. "M/V  Ever-Given" becomes "M V  EVER GIVEN" and then "M V EVER GIVEN". Text without
// letters or digits gives an empty string.
std::string normalize_vessel_name(std::string_view text) {
    const icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString mapped;
    for (int32_t i = 0; i < u.length();) {
        const UChar32 c = u.char32At(i);
        // A character outside the basic plane takes two UTF-16 units, so the index moves by the
        // length of the one just read.
        i += U16_LENGTH(c);
        mapped.append(is_alphanumeric(c) ? c : UChar32{' '});
    }
    mapped.toUpper(icu::Locale::getRoot());
    icu::UnicodeString joined;
    bool in_word = false;
    for (int32_t i = 0; i < mapped.length();) {
        const UChar32 c = mapped.char32At(i);
        i += U16_LENGTH(c);
        if (is_white_space(c)) {
            in_word = false;
            continue;
        }
        // The blank is written when a further word begins, not when one ends, so the result has
        // none at either end.
        if (!in_word && !joined.isEmpty()) joined.append(UChar32{' '});
        in_word = true;
        joined.append(c);
    }
    return to_utf8(joined);
}

// Expects the output of normalize_vessel_name, where a blank can only stand between two words.
// "AURORA 2" passes by its blank, "AURORA" fails with 6 characters and "EVERGREEN" passes with 9.
bool is_distinctive_name(std::string_view normalised) {
    if (normalised.find(' ') != std::string_view::npos) return true;
    int32_t i = 0, count = 0;
    const auto n = static_cast<int32_t>(normalised.size());
    while (i < n) {
        UChar32 c;
        // Counts code points, not bytes, so a Cyrillic name gains nothing from its longer UTF-8
        // form. An ill-formed sequence gives a negative c and is counted as one character.
        U8_NEXT(normalised.data(), i, n, c);
        if (c >= 0 && is_white_space(c)) continue;
        ++count;
    }
    return count >= 7;
}

// The result is a view into text and must not outlive it. Ill-formed bytes end the trimming on
// their side and are kept; text of nothing but white space gives an empty view.
std::string_view trim_unicode_space(std::string_view text) {
    const auto n = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < n) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(text.data(), next, n, c);
        if (c < 0 || !is_white_space(c)) break;
        start = next;
    }
    int32_t end = n;
    while (end > start) {
        // Steps back on a copy, and end follows only once the character proves to be white space.
        // Passing start as the lower bound keeps the backward read out of the part already
        // trimmed.
        int32_t prev = end;
        UChar32 c;
        U8_PREV(text.data(), start, prev, c);
        if (c < 0 || !is_white_space(c)) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string percent_encode(std::string_view text) { return net::url_encode(text); }

// The name is compared in normalised form, but the word lists need the lower-cased text with its
// punctuation, for entries such as "imo:". Reject words win over ship words: "Ever Given container
// ship.jpg" passes, while "Ever Given ship model kit.jpg" is refused. The needle must be
// normalised and not empty, since an empty one is found in every text; the name searches see to
// that before they call.
bool is_relevant_vessel_image(std::string_view needle, std::string_view title, std::string_view extra) {
    std::string combined(title);
    combined += ' ';
    combined += extra;
    if (normalize_vessel_name(combined).find(needle) == std::string::npos) return false;
    const std::string low = lower(combined);
    for (auto w : kRejectWords) {
        if (low.find(w) != std::string::npos) return false;
    }
    return std::any_of(kShipWords.begin(), kShipWords.end(),
                       [&](std::string_view w) { return low.find(w) != std::string::npos; });
}

// Takes "Q42" but neither "Q" nor "q42", and at most 19 digits. wikipedia_imo_verified appends the
// id to an address without encoding it, so the digits-only rule must hold.
bool is_wikidata_item_id(std::string_view id) {
    if (id.size() < 2 || id.size() > 20 || id.front() != 'Q') return false;
    return std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_accepted_commons_file(std::string_view file_name) {
    std::string low(file_name);
    // The parameter is unsigned char because tolower is undefined for negative values, which the
    // bytes of a UTF-8 name can be where char is signed.
    std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view ext : {".jpg", ".jpeg", ".png", ".webp"}) {
        // The length is tested first, since the subtraction would wrap around for a name shorter
        // than the extension.
        if (low.size() >= ext.size() && low.compare(low.size() - ext.size(), ext.size(), ext) == 0) return true;
    }
    return false;
}

std::string commons_file_name(std::string_view title) {
    constexpr std::string_view prefix = "File:";
    if (title.substr(0, prefix.size()) == prefix) title.remove_prefix(prefix.size());
    return std::string(title);
}

bool is_safe_photo_url(std::string_view url) {
    if (url.substr(0, 8) == "https://") return true;
    for (const char* service : {"wikimedia_commons", "wikipedia_en", "wikidata", "wikidata_sparql", "openverse"}) {
        // The closing slash ends the host, so a longer host that merely begins with the configured
        // one does not match. An empty endpoint would leave a bare "/", and the size test keeps
        // that from accepting relative addresses.
        const std::string base = net::endpoint(service) + "/";
        if (base.size() > 1 && url.substr(0, base.size()) == base) return true;
    }
    return false;
}

asio::awaitable<std::optional<VesselPhoto>> wikidata_image_query(const net::HttpClient& client,
                                                                 std::string_view property, std::string value) {
    // Property and value enter the query text unescaped, so callers must pass a plain property id
    // and a value without quotes or backslashes; lookup_vessel_photo passes decimal numbers.
    const std::string query = "SELECT ?img WHERE { ?s wdt:" + std::string(property) + " \"" + value +
                              "\". ?s wdt:P18 ?img. } LIMIT 1";
    const auto reply = co_await get_json(client,
                                         net::endpoint("wikidata_sparql") + "/sparql?format=json&query=" +
                                             percent_encode(query),
                                         "application/sparql-results+json");
    const bj::value* bindings = member(member(reply ? &*reply : nullptr, "results"), "bindings");
    if (!bindings || !bindings->is_array() || bindings->get_array().empty()) co_return std::nullopt;
    auto image = string_at(member(member(&bindings->get_array()[0], "img"), "value"));
    if (!image) co_return std::nullopt;
    if (const auto at = image->find("http://"); at != std::string::npos) image->replace(at, 7, "https://");
    if (!is_safe_photo_url(*image)) co_return std::nullopt;
    co_return VesselPhoto{*image + "?width=480", *image + "?width=1024", std::nullopt, "Wikidata · Wikimedia Commons",
                          false};
}

// The quoted phrase ties the number to the word, as in "IMO 1234567". Just one hit is requested,
// so when it is a PDF the result is nothing, not the next hit.
asio::awaitable<std::optional<VesselPhoto>> commons_imo_search(const net::HttpClient& client, std::int64_t imo) {
    const std::string search = "insource:\"IMO " + std::to_string(imo) + "\"";
    const auto reply = co_await get_json(
        client, commons_api("action=query&format=json&list=search&srnamespace=6&srlimit=1&srsearch=" +
                            percent_encode(search)));
    const bj::value* hits = member(member(reply ? &*reply : nullptr, "query"), "search");
    if (!hits || !hits->is_array() || hits->get_array().empty()) co_return std::nullopt;
    const auto title = string_at(member(&hits->get_array()[0], "title"));
    if (!title) co_return std::nullopt;
    const std::string file = commons_file_name(*title);
    if (!is_accepted_commons_file(file)) co_return std::nullopt;
    co_return commons_photo(file, "Wikimedia Commons (IMO match)", false);
}

// An article found by name may be about another ship or no ship at all, so its picture counts only
// when the linked Wikidata item lists the same IMO number. The two requests must run in this
// order, because the first reply supplies the item id for the second.
asio::awaitable<std::optional<VesselPhoto>> wikipedia_imo_verified(const net::HttpClient& client, std::string name,
                                                                   std::int64_t imo) {
    const auto page_reply = co_await get_json(
        client, net::endpoint("wikipedia_en") +
                    "/w/api.php?action=query&format=json&prop=pageimages%7Cpageprops&piprop=original%7Cthumbnail"
                    "&pithumbsize=512&redirects=1&titles=" +
                    percent_encode(name));
    const bj::value* page = first_member(member(member(page_reply ? &*page_reply : nullptr, "query"), "pages"));
    const auto item = string_at(member(member(page, "pageprops"), "wikibase_item"));
    if (!item || !is_wikidata_item_id(*item)) co_return std::nullopt;
    const auto claims_reply = co_await get_json(
        client, net::endpoint("wikidata") + "/w/api.php?action=wbgetclaims&format=json&property=P458&entity=" + *item);
    const bj::value* claims = member(member(claims_reply ? &*claims_reply : nullptr, "claims"), "P458");
    if (!claims || !claims->is_array()) co_return std::nullopt;
    const std::string want = std::to_string(imo);
    // An item may carry several P458 claims, and one match is enough. Claims hold the number as
    // text, so the comparison is made on text.
    const bool confirmed = std::any_of(claims->get_array().begin(), claims->get_array().end(), [&](const bj::value& c) {
        const auto v = string_at(member(member(member(&c, "mainsnak"), "datavalue"), "value"));
        return v && *v == want;
    });
    if (!confirmed) co_return std::nullopt;
    const auto thumb_source = safe_url(member(member(page, "thumbnail"), "source"));
    const auto original_source = safe_url(member(member(page, "original"), "source"));
    // Each size stands in for the other: with only an original, both fields get the original.
    const auto thumbnail = thumb_source ? thumb_source : original_source;
    const auto full = original_source ? original_source : thumb_source;
    if (!thumbnail || !full) co_return std::nullopt;
    co_return VesselPhoto{thumbnail, full, std::move(name), "Wikipedia (IMO-verified)", false};
}

// Makes up to six requests in turn: one search, then one for the categories of each hit with an
// accepted file type. The first relevant hit in reply order wins.
asio::awaitable<std::optional<VesselPhoto>> commons_name_search(const net::HttpClient& client, std::string query) {
    const std::string needle = normalize_vessel_name(query);
    if (!is_distinctive_name(needle)) co_return std::nullopt;
    const auto reply = co_await get_json(
        client, commons_api("action=query&format=json&list=search&srnamespace=6&srlimit=5&srsearch=" +
                            percent_encode(query + " ship")));
    const bj::value* hits = member(member(reply ? &*reply : nullptr, "query"), "search");
    if (!hits || !hits->is_array()) co_return std::nullopt;
    std::size_t seen = 0;
    for (const bj::value& hit : hits->get_array()) {
        // Holds the limit on this side too, so a longer reply cannot cause more category requests.
        if (seen++ == 5) break;
        const std::string title = string_at(member(&hit, "title")).value_or("");
        const std::string file = commons_file_name(title);
        if (!is_accepted_commons_file(file)) continue;
        const auto cats_reply = co_await get_json(
            client, commons_api("action=query&format=json&prop=categories&cllimit=25&titles=" + percent_encode(title)));
        // Stays empty when the category request fails; the file name alone must then contain both
        // the name and a ship word.
        std::string categories;
        const bj::value* page = first_member(member(member(cats_reply ? &*cats_reply : nullptr, "query"), "pages"));
        if (const bj::value* cats = member(page, "categories"); cats && cats->is_array()) {
            for (const bj::value& c : cats->get_array()) {
                if (const auto t = string_at(member(&c, "title"))) {
                    if (!categories.empty()) categories += ' ';
                    categories += *t;
                }
            }
        }
        if (is_relevant_vessel_image(needle, file, categories))
            co_return commons_photo(file, "Wikimedia Commons (name match)", true);
    }
    co_return std::nullopt;
}

// Needs a single request, because the tags that take the place of categories arrive with each
// result.
asio::awaitable<std::optional<VesselPhoto>> openverse_search(const net::HttpClient& client, std::string query) {
    const std::string needle = normalize_vessel_name(query);
    if (!is_distinctive_name(needle)) co_return std::nullopt;
    const auto reply = co_await get_json(client, net::endpoint("openverse") + "/v1/images/?q=" +
                                                     percent_encode(query + " ship") +
                                                     "&page_size=12&mature=false&license_type=commercial");
    const bj::value* results = member(reply ? &*reply : nullptr, "results");
    if (!results || !results->is_array()) co_return std::nullopt;
    for (const bj::value& r : results->get_array()) {
        const std::string title = string_at(member(&r, "title")).value_or("");
        std::string tags;
        if (const bj::value* t = member(&r, "tags"); t && t->is_array()) {
            for (const bj::value& tag : t->get_array()) {
                if (const auto n = string_at(member(&tag, "name"))) {
                    if (!tags.empty()) tags += ' ';
                    tags += *n;
                }
            }
        }
        if (!is_relevant_vessel_image(needle, title, tags)) continue;
        const auto thumb_field = safe_url(member(&r, "thumbnail"));
        const auto url_field = safe_url(member(&r, "url"));
        // Either address replaces a missing or refused other one, so both are set or neither is,
        // and testing thumbnail covers full as well.
        const auto thumbnail = thumb_field ? thumb_field : url_field;
        const auto full = url_field ? url_field : thumb_field;
        if (!thumbnail) co_return std::nullopt;
        auto creator = string_at(member(&r, "creator"));
        if (!creator || creator->empty()) creator = "unknown";
        std::string licence = string_at(member(&r, "license")).value_or("cc");
        std::transform(licence.begin(), licence.end(), licence.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        // With no creator, licence "by-sa" and version "2.0", the finished credit reads "unknown ·
        // CC BY-SA 2.0 · via Openverse".
        std::string credit = *creator + " · CC " + licence;
        if (const auto version = string_at(member(&r, "license_version")); version && !version->empty())
            credit += " " + *version;
        credit += " · via Openverse";
        co_return VesselPhoto{thumbnail, full, title, credit, true};
    }
    co_return std::nullopt;
}

}  // namespace vx::ships
