// The update check: reads the download site's version manifest, compares its version with the
// running one and offers a download address. The command answers the manual check; the task
// checks 15 minutes after start and then every 12 hours, pushing `update-available` once per
// version text.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/shell.hpp"

namespace vx::online {

namespace asio = boost::asio;

inline constexpr std::string_view kRunningVersion = "1.1.0";

struct Manifest {
    std::string version, released, url, notes;
};

struct UpdateCheckResult {
    std::string current;
    std::string latest;
    std::string url;
    std::string notes;
    bool up_to_date = true;
    bool reachable = true;
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const UpdateCheckResult& r);

// Where the manifest lives and which host makes up the accepted download addresses.
struct DownloadSite {
    std::string base_url;  // the manifest is base_url + "/download/version.json"
    std::string host;      // prefixes and the canonical address are https:// + host (or www.host)
    std::string manifest_url() const { return base_url + "/download/version.json"; }
    // The download page: on this platform the offer points at the page, not an installer.
    std::string canonical_url() const { return "https://" + host + "/download/index.html"; }
    std::array<std::string, 2> accepted_prefixes() const {
        return {"https://" + host + "/download/", "https://www." + host + "/download/"};
    }
};
DownloadSite default_download_site();

struct NumericVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const NumericVersion&) const = default;
};
std::optional<NumericVersion> parse_numeric_version(std::string_view text);

// "bad manifest: {}" on duplicate members, non-string members or text that is not one object.
Result<Manifest> parse_update_manifest(std::string_view text);
UpdateCheckResult up_to_date_result(const DownloadSite& site);
UpdateCheckResult evaluate_update_manifest(const Manifest& m, const DownloadSite& site);

// One GET of a download-site file with a fresh client ("Vantorix/1.1.0", 10 s, at most 2
// redirects): the body as text, or the client's error or "HTTP {code}".
asio::awaitable<Result<std::string>> fetch_site_text(const std::string& url);

// One check with a fresh client; every failure is a result with reachable false.
asio::awaitable<UpdateCheckResult> check_for_update(const DownloadSite& site);

// True (and stored) when the text differs from the last version the user was told of.
bool note_notified_version(const std::string& latest);

// The task's report of one result: logs and emits when it is a new offer.
void announce_if_new(shell::AppHandle& app, const UpdateCheckResult& r);

}  // namespace vx::online
