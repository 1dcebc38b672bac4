// Announcements: the download site's notice file, its last good copy in memory, and the notices
// valid today, cleaned and bounded, for the page. The task refreshes the copy 20 s after start and
// then every 12 hours; it pushes nothing.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vx::online {

namespace asio = boost::asio;

struct RawAnnouncement {
    std::string id, title, body, from, until, link, show_every;
};

struct Announcement {
    std::string id, title, body, link, show_every;
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const Announcement& a);

struct CalendarDate {
    int year = 0, month = 0, day = 0;
    auto operator<=>(const CalendarDate&) const = default;
};
std::optional<CalendarDate> parse_announcement_date(std::string_view text);
// Today in the machine's local time zone.
CalendarDate local_today();

// "bad announcement file: {}" on duplicate members, wrong types or text that is not one object.
Result<std::vector<RawAnnouncement>> parse_announcement_file(std::string_view text);

// Judges the raw entries in file order for one day (and logs what it skips).
std::vector<Announcement> judge_announcements(const std::vector<RawAnnouncement>& raw, CalendarDate today);

class AnnouncementStore {
public:
    explicit AnnouncementStore(std::string file_url) : url_(std::move(file_url)) {}

    // Fetches and parses the file; a good file replaces the cache, a failure keeps it.
    asio::awaitable<std::vector<Announcement>> fetch(CalendarDate today);
    std::vector<Announcement> current(CalendarDate today) const;
    // The command: from the cache once a fetch has begun, else the first fetch.
    asio::awaitable<std::vector<Announcement>> answer(CalendarDate today);

    const std::string& url() const { return url_; }

private:
    std::string url_;
    mutable std::mutex mutex_;
    std::vector<RawAnnouncement> cache_;
    std::atomic<bool> attempted_{false};
};

// The process-wide store against the configured download site.
AnnouncementStore& announcements();

}  // namespace vx::online
