/*
 * Fetches a JSON file of announcements and picks those to show on a given day. The text is parsed
 * into raw entries, which the store caches unjudged; every answer then filters a copy of them
 * against the caller's date, so notices appear and expire without another fetch. Parsing is strict
 * and rejects the whole file, while judging skips single entries. answer() fetches only if no
 * fetch has been started before, otherwise it uses the cache.
 */
#include "online/announcements.hpp"

#include <boost/json.hpp>

#include <ctime>

#include "base/json.hpp"
#include "base/log.hpp"
#include "net/endpoints.hpp"
#include "net/gateway_client.hpp"
#include "net/http_client.hpp"
#include "base/text.hpp"
#include "online/update_check.hpp"
#include "shell/asset_request.hpp"

namespace vx::online {
namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

Result<RawAnnouncement> read_entry(const bj::value& v) {
    if (!v.is_object()) return err("an announcement is not a JSON object");
    RawAnnouncement a;
    for (auto [key, field] : {std::pair{"id", &a.id}, std::pair{"title", &a.title}, std::pair{"body", &a.body},
                              std::pair{"from", &a.from}, std::pair{"until", &a.until}, std::pair{"link", &a.link},
                              std::pair{"showEvery", &a.show_every}}) {
        const bj::value* m = v.as_object().if_contains(key);
        // A missing member leaves its field as it was, so judging later decides whether the entry
        // can do without it. A member that is present but null is not a string and fails.
        if (m == nullptr) continue;
        if (!m->is_string()) return err(std::string("member ") + key + " is not a string");
        *field = std::string(m->as_string());
    }
    return a;
}

// "always" in any mix of ASCII cases: setting bit 5 turns exactly 'A'..'Z' into the lower-case
// letters this word is made of.
bool is_always(std::string_view s) {
    constexpr std::string_view kAlways = "always";
    if (s.size() != kAlways.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((s[i] | 0x20) != kAlways[i]) return false;
    }
    return true;
}

}  // namespace

void tag_invoke(bj::value_from_tag, bj::value& v, const Announcement& a) {
    bj::object o;
    o["id"] = a.id;
    o["title"] = a.title;
    o["body"] = a.body;
    o["link"] = a.link;
    o["showEvery"] = a.show_every;
    v = std::move(o);
}

std::optional<CalendarDate> parse_announcement_date(std::string_view text) {
    const std::string_view s = trim_space(text);
    // The length is checked first, so the fixed positions read here and below exist. "2025-03-07"
    // gives num(0, 4) = 2025, num(5, 2) = 3 and num(8, 2) = 7; "2025-3-7" is refused for its
    // length.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    }
    auto num = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    CalendarDate d{num(0, 4), num(5, 2), num(8, 2)};
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31) return std::nullopt;
    return d;
}

CalendarDate local_today() {
    const std::time_t now = std::time(nullptr);
    // localtime_r fills this local buffer, where localtime would share one between threads.
    // tm_year counts from 1900 and tm_mon from 0, hence the additions below.
    std::tm tm{};
    localtime_r(&now, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

Result<std::vector<RawAnnouncement>> parse_announcement_file(std::string_view text) {
    const std::string_view body = strip_byte_order_marks(text);
    // An empty file, or one with nothing but byte order marks, means no announcements and is not
    // an error. The same goes for an object without the "announcements" member.
    if (body.empty()) return std::vector<RawAnnouncement>{};
    auto doc = json::parse_unique_keys(body);
    if (!doc) return err("bad announcement file: " + doc.error());
    if (!doc->is_object()) return err("bad announcement file: expected a JSON object");
    std::vector<RawAnnouncement> out;
    const bj::value* list = doc->as_object().if_contains("announcements");
    if (list == nullptr) return out;
    if (!list->is_array()) return err("bad announcement file: member announcements is not an array");
    for (const auto& v : list->as_array()) {
        auto a = read_entry(v);
        // One malformed entry fails the whole file, so fetch() keeps the earlier cache instead of
        // taking half a list.
        if (!a) return err("bad announcement file: " + a.error());
        out.push_back(std::move(*a));
    }
    return out;
}

std::vector<Announcement> judge_announcements(const std::vector<RawAnnouncement>& raw, CalendarDate today) {
    std::vector<Announcement> out;
    for (const auto& r : raw) {
        const std::string id(trim_space(r.id));
        if (id.empty()) {
            log::info("announce", "an entry has no id - skipped (the id is what a dismissal remembers)");
            continue;
        }
        const std::string_view title = trim_space(r.title), body = trim_space(r.body);
        if (title.empty() || body.empty()) {
            log::info("announce", "{} has an empty title or body - skipped", log_quoted(id));
            continue;
        }
        auto from = parse_announcement_date(r.from), until = parse_announcement_date(r.until);
        if (!from || !until) {
            log::info("announce", "{} has an unreadable from/until ({}..{}) - skipped", log_quoted(id), log_quoted(r.from),
                      log_quoted(r.until));
            continue;
        }
        // Both ends count: an entry with from and until set to the same day shows on that day.
        if (today < *from || today > *until) continue;
        Announcement a{id, truncate_chars(title, 200), truncate_chars(body, 4000), "", "once"};
        const std::string_view link = trim_space(r.link);
        if (link.size() > 8 && link.starts_with("https://")) {
            a.link = std::string(link);
        } else if (!link.empty()) {
            log::info("announce", "link {} is not https:// - showing the notice without it", log_quoted(link));
        }
        if (is_always(trim_space(r.show_every))) a.show_every = "always";
        // Duplicates are looked for among accepted entries only. If the first entry with id "a"
        // has expired and a second one is current, the second is shown.
        bool seen = false;
        for (const auto& o : out) seen = seen || o.id == a.id;
        if (seen) {
            log::info("announce", "duplicate id {} - keeping the first", log_quoted(id));
            continue;
        }
        out.push_back(std::move(a));
    }
    return out;
}

asio::awaitable<std::vector<Announcement>> AnnouncementStore::fetch(CalendarDate today) {
    // Set before the first suspension, so an answer() that comes while the download runs returns
    // the cache instead of starting another. It stays set after a failure, so only a direct
    // fetch() tries again.
    attempted_.store(true);
    auto text = co_await fetch_site_text(url_);
    auto fetched = text ? parse_announcement_file(*text) : Result<std::vector<RawAnnouncement>>(err(text.error()));
    if (fetched) {
        // The lock is taken only after the download and parsing are done, and covers just the
        // swap. On failure the cache is left alone, and the result below is judged from the
        // earlier entries.
        std::lock_guard lock(mutex_);
        cache_ = std::move(*fetched);
    } else {
        log::info("announce", "{} unavailable ({}) - showing nothing new", url_, fetched.error());
    }
    co_return current(today);
}

std::vector<Announcement> AnnouncementStore::current(CalendarDate today) const {
    std::vector<RawAnnouncement> copy;
    {
        std::lock_guard lock(mutex_);
        // Copying under the lock lets the judging, with its logging, run without holding up a
        // fetch() that wants to store new entries.
        copy = cache_;
    }
    return judge_announcements(copy, today);
}

asio::awaitable<std::vector<Announcement>> AnnouncementStore::answer(CalendarDate today) {
    if (attempted_.load()) co_return current(today);
    co_return co_await fetch(today);
}

AnnouncementStore& announcements() {
    // Built once, on the first call, even when several threads arrive together. The endpoint is
    // read at that moment and the address stays the same for the rest of the process.
    static AnnouncementStore store(net::endpoint("vantorix_download") + "/download/announcement.json");
    return store;
}

}  // namespace vx::online
