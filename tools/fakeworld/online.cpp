// The vendor's own services and the connectivity probe hosts, with switches a test or a person can
// flip while the app runs:
//
//   GET /control/online?down=1            probes, gateway and download site stop answering
//                      &gateway=0         only the gateway stops answering
//                      &captive=1         probe 1 answers 200 with a portal's HTML page
//                      &probe503=1        probe 1 answers 503 (probe 2 still answers)
//                      &newer=1           the version file offers 1.2.0
//                      &announce=1        the notice file holds a notice for today (and one
//                                         that has ended and one that has not begun)
//
// Each reply is the switches as JSON. The gateway speaks HTTPS with the stand-in's root
// (stand_in_pki); when VANTORIX_GATEWAY_TEST_ROOT names a file, the root is written there for the
// app to trust (the AIS stream's TLS listener serves the same root).
#include <boost/json.hpp>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "net/gateway_client.hpp"
#include "service.hpp"
#include "snapshot_tree.hpp"
#include "support/loopback_server.hpp"

namespace fakeworld {
namespace {

namespace bj = boost::json;
using vx::test::Exchange;
using vx::test::RecordedRequest;

// A camera as the community list returns it. The tags stay a JSON array just as they were posted,
// with no check on the elements.
struct Camera {
    std::string video_id, name;
    double lat = 0, lon = 0;
    bj::array tags;
};

// Today's date in the local time zone, moved by whole days of 86400 seconds: -1 gives yesterday,
// 30 a day next month or so.
std::string local_date(int days_from_today) {
    std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days_from_today) * 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Two loopback servers over one set of switches: the plain one plays both probe hosts and the
// download site, told apart by path prefix, and the TLS one plays the gateway. control() runs on
// behalf of the main server and changes what both do from their next request on.
class Online {
public:
    // Both handlers capture `this`, so the object must stay at one address for as long as the
    // servers run.
    Online()
        : sites_([this](const RecordedRequest& r, Exchange& ex) { site(r, ex); }),
          gateway_([this](const RecordedRequest& r, Exchange& ex) { gateway(r, ex); },
                   vx::test::TlsIdentity{stand_in_pki().leaf_pem, stand_in_pki().leaf_key_pem}) {
        cameras_.push_back({"fwHarbour01", "Harbour east view", 60.1675, 24.9800, {"port", "harbor"}});
        cameras_.push_back({"fwSkyline02", "City skyline", 40.7128, -74.006, {"city", "skyline"}});
    }

    std::string site_url(const std::string& path) const { return sites_.url(path); }
    // Drops the trailing slash, so that a path such as /v1/session can be added without doubling
    // it.
    std::string gateway_url() const {
        std::string u = gateway_.url("/");
        u.pop_back();
        return u;
    }

    // Changes just the switches named with a non-empty value and leaves the others as they are, so
    // a call without parameters reports the state. 1, true and on switch on; any other value
    // switches off.
    Response control(const Request& r) {
        auto flag = [&](const char* key, std::atomic<bool>& slot) {
            if (auto v = r.param(key); !v.empty()) slot = v == "1" || v == "true" || v == "on";
        };
        flag("down", down_);
        flag("captive", captive_);
        flag("probe503", probe503_);
        flag("newer", newer_);
        flag("announce", announce_);
        // Stored the other way round from its parameter: gateway=0 sets gateway_off_, and the
        // reply turns it back and shows "gateway": false.
        if (auto v = r.param("gateway"); !v.empty()) gateway_off_ = !(v == "1" || v == "true" || v == "on");
        bj::object o;
        o["down"] = down_.load();
        o["gateway"] = !gateway_off_.load();
        o["captive"] = captive_.load();
        o["probe503"] = probe503_.load();
        o["newer"] = newer_.load();
        o["announce"] = announce_.load();
        return Response::json(vx::json::to_text(o));
    }

private:
    static void reply(Exchange& ex, int status, const std::string& body, const char* type = "application/json") {
        ex.respond(status, body, {{"Content-Type", type}});
    }

