/*
 * Answers a lookup of one catalogue number from a cache or, when that has nothing fresh, from one
 * HTTP request whose JSON body is reduced to display labels. The number is normalised first, and
 * that text is both cache key and query value, so differently padded spellings share an entry. The
 * outcome is stored even when it is empty, and its content then decides how long it is served. The
 * cache locks only inside its own two methods, not across the network wait, so two lookups of one
 * uncached number may both send a request.
 */
#include "satellites/satcat_lookup.hpp"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "base/json.hpp"
#include "net/endpoints.hpp"
#include "satellites/tle_catalog.hpp"

namespace vx::satellites {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

using Table = std::map<std::string_view, std::string_view>;

// The tables hold views of string literals, which stay valid for the whole run. Codes are matched
// exactly, case included.
const Table kObjectTypes = {{"PAY", "Payload"}, {"R/B", "Rocket body"}, {"DEB", "Debris"}, {"UNK", "Unknown"}};

const Table kStatuses = {{"+", "Operational"},      {"-", "Nonoperational"}, {"P", "Partially operational"},
                         {"B", "Backup / standby"}, {"S", "Spare"},          {"X", "Extended mission"},
                         {"D", "Decayed"},          {"?", "Unknown"}};

const Table kRcsSizes = {{"SMALL", "Small (< 0.1 m\u00b2)"},
                         {"MEDIUM", "Medium (0.1\u20131 m\u00b2)"},
                         {"LARGE", "Large (> 1 m\u00b2)"}};

const Table kLaunchSites = {
    {"AFETR", "Cape Canaveral, USA"}, {"AFWTR", "Vandenberg, USA"}, {"FRGUI", "Kourou, French Guiana"},
    {"JSC", "Jiuquan, China"}, {"KODAK", "Kodiak, Alaska, USA"}, {"KSC", "Kennedy Space Center, USA"},
    {"KSCUT", "Uchinoura, Japan"}, {"KYMSC", "Kapustin Yar, Russia"}, {"MAHIA", "Mahia, New Zealand"},
    {"NSC", "Naro, South Korea"}, {"PLMSC", "Plesetsk, Russia"}, {"SEAL", "Sea Launch (Pacific)"},
    {"SEMLS", "Semnan, Iran"}, {"SRILR", "Satish Dhawan (Sriharikota), India"}, {"TANSC", "Tanegashima, Japan"},
    {"TSC", "Taiyuan, China"}, {"TYMSC", "Baikonur, Kazakhstan"}, {"VOSTO", "Vostochny, Russia"},
    {"WLPIS", "Wallops Island, USA"}, {"WSC", "Wenchang, China"}, {"XSC", "Xichang, China"},
    {"YAVNE", "Palmachim, Israel"}};

const Table kOwners = {
    {"ABS", "Asia Broadcast Satellite"}, {"ARGN", "Argentina"}, {"AUS", "Australia"}, {"BEL", "Belgium"},
    {"BRAZ", "Brazil"}, {"CA", "Canada"}, {"CIS", "Russia / CIS"}, {"CZCH", "Czechia"}, {"DEN", "Denmark"},
    {"EGYP", "Egypt"}, {"ESA", "European Space Agency"}, {"EUME", "EUMETSAT"}, {"EUTE", "Eutelsat"},
    {"FIN", "Finland"}, {"FR", "France"}, {"FRG", "Germany"}, {"GER", "Germany"}, {"GLOB", "Globalstar"},
    {"GLOBAL", "Globalstar"}, {"GREC", "Greece"}, {"IND", "India"}, {"INDO", "Indonesia"}, {"IRAN", "Iran"},
    {"IRID", "Iridium"}, {"ISRA", "Israel"}, {"ISS", "International (ISS partners)"}, {"IT", "Italy"},
    {"ITSO", "Intelsat"}, {"JPN", "Japan"}, {"LUXE", "Luxembourg"}, {"MALA", "Malaysia"}, {"MEX", "Mexico"},
    {"NATO", "NATO"}, {"NETH", "Netherlands"}, {"NKOR", "North Korea"}, {"NL", "Netherlands"}, {"NOR", "Norway"},
    {"NZ", "New Zealand"}, {"ORB", "Orbcomm"}, {"POL", "Poland"}, {"PORT", "Portugal"}, {"PRC", "China"},
    {"RP", "Philippines"}, {"SAFR", "South Africa"}, {"SAUD", "Saudi Arabia"}, {"SES", "SES"},
    {"SING", "Singapore"}, {"SKOR", "South Korea"}, {"SPN", "Spain"}, {"SWED", "Sweden"},
    {"SWTZ", "Switzerland"}, {"TBD", "To be determined"}, {"THAI", "Thailand"}, {"TURK", "T\u00fcrkiye"},
    {"UAE", "United Arab Emirates"}, {"UK", "United Kingdom"}, {"US", "United States"}, {"VTNM", "Vietnam"}};

// Folds each unusable case into none: no object, no such key, a value that is not a string, or a
// text that trims to nothing. The view points into the document, so the returned copy is what lets
// the text outlive it.
std::optional<std::string> text_member(const bj::object* o, std::string_view key) {
    if (!o) return std::nullopt;
    const bj::value* v = o->if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    std::string_view t = trim_unicode(v->get_string());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// A code the table lacks is passed through unchanged, so it is shown raw instead of being lost:
// with kOwners "PRC" becomes "China", while an unlisted "XYZ" stays "XYZ".
std::optional<std::string> labelled(const Table& table, std::optional<std::string> code) {
    if (!code) return std::nullopt;
    auto it = table.find(*code);
    return it == table.end() ? std::move(code) : std::string(it->second);
}

// Built on first use; the language makes that initialisation happen once even when threads race to
// it.
SatcatCache& process_cache() {
    static SatcatCache cache;
    return cache;
}

}  // namespace

void tag_invoke(bj::value_from_tag, bj::value& jv, const SatcatInfo& s) {
    auto field = [](const std::optional<std::string>& v) { return v ? bj::value(*v) : bj::value(nullptr); };
    bj::object o;
    o.emplace("object_type", field(s.object_type));
    o.emplace("country", field(s.country));
    o.emplace("launch_date", field(s.launch_date));
    o.emplace("launch_site", field(s.launch_site));
    o.emplace("decay_date", field(s.decay_date));
    o.emplace("rcs_size", field(s.rcs_size));
    o.emplace("status", field(s.status));
    jv = std::move(o);
}

std::optional<std::string> normalise_norad(std::string_view norad) {
    std::string_view s = trim_unicode(norad);
    while (!s.empty() && s.front() == '0') s.remove_prefix(1);
    // An input of zeros alone, such as "000", is empty by now and needs its own test, since all_of
    // is true for an empty range. " 00025544 " comes out as "25544".
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::string(s);
}

std::optional<SatcatInfo> satcat_info_from_body(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc || !doc->is_array() || doc->get_array().empty()) return std::nullopt;
    // Null when the first element is not an object. The lookups below all accept null, so each
    // field then stays empty and the final check gives none.
    const bj::object* rec = doc->get_array()[0].if_object();
    SatcatInfo info;
    info.object_type = labelled(kObjectTypes, text_member(rec, "OBJECT_TYPE"));
    info.country = labelled(kOwners, text_member(rec, "OWNER"));
    info.launch_date = text_member(rec, "LAUNCH_DATE");
    info.launch_site = labelled(kLaunchSites, text_member(rec, "LAUNCH_SITE"));
    info.decay_date = text_member(rec, "DECAY_DATE");
    info.status = labelled(kStatuses, text_member(rec, "OPS_STATUS_CODE"));
    const bj::value* rcs = rec ? rec->if_contains("RCS") : nullptr;
    double rcs_number = 0;
    const bool numeric = rcs && rcs->is_number();
    if (numeric) rcs_number = rcs->to_number<double>();
    // A positive number wins over a size class: 12.5 gives "12.50 m²". Zero, a negative number or
    // a missing RCS falls through to RCS_SIZE, and without that to RCS read as text, which gives
    // none if RCS was a number.
    if (numeric && rcs_number > 0) {
        info.rcs_size = fmt::format("{:.2f} m\u00b2", rcs_number);
    } else if (auto size = text_member(rec, "RCS_SIZE")) {
        info.rcs_size = labelled(kRcsSizes, std::move(size));
    } else {
        info.rcs_size = labelled(kRcsSizes, text_member(rec, "RCS"));
    }
    // A launch site, status or size alone does not make a record.
    if (!info.object_type && !info.country && !info.launch_date) return std::nullopt;
    return info;
}

