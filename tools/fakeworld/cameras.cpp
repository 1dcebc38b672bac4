// The camera services: the gateway's catalogue, road-camera list and bearer-only frames (answered
// by the gateway of mount_online), and on the main server the agencies' still frames, a live HLS
// stream with a sliding playlist, and video-platform embed pages. Deterministic: the catalogue
// and the list follow from --cameras alone; frames cycle through the images made at build time.
//
//   GET /control/cameras?catalog=F&roadcams=F&frames=F    F: ok, 401once, 401, 403, 302, 503,
//                                                          503num, 204, html, slow
//
// Each reply is the switches as JSON.
//
// Keyed sources: netraveldata (user fw-user, password fw-pass; static and dynamic feeds, images)
// and Trafikverket (key fw-trafikverket-key; the page's POST answered with CORS).
#include <boost/json.hpp>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "service.hpp"

#ifndef FAKEWORLD_MEDIA_DIR
#define FAKEWORLD_MEDIA_DIR ""
#endif

namespace fakeworld {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

const char* const kTags[8][2] = {{"airport", "airport"}, {"harbor", "port"}, {"coastal", "waterfront"}, {"street", "traffic"},
                                 {"city", "skyline"},    {"nature", "river"}, {"rail", "transit"},      {"weather", "space"}};
const char* const kCities[8][2] = {{"Reykjavik", "Iceland"},   {"Lisbon", "Portugal"},  {"Nairobi", "Kenya"},
                                   {"Osaka", "Japan"},          {"Santiago", "Chile"},   {"Vancouver", "Canada"},
                                   {"Perth", "Australia"},      {"Helsinki", "Finland"}};

// A small deterministic generator (splitmix64).
struct Mix {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

std::string read_all(const fs::path& p) {
    auto r = vx::read_file(p);
    return r ? *r : std::string();
}

class Cameras {
public:
    explicit Cameras(std::size_t count) : count_(count) {
        const fs::path dir = FAKEWORLD_MEDIA_DIR;
        for (int i = 0; !dir.empty(); ++i) {
            auto f = read_all(dir / ("frame-" + std::to_string(i) + ".jpg"));
            if (f.empty()) break;
            frames_.push_back(std::move(f));
        }
        for (int i = 0; !dir.empty(); ++i) {
            auto f = read_all(dir / ("seg-" + std::to_string(i) + ".ts"));
            if (f.empty()) break;
            segments_.push_back(std::move(f));
        }
    }

    void set_urls(std::string main_base, std::string gateway_base) {
        std::lock_guard lock(mutex_);
        main_ = std::move(main_base);
        gateway_ = std::move(gateway_base);
    }

    Response control(const Request& r) {
        std::lock_guard lock(mutex_);
        for (const char* key : {"catalog", "roadcams", "frames"}) {
            if (auto v = r.param(key); !v.empty()) {
                faults_[key] = v;
                served_[key] = 0;
            }
        }
        bj::object o;
        for (const char* key : {"catalog", "roadcams", "frames"}) o[key] = faults_.count(key) ? faults_[key] : "ok";
        return Response::json(vx::json::to_text(o));
    }

    // The gateway's camera routes; false for any other path.
    bool serve_gateway(const std::string& path, vx::test::Exchange& ex) {
        std::string which;
        if (path == "/v1/catalog") which = "catalog";
        else if (path == "/v1/roadcams") which = "roadcams";
        else if (path.rfind("/v1/frames/", 0) == 0) which = "frames";
        else return false;
        if (fault(which, ex)) return true;
        if (which == "catalog") ex.respond(200, catalog(), {{"Content-Type", "application/json"}});
        else if (which == "roadcams") ex.respond(200, roadcams(), {{"Content-Type", "application/json"}});
        else ex.respond(200, next_frame(), {{"Content-Type", "image/jpeg"}, {"Cache-Control", "no-store"}});
        return true;
    }