    // `down` is tested before any path, so it covers the probes and the download files alike. For
    // probe 1 captive wins over probe503 when both are set.
    void site(const RecordedRequest& r, Exchange& ex) {
        if (down_) return ex.close_after();
        // Without a '?' find() gives npos and substr() keeps the whole target.
        const std::string path = r.target.substr(0, r.target.find('?'));
        if (path == "/probe-aggregator/v2/sqk/7700") {
            if (captive_) return reply(ex, 200, "<!doctype html><title>Hotel Wi-Fi</title><p>Sign in to continue</p>", "text/html");
            if (probe503_) return reply(ex, 503, R"({"msg":"busy"})");
            return reply(ex, 200, R"({"ac":[],"msg":"No error","total":0})");
        }
        // A HEAD reply carries no body, so the "{}" is left out for it.
        if (path == "/probe-basemap/gl/dark-matter-gl-style/style.json") return reply(ex, 200, r.method == "HEAD" ? "" : "{}");
        if (path == "/site/download/version.json") {
            if (newer_) {
                return reply(ex, 200, R"({"version":"1.2.0","released":"2026-03-01","url":"https://vantorix.app/download/index.html",)"
                                      R"("notes":"Faster maps and community cameras on the globe."})");
            }
            return reply(ex, 200, R"({"version":"1.1.0","released":"2026-01-15","url":"","notes":""})");
        }
        if (path == "/site/download/announcement.json") return reply(ex, 200, announcement_file());
        reply(ex, 404, R"({"error":"no such file"})");
    }

    // Built for each request, so its dates follow the current day. With the switch off it is still
    // a valid file, holding an empty list.
    std::string announcement_file() const {
        bj::array list;
        if (announce_) {
            auto notice = [&](const char* id, const char* title, const char* body, std::string from, std::string until,
                              const char* link) {
                list.push_back(bj::object{{"id", id}, {"title", title}, {"body", body}, {"from", from},
                                          {"until", until}, {"link", link}, {"showEvery", "once"}});
            };
            // The body holds raw markup, including a link and an image with an onerror script, so
            // a client that renders it as HTML looks plainly different from one that shows text.
            // Running from yesterday to tomorrow keeps the notice current across midnight.
            notice("fw-welcome", "Welcome to the stand-in world",
                   "This notice comes from <b>fakeworld</b>.<br>Links <a href=\"https://example.invalid\">stay text</a>"
                   "<img src=x onerror=\"alert(1)\">.",
                   local_date(-1), local_date(1), "https://vantorix.app/news");
            // This one and the next lie wholly in the past and wholly in the future, which
            // exercises both ends of the client's date check.
            notice("fw-ended", "An ended notice", "Not shown: it ended last year.", local_date(-400), local_date(-365), "");
            notice("fw-later", "A later notice", "Not shown: it begins next month.", local_date(30), local_date(60), "");
        }
        return vx::json::to_text(bj::object{{"announcements", std::move(list)}});
    }

    // The order decides what needs a token: opening a session and the files of the snapshot tree
    // come before the check, all other routes after it.
    void gateway(const RecordedRequest& r, Exchange& ex) {
        if (down_ || gateway_off_) return ex.close_after();
        const auto q = r.target.find('?');
        // "/v1/community?action=remove" splits into the path "/v1/community" and the query
        // "action=remove".
        const std::string path = r.target.substr(0, q), query = q == std::string::npos ? "" : r.target.substr(q + 1);
        if (path == "/v1/session" && r.method == "POST") {
            std::lock_guard lock(mutex_);
            // Tokens run fw-1, fw-2 and so on. A new session doesn't end earlier ones, and the
            // 3600 seconds are only told to the client: no token is dropped here.
            const std::string token = "fw-" + std::to_string(++sessions_);
            tokens_.push_back(token);
            return reply(ex, 200, vx::json::to_text(bj::object{{"token", token}, {"expiresIn", 3600}}));
        }
        // True means the request has been answered, so nothing more may be sent on `ex`.
        if (ships_snapshot_tree().serve_static(r, ex)) return;
        if (!authorised(r)) return reply(ex, 401, R"({"error":"Your gateway session has expired."})");
        if (path == "/v1/community") return community(r, query, ex);
        if (path == "/v1/ships-snapshot") return ships_snapshot_tree().serve_legacy(r, ex);
        if (serve_camera_gateway(path, ex)) return;
        reply(ex, 404, R"({"error":"No such gateway route."})");
    }

    // Takes mutex_ itself, so it must not be called with the lock held: std::mutex isn't recursive
    // and the thread would block on itself. gateway() keeps to this by holding the lock only
    // inside its session branch.
    bool authorised(const RecordedRequest& r) {
        auto h = r.header("Authorization");
        if (!h || h->rfind("Bearer ", 0) != 0) return false;
        std::lock_guard lock(mutex_);
        for (const auto& t : tokens_) {
            // 7 is the length of "Bearer ", whose presence was tested above.
            if (h->substr(7) == t) return true;
        }
        return false;
    }