// The two layers of optional differ: no Hit means the caller has to fetch, while a Hit with empty
// info means the number is already known to give nothing. An expired entry stays in the map until
// store overwrites it.
std::optional<SatcatCache::Hit> SatcatCache::find(const std::string& key, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // The cast drops fractions, so a "not found" aged 43199.9 seconds counts as 43199 and is still
    // served; at 43200 it is not.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.fetched);
    const auto lifetime = it->second.info ? kSatcatFoundLifetime : kSatcatMissingLifetime;
    if (age >= lifetime) return std::nullopt;
    return Hit{it->second.info};
}

void SatcatCache::store(const std::string& key, std::optional<SatcatInfo> info,
                        std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    entries_[key] = Entry{std::move(info), now};
}

// The parameters are taken by value so that they live in the coroutine across its suspension. The
// clock and cache are plain pointers in env, and their owner must keep them alive until the
// coroutine ends.
boost::asio::awaitable<std::optional<SatcatInfo>> get_satellite_info(std::string norad, SatcatEnv env) {
    auto key = normalise_norad(norad);
    if (!key) co_return std::nullopt;
    Clock& clock = env.clock ? *env.clock : system_clock();
    SatcatCache& cache = env.cache ? *env.cache : process_cache();
    // Returns a remembered "not found" as well, without a request.
    if (auto hit = cache.find(*key, clock.steady())) co_return hit->info;

    std::optional<SatcatInfo> info;
    auto builder = net::HttpClient::builder().user_agent("vantorix/0.1 (satellite catalog lookup)").timeout(8s);
    if (env.transport) builder.transport(env.transport);
    if (auto client = builder.build()) {
        const std::string base = env.base_url.empty() ? net::endpoint("celestrak") : env.base_url;
        // The status is not looked at: an error page simply fails to parse as a record.
        net::HttpResult res =
            co_await client->send(net::HttpRequest::get(base + "/satcat/records.php?CATNR=" + *key + "&FORMAT=json"));
        if (res.ok()) info = satcat_info_from_body(res.response().body);
    }
    // The clock is read again because the request may have taken seconds; the lifetime runs from
    // the answer, not from the question.
    cache.store(*key, info, clock.steady());
    co_return info;
}

}  // namespace vx::satellites
