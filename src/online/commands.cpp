/*
 * Binds the online services to named entries in the command table and builds the JSON bodies that
 * the community commands send. The handlers keep no state of their own: they look up the
 * process-wide connectivity record, announcement store or gateway access when they are called.
 * Submit, remove and report turn their arguments into a body and pass it to post_community, which
 * fails at once when there is no gateway token. The listing uses the same gateway routine but
 * returns its JSON.
 */
#include "online/commands.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"
#include "online/announcements.hpp"
#include "online/connectivity.hpp"
#include "online/gateway.hpp"
#include "online/online_tasks.hpp"
#include "online/update_check.hpp"

namespace vx::online {

using namespace core;
namespace bj = boost::json;

bj::value submit_body(const std::string& video_id, const std::string& name, double lat, double lon,
                      const std::vector<std::string>& tags) {
    // Without tags the array stays empty, so the body still carries "tags": [] rather than lacking
    // the member.
    bj::array t;
    for (const auto& s : tags) t.emplace_back(s);
    return json::sorted_object({{"lat", lat}, {"lon", lon}, {"name", bj::value(name)}, {"tags", std::move(t)},
                                {"videoId", bj::value(video_id)}});
}

bj::value remove_body(const std::string& video_id) { return json::sorted_object({{"videoId", bj::value(video_id)}}); }

bj::value report_body(const std::string& video_id, const std::string& reason) {
    return json::sorted_object({{"reason", bj::value(reason)}, {"videoId", bj::value(video_id)}});
}

namespace {

// The posting commands discard the gateway's answer.
asio::awaitable<Result<void>> post_community(std::string path, bj::value body) {
    // The access object is a temporary that gateway_request takes by reference; it lives until
    // this whole co_await expression ends, so it must be awaited here and not stored for later.
    auto r = co_await gateway_request("POST", std::move(path), std::move(body), default_gateway_access());
    if (!r) co_return err(r.error());
    co_return ok();
}

}  // namespace

void register_online_commands(CommandRegistry& reg) {
    reg.sync<>("connectivity_status", 7, {}, [](CommandContext&) -> Result<ConnectivityStatus> {
        return connectivity().snapshot();
    });
    reg.async<>("connectivity_recheck", 7, {}, [](CommandContext& c) -> asio::awaitable<Result<ConnectivityStatus>> {
        co_return co_await connectivity_recheck(c.app, product_monitor_deps());
    });
    reg.async<>("check_for_update", 7, {}, [](CommandContext&) -> asio::awaitable<Result<UpdateCheckResult>> {
        auto r = co_await check_for_update(default_download_site());
        // Noted only when a newer version was found; the outcome of noting is dropped, so it
        // cannot change the reply.
        if (!r.up_to_date) (void)note_notified_version(r.latest);
        co_return r;
    });
    reg.async<>("announcements_current", 7, {},
                [](CommandContext&) -> asio::awaitable<Result<std::vector<Announcement>>> {
                    co_return co_await announcements().answer(local_today());
                });
    reg.async<Text, Text, Number, Number, Opt<TextList>>(
        "community_submit", 7, {"videoId", "name", "lat", "lon", "tags"},
        [](CommandContext&, std::string video_id, std::string name, double lat, double lon,
           std::optional<std::vector<std::string>> tags) -> asio::awaitable<Result<void>> {
            // An omitted tag list is treated as an empty one.
            co_return co_await post_community("/community", submit_body(video_id, name, lat, lon, tags.value_or(std::vector<std::string>{})));
        });
    reg.async<Text>("community_remove", 7, {"videoId"},
                    [](CommandContext&, std::string video_id) -> asio::awaitable<Result<void>> {
                        co_return co_await post_community("/community?action=remove", remove_body(video_id));
                    });
    reg.async<Text, Opt<Text>>("community_report", 7, {"videoId", "reason"},
                               [](CommandContext&, std::string video_id,
                                  std::optional<std::string> reason) -> asio::awaitable<Result<void>> {
                                   // An omitted reason is sent as an empty string, so the member
                                   // is present either way.
                                   co_return co_await post_community("/community?action=report",
                                                                     report_body(video_id, reason.value_or("")));
                               });
    reg.async<>("community_list", 7, {}, [](CommandContext&) -> asio::awaitable<Result<bj::value>> {
        // With no body, the request carries no Content-Type. A 2xx answer that is not JSON arrives
        // here as null, not as an error.
        co_return co_await gateway_request("GET", "/community", std::nullopt, default_gateway_access());
    });
}

}  // namespace vx::online