    Response media(const Request& r) {
        if (r.path.rfind("/still/", 0) == 0) {
            Response out{200, "image/jpeg", next_frame(), {{"Cache-Control", "no-store"}}};
            return out;
        }
        if (r.path == "/hls/live.m3u8") return playlist();
        if (r.path.rfind("/hls/seg-", 0) == 0) {
            // seg-{sequence}.ts: the sequence picks one of the made segments.
            const auto n = std::strtoull(r.path.c_str() + 9, nullptr, 10);
            if (segments_.empty()) return Response::text(404, "no media in this build");
            return {200, "video/mp2t", segments_[n % segments_.size()], {{"Cache-Control", "no-store"}}};
        }
        return Response::text(404, "no such media");
    }

    // The video platform's embed pages: a small page naming what it embeds.
    Response embed(const Request& r) {
        std::string what = r.path;
        for (char& c : what) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-')) c = '_';
        }
        Response out{200, "text/html; charset=utf-8",
                     "<!doctype html><meta charset=utf-8><title>stand-in player</title>"
                     "<body style=\"margin:0;background:#111;color:#eee;font:16px sans-serif\">"
                     "<p id=fw-embed>Stand-in live stream " + what + "</p></body>",
                     {}};
        return out;
    }

    // netraveldata: Basic-authenticated static and dynamic feeds, and the camera images.
    Response netraveldata(const Request& r) {
        if (r.path.rfind("/api/v2/cctv/images/", 0) == 0 || r.path.rfind("/api/v1/cctv/images/", 0) == 0) {
            return {200, "image/jpeg", next_frame(), {{"Cache-Control", "no-store"}}};
        }
        auto auth = r.headers.find("authorization");
        // "fw-user:fw-pass"
        if (auth == r.headers.end() || auth->second != "Basic ZnctdXNlcjpmdy1wYXNz") return Response::json("", 401);
        bj::array out;
        for (int i = 0; i < 300; ++i) {
            const std::string id = (i % 3 == 0 ? "TT2_" : "CAM") + std::to_string(100 + i);
            if (r.path == "/api/v2/cctv/static") {
                bj::object point{{"latitude", 54.6 + (i % 20) * 0.05}, {"longitude", -2.5 + (i / 20) * 0.08}};
                out.push_back(bj::object{{"systemCodeNumber", id},
                                         {"definitions", bj::array{bj::object{{"point", point},
                                                                              {"shortDescription", "Stand-in junction " + std::to_string(i)},
                                                                              {"longDescription", "Tyne and Wear"}}}}});
            } else if (r.path == "/api/v2/cctv/dynamic") {
                out.push_back(bj::object{{"systemCodeNumber", id},
                                         {"dynamics", bj::array{bj::object{{"image", netravel_ + "/api/v1/cctv/images/" + id + ".jpg?ts=1"}}}}});
            } else {
                return Response::json("", 404);
            }
        }
        return Response::json(vx::json::to_text(out));
    }

    // Trafikverket: the page POSTs an XML query (answered with CORS) and reads the photos.
    Response trafikverket(const Request& r) {
        std::vector<std::pair<std::string, std::string>> cors = {{"Access-Control-Allow-Origin", "*"},
                                                                 {"Access-Control-Allow-Methods", "POST"},
                                                                 {"Access-Control-Allow-Headers", "Content-Type"}};
        if (r.method == "OPTIONS") return {204, "text/plain", "", cors};
        if (r.path.rfind("/photo/", 0) == 0) return {200, "image/jpeg", next_frame(), {{"Cache-Control", "no-store"}}};
        if (r.path != "/v2/data.json" || r.method != "POST") return {404, "text/plain", "no such route", cors};
        if (r.body.find("authenticationkey=\"fw-trafikverket-key\"") == std::string::npos) {
            return {401, "application/json", R"({"RESPONSE":{"RESULT":[{"ERROR":{"MESSAGE":"Invalid authentication"}}]}})", cors};
        }
        bj::array list;
        for (int i = 0; i < 1200; ++i) {
            char point[64];
            std::snprintf(point, sizeof point, "POINT (%.4f %.4f)", 12.0 + (i % 40) * 0.3, 56.0 + (i / 40) * 0.4);
            list.push_back(bj::object{{"Id", "SE_STA_CAMERA_" + std::to_string(i)}, {"Name", "Stand-in E4 camera " + std::to_string(i)},
                                      {"Geometry", bj::object{{"WGS84", point}}}, {"Active", true}, {"Deleted", false},
                                      {"PhotoUrl", main_ + "/trafikverket/photo/" + std::to_string(i) + ".jpg"},
                                      {"HasFullSizePhoto", i % 2 == 0}});
        }
        bj::object result{{"Camera", std::move(list)}};
        return {200, "application/json", vx::json::to_text(bj::object{{"RESPONSE", bj::object{{"RESULT", bj::array{std::move(result)}}}}}), cors};
    }

