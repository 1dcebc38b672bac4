/*
 * Builds a session id from the clock's UTC second and keeps it distinct from the ids in the rows
 * it is given.
 */
#include "recording/session_ids.hpp"

#include <ctime>
#include <algorithm>

#include <fmt/format.h>

namespace vx::recording {

std::string new_session_id(const Clock& clock, const std::vector<Session>& rows) {
    const std::time_t now = static_cast<std::time_t>(clock.unix_s());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    const std::string base = fmt::format("ses-{:04}{:02}{:02}-{:02}{:02}{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                                         utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return unique_session_id(base, rows);
}

std::string unique_session_id(const std::string& base, const std::vector<Session>& rows) {
    auto taken = [&](const std::string& id) {
        return std::any_of(rows.begin(), rows.end(), [&](const Session& r) { return r.id == id; });
    };
    if (!taken(base)) return base;
    for (unsigned n = 2;; ++n) {
        // With rows "a" and "a-2", base "a" is taken, so is n = 2, and n = 3 returns "a-3".
        std::string id = fmt::format("{}-{}", base, n);
        if (!taken(id)) return id;
    }
}

}  // namespace vx::recording