    // GET lists the cameras; any other method is read as a post whose query picks remove, report
    // or, by default, add. The lock is held throughout, so a list never shows a half-made change.
    void community(const RecordedRequest& r, const std::string& query, Exchange& ex) {
        std::lock_guard lock(mutex_);
        if (r.method == "GET") {
            bj::array list;
            for (const auto& c : cameras_) {
                list.push_back(bj::object{{"videoId", c.video_id}, {"name", c.name}, {"lat", c.lat}, {"lon", c.lon}, {"tags", c.tags}});
            }
            return reply(ex, 200, vx::json::to_text(bj::object{{"cameras", std::move(list)}}));
        }
        auto body = vx::json::parse(r.body);
        // The order matters: each test makes the next one valid, from parsed to object to key
        // present to string.
        if (!body || !body->is_object() || !body->as_object().if_contains("videoId") ||
            !body->at("videoId").is_string()) {
            return reply(ex, 400, R"({"error":"The request body is not what the gateway expects."})");
        }
        const std::string id(body->at("videoId").as_string());
        // The whole query is compared, so action has to be its only parameter; anything else falls
        // through to adding a camera.
        if (query == "action=remove") {
            auto before = cameras_.size();
            std::erase_if(cameras_, [&](const Camera& c) { return c.video_id == id; });
            // An unchanged size means no camera had this id.
            if (before == cameras_.size()) return reply(ex, 403, R"({"error":"Only the poster can remove this camera."})");
            return reply(ex, 200, R"({"ok":true,"message":"Removed."})");
        }
        if (query == "action=report") return reply(ex, 200, R"({"ok":true})");
        // A video id starting with "notlive" stands for a stream that fails the gateway's rules.
        if (id.rfind("notlive", 0) == 0) {
            return reply(ex, 422, R"({"error":"That stream is not live right now, or it has been live for less than 24 hours."})");
        }
        const auto& o = body->as_object();
        // Only the id is required. A missing or wrongly typed field falls back: the name to the
        // id, the coordinates to 0, the tags to an empty array. to_number() also takes whole
        // numbers, so a lat of 60 works.
        Camera c{id, o.contains("name") && o.at("name").is_string() ? std::string(o.at("name").as_string()) : id,
                 o.contains("lat") && o.at("lat").is_number() ? o.at("lat").to_number<double>() : 0.0,
                 o.contains("lon") && o.at("lon").is_number() ? o.at("lon").to_number<double>() : 0.0,
                 o.contains("tags") && o.at("tags").is_array() ? o.at("tags").as_array() : bj::array{}};
        // Posting an id again replaces the old entry and moves it to the end, so the list holds no
        // id twice.
        std::erase_if(cameras_, [&](const Camera& k) { return k.video_id == id; });
        cameras_.push_back(std::move(c));
        reply(ex, 200, R"({"ok":true})");
    }

    // Atomic because control() sets them while the servers' handlers read them, without a lock.
    std::atomic<bool> down_{false}, gateway_off_{false}, captive_{false}, probe503_{false}, newer_{false}, announce_{false};
    // Guards tokens_, cameras_ and sessions_.
    std::mutex mutex_;
    std::vector<std::string> tokens_;
    std::vector<Camera> cameras_;
    int sessions_ = 0;
    // The servers are declared last, so the state their handlers use is built before them and
    // destroyed after them.
    vx::test::LoopbackServer sites_;
    vx::test::LoopbackServer gateway_;
};

}  // namespace

void mount_online(Server& server, World&, Endpoints& endpoints) {
    // The route's lambda holds a copy of this pointer, which keeps the object and its two servers
    // alive after this function returns.
    auto svc = std::make_shared<Online>();
    server.route("/control/online", [svc](const Request& r) { return svc->control(r); });
    // Skipped when the variable is unset or empty. A failed write is just logged and the services
    // are mounted all the same.
    if (const char* file = std::getenv(vx::net::kGatewayTestRootEnv); file && *file) {
        if (auto w = vx::write_file_atomic(file, stand_in_pki().root_pem); !w) {
            vx::log::info("fakeworld", "cannot write the stand-in's root to {}: {}", file, w.error());
        }
    }
    // Full URLs: these services listen on servers of their own (TLS for the gateway).
    endpoints["probe_aggregator"] = svc->site_url("/probe-aggregator");
    // These prefixes must match the paths site() compares: a client adds the rest, such as
    // /gl/dark-matter-gl-style/style.json.
    endpoints["probe_basemap"] = svc->site_url("/probe-basemap");
    endpoints["vantorix_download"] = svc->site_url("/site");
    endpoints["vantorix_gateway"] = svc->gateway_url();
}

}  // namespace fakeworld