    void set_netravel(std::string base) { netravel_ = std::move(base); }

private:
    // Answers with the fault set for `which`; false when it is to be served normally.
    bool fault(const std::string& which, vx::test::Exchange& ex) {
        std::string f;
        {
            std::lock_guard lock(mutex_);
            f = faults_.count(which) ? faults_[which] : "ok";
            ++served_[which];
            if (f == "401once") f = served_[which] == 1 ? "401" : "ok";
        }
        const std::vector<std::pair<std::string, std::string>> js = {{"Content-Type", "application/json"}};
        if (f == "ok") return false;
        if (f == "401") return ex.respond(401, R"({"error":"Your gateway session has expired."})", js), true;
        if (f == "403") return ex.respond(403, R"({"error":"This build may not read the catalogue."})", js), true;
        if (f == "302") return ex.respond(302, "", {{"Location", "https://example.invalid/"}}), true;
        if (f == "503") return ex.respond(503, R"({"error":"maintenance"})", js), true;
        if (f == "503num") return ex.respond(503, R"({"error":5})", js), true;
        if (f == "204") return ex.respond(204, ""), true;
        if (f == "html") return ex.respond(200, "<!doctype html><title>Gateway</title><p>Down for maintenance</p>", {{"Content-Type", "text/html"}}), true;
        if (f == "slow") {
            ex.sleep(std::chrono::seconds(40));
            return ex.close_after(), true;
        }
        return false;
    }

    std::string next_frame() {
        if (frames_.empty()) return std::string("\xFF\xD8\xFF\xE0 stand-in frame", 20);
        return frames_[frame_counter_.fetch_add(1) % frames_.size()];
    }

    Response playlist() {
        // A sliding live window of four 2-second segments, numbered by the wall clock; the made
        // segments repeat, so each repeat begins with a discontinuity (its timestamps restart).
        const long long k = segments_.empty() ? 1 : static_cast<long long>(segments_.size());
        const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
        const long long first = now_ms / 2000 - 4;
        std::string p = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) +
                        "\n#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string((first + k - 1) / k) + "\n";
        for (long long s = first; s < first + 4; ++s) {
            if (s % k == 0) p += "#EXT-X-DISCONTINUITY\n";
            p += "#EXTINF:2.000,\nseg-" + std::to_string(s) + ".ts\n";
        }
        return {200, "application/vnd.apple.mpegurl", p, {{"Cache-Control", "no-store"}}};
    }

    std::string catalog() {
        std::lock_guard lock(mutex_);
        if (!catalog_.empty()) return catalog_;
        Mix mix{0xca3e7a};
        bj::array list;
        list.reserve(count_);
        for (std::size_t i = 0; i < count_; ++i) {
            const int t = static_cast<int>(i % 8);
            const auto& city = kCities[(i / 8) % 8];
            bj::object c;
            char id[32];
            std::snprintf(id, sizeof id, "fw-cam-%05zu", i);
            c["id"] = id;
            c["name"] = std::string(city[0]) + " " + kTags[t][0] + " view " + std::to_string(i);
            c["lat"] = std::round((mix.unit() * 130 - 60) * 1e5) / 1e5;
            c["lon"] = std::round((mix.unit() * 360 - 180) * 1e5) / 1e5;
            c["city"] = city[0];
            c["country"] = city[1];
            bj::array tags;
            tags.emplace_back(i % 16 == 1 ? "HARBOR" : kTags[t][0]);
            tags.emplace_back(kTags[t][1]);
            c["tags"] = std::move(tags);
            switch (i % 4) {
            case 0: c["videoId"] = "fwVid" + std::to_string(i); break;
            case 1: c["channelId"] = "UCfw" + std::to_string(i); break;
            case 2:
                c["type"] = "iframe";
                c["url"] = main_ + "/youtube/fw-page/" + std::to_string(i);
                break;
            default: c["youtubeSearch"] = true;
            }
            if (i % 4 == 0) c["youtubeSearch"] = c["name"];
            list.push_back(std::move(c));
        }
        // The first camera sits where the demo opens, so a person finds one at once.
        if (!list.empty()) {
            list[0].as_object()["lat"] = 60.1699;
            list[0].as_object()["lon"] = 24.9384;
            list[0].as_object()["name"] = "Helsinki harbour <b>live</b>";
            list[0].as_object()["city"] = "Helsinki";
            list[0].as_object()["country"] = "Finland";
        }
        catalog_ = vx::json::to_text(bj::object{{"cameras", std::move(list)}});
        return catalog_;
    }

    std::string roadcams() {
        std::lock_guard lock(mutex_);
        bj::array list;
        std::size_t video = 0, still = 0;
        Mix mix{0x40adca};
        for (int i = 0; i < 24; ++i) {
            bj::object c;
            c["id"] = "fw-road-" + std::to_string(i);
            c["name"] = "Stand-in road camera " + std::to_string(i);
            c["lat"] = std::round((59.5 + mix.unit() * 2) * 1e5) / 1e5;
            c["lon"] = std::round((23.5 + mix.unit() * 3) * 1e5) / 1e5;
            c["place"] = "Ring road " + std::to_string(i % 5);
            c["region"] = "Uusimaa";
            c["attribution"] = i % 2 ? "Stand-in Traffic Agency" : "Fakeworld Roads";
            const std::string still_url = i % 3 == 0 ? gateway_ + "/v1/frames/" + std::to_string(i) + ".jpg"
                                                     : main_ + "/fw-media/still/" + std::to_string(i) + ".jpg";
            if (i % 4 == 0) {
                c["kind"] = "video";
                c["hlsUrl"] = main_ + "/fw-media/hls/live.m3u8";
                if (i % 8 == 0) c["stillUrl"] = still_url;
                ++video;
            } else {
                c["kind"] = "still";
                c["stillUrl"] = still_url;
                c["refreshSec"] = i % 5 == 0 ? 5 : 60;
                ++still;
            }
            if (i % 7 == 6) {
                c["status"] = "offline";
                c["offlineSince"] = "2026-01-01T00:00:00Z";
            }
            list.push_back(std::move(c));
        }
        bj::array notices;
        notices.push_back(bj::object{{"text", "Contains stand-in public sector information <i>licensed</i> openly."},
                                     {"attribution", "Stand-in Traffic Agency"}});
        return vx::json::to_text(bj::object{{"cameras", std::move(list)},
                                            {"_attributions", bj::array{"Stand-in Traffic Agency", "Fakeworld Roads"}},
                                            {"_notices", std::move(notices)},
                                            {"counts", bj::object{{"video", video}, {"still", still}}}});
    }

    std::size_t count_;
    std::mutex mutex_;
    std::string main_, gateway_, catalog_, netravel_;
    std::map<std::string, std::string> faults_;
    std::map<std::string, int> served_;
    std::vector<std::string> frames_, segments_;
    std::atomic<std::size_t> frame_counter_{0};
};

Cameras*& instance() {
    static Cameras* c = nullptr;
    return c;
}

}  // namespace

void mount_cameras(Server& server, Endpoints& endpoints, std::size_t count, std::string main_base, std::string gateway_base) {
    auto* svc = new Cameras(count);  // lives as long as the process
    svc->set_urls(main_base, std::move(gateway_base));
    instance() = svc;
    server.route("/control/cameras", [svc](const Request& r) { return svc->control(r); });
    server.route("/fw-media", [svc](const Request& r) { return svc->media(r); });
    server.route("/youtube", [svc](const Request& r) { return svc->embed(r); });
    server.route("/netraveldata", [svc](const Request& r) { return svc->netraveldata(r); });
    server.route("/trafikverket", [svc](const Request& r) { return svc->trafikverket(r); });
    svc->set_netravel(main_base + "/netraveldata");
    endpoints["youtube"] = "/youtube";
    endpoints["netraveldata"] = "/netraveldata";
    endpoints["trafikverket"] = "/trafikverket";
}

bool serve_camera_gateway(const std::string& path, vx::test::Exchange& ex) {
    auto* svc = instance();
    return svc && svc->serve_gateway(path, ex);
}

}  // namespace fakeworld
