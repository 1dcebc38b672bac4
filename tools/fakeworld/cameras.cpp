// The camera services: the gateway's catalogue, road-camera list and bearer-only frames (answered
// by the gateway of mount_online), and on the main server the agencies' still frames, a live HLS
// stream with a sliding playlist, and video-platform embed pages. Deterministic: the catalogue
// and the list follow from --cameras alone; frames cycle through the images made at build time.
//
//   GET /control/cameras?catalog=F&roadcams=F&frames=F    F: ok, 401once, 401, 403, 302, 503,
//                                                          503num, 204, html, slow
//
//   GET /control/cameras?utic=F&vegvesen=F&netraveldata=F&trafikverket=F   the keyed sources'
//       main request (UTIC's catalogue, the DATEX II site table, netraveldata's static feed,
//       Trafikverket's POST). F: ok, 401once, 401, 403, 302, 503 (with an error text), 204,
//       html (a page for JSON or the workbook), truncated, latin1 (not UTF-8), declared (a
//       Content-Length past the source's cap), streamed (a body past it), slow (past the
//       source's time-out), refused (the first two connections closed unanswered);
//       vegvesen: dtd (an external-entity DTD); utic: keyfail, ip (the key check's two
//       notices), member (a sheet that inflates past 64 MiB), noshared (no common ids).
//
// Each reply is the switches as JSON.
//
// Keyed sources: netraveldata (user fw-user, password fw-pass; static and dynamic feeds, images),
// Trafikverket (key fw-trafikverket-key; the page's POST answered with CORS), UTIC (key
// fw-utic-key; a key check, an .xlsx catalogue of 11,200 cameras made with libzip, a stream
// index that wants UTIC's Referer, streams on /utic-hls) and the DATEX II site table (user
// fw-datex-user, password fw-datex-pass; 900 sites with namespaces, entities and CDATA).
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
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "service.hpp"
#include "support/xlsx_writer.hpp"

#ifndef FAKEWORLD_MEDIA_DIR
#define FAKEWORLD_MEDIA_DIR ""
#endif

namespace fakeworld {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Row i % 8 serves camera i. The first word goes into the camera's name and its first tag, the
// second word becomes the second tag.
const char* const kTags[8][2] = {{"airport", "airport"}, {"harbor", "port"}, {"coastal", "waterfront"}, {"street", "traffic"},
                                 {"city", "skyline"},    {"nature", "river"}, {"rail", "transit"},      {"weather", "space"}};
// Picked by (i / 8) % 8 in catalog(), so eight neighbouring cameras share a city while their tags
// run through kTags. Camera 13 takes tag row 5 and city row 1: "Lisbon nature view 13".
const char* const kCities[8][2] = {{"Reykjavik", "Iceland"},   {"Lisbon", "Portugal"},  {"Nairobi", "Kenya"},
                                   {"Osaka", "Japan"},          {"Santiago", "Chile"},   {"Vancouver", "Canada"},
                                   {"Perth", "Australia"},      {"Helsinki", "Finland"}};

// A small deterministic generator (splitmix64).
struct Mix {
    std::uint64_t s;
    // The state only moves by a fixed odd step, so it runs through all 64-bit values before it
    // repeats. The mixing works on a copy and never feeds back into s.
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, which a double holds exactly, and divides by 2^53. The result is at
    // least 0 and always below 1.
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

// A missing file and an empty one both come back as an empty string, which the constructor's loops
// take as the end of a numbered series.
std::string read_all(const fs::path& p) {
    auto r = vx::read_file(p);
    return r ? *r : std::string();
}

// One object answers both the main server's routes and the gateway's camera paths, so switches set
// through control() reach both. mutex_ guards the fault maps and the texts built on demand. It is
// not recursive: a method that holds it must not call fault_of(), keyed_fault() or another method
// that locks.
class Cameras {
public:
    // Loads frame-0.jpg, frame-1.jpg and so on, then the seg-N.ts files, each series up to its
    // first gap: with 0, 1 and 3 on disk only 0 and 1 are used. Without a media directory neither
    // loop runs, and the methods that use the lists handle them being empty.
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

    // Call this before the first catalogue request: catalog() writes main_ into its text once and
    // keeps that text, so a later change of address would not show there.
    void set_urls(std::string main_base, std::string gateway_base) {
        std::lock_guard lock(mutex_);
        main_ = std::move(main_base);
        gateway_ = std::move(gateway_base);
    }

    // Only parameters that are present and non-empty change a switch; the others keep their value,
    // so a request without parameters just reads the state. Values are stored unchecked, and a
    // name the fault methods do not know leads to a normal answer.
    Response control(const Request& r) {
        std::lock_guard lock(mutex_);
        static const char* const keys[] = {"catalog", "roadcams", "frames", "utic", "vegvesen", "netraveldata", "trafikverket"};
        for (const char* key : keys) {
            if (auto v = r.param(key); !v.empty()) {
                faults_[key] = v;
                // Setting a switch restarts its count even when the value is the same. Sending
                // "401once" again therefore makes the next request fail once more.
                served_[key] = 0;
            }
        }
        bj::object o;
        // The count() test comes first because operator[] alone would insert an empty entry for a
        // switch that was never set.
        for (const char* key : keys) o[key] = faults_.count(key) ? faults_[key] : "ok";
        // Counts how often /evil.dtd was requested from vegvesen(). It stays at 0 as long as no
        // XML reader follows the external DTD, and setting a switch does not reset it.
        o["datexDtdFetches"] = dtd_fetches_.load();
        return Response::json(vx::json::to_text(o));
    }

    // The gateway's camera routes; false for any other path.
    bool serve_gateway(const std::string& path, vx::test::Exchange& ex) {
        // The first two paths must match exactly, while frames match by prefix, whatever camera
        // number follows. The name chosen here is also the key of the fault switch.
        std::string which;
        if (path == "/v1/catalog") which = "catalog";
        else if (path == "/v1/roadcams") which = "roadcams";
        else if (path.rfind("/v1/frames/", 0) == 0) which = "frames";
        else return false;
        // A fault that has answered counts as served, so the caller must not answer again. This
        // call has released mutex_ by the time it returns, which catalog() and roadcams() need
        // because they lock it themselves.
        if (fault(which, ex)) return true;
        if (which == "catalog") ex.respond(200, catalog(), {{"Content-Type", "application/json"}});
        else if (which == "roadcams") ex.respond(200, roadcams(), {{"Content-Type", "application/json"}});
        else ex.respond(200, next_frame(), {{"Content-Type", "image/jpeg"}, {"Cache-Control", "no-store"}});
        return true;
    }

    // The stream is read by hls.js wherever the web view has no HLS of its own (WebKitGTK): its
    // requests come from the page's origin, and a stream host answers them as public media.
    static inline const std::pair<std::string, std::string> kAnyOrigin{"Access-Control-Allow-Origin", "*"};

    // Paths arrive without the mount prefix: a request for /fw-media/still/3.jpg is seen here as
    // /still/3.jpg. The number of a still is ignored, and each request gets the next frame in
    // turn.
    Response media(const Request& r) {
        if (r.path.rfind("/still/", 0) == 0) {
            Response out{200, "image/jpeg", next_frame(), {{"Cache-Control", "no-store"}}};
            return out;
        }
        if (r.path == "/hls/live.m3u8") return playlist();
        // The offset 9 is the length of "/hls/seg-". strtoull stops at the dot, so
        // "/hls/seg-850000123.ts" gives 850000123, and a name without digits gives 0.
        if (r.path.rfind("/hls/seg-", 0) == 0) {
            // seg-{sequence}.ts: the sequence picks one of the made segments.
            const auto n = std::strtoull(r.path.c_str() + 9, nullptr, 10);
            // Must come before the modulo below, which would otherwise divide by zero when no
            // segments were loaded.
            if (segments_.empty()) return Response::text(404, "no media in this build");
            // Has to use the same modulus as playlist(), which puts its discontinuity marks where
            // the sequence number is a multiple of the segment count. With three segments, number
            // 10 is segment 1.
            return {200, "video/mp2t", segments_[n % segments_.size()], {{"Cache-Control", "no-store"}, kAnyOrigin}};
        }
        return Response::text(404, "no such media");
    }

    // The video platform's embed pages: a small page naming what it embeds.
    Response embed(const Request& r) {
        // The path is written into the HTML below, so each character other than letters, digits,
        // "/", "_" and "-" becomes "_": "/a<b" turns into "/a_b". The cast to unsigned char is
        // needed because isalnum is undefined for negative values.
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
        // Images are answered ahead of the credential check, so a plain image request without an
        // Authorization header gets a picture.
        if (r.path.rfind("/api/v2/cctv/images/", 0) == 0 || r.path.rfind("/api/v1/cctv/images/", 0) == 0) {
            return {200, "image/jpeg", next_frame(), {{"Cache-Control", "no-store"}}};
        }
        auto auth = r.headers.find("authorization");
        // "fw-user:fw-pass"
        if (auth == r.headers.end() || auth->second != "Basic ZnctdXNlcjpmdy1wYXNz") return Response::json("", 401);
        // The switch applies to the static feed alone and only after the credentials matched. A
        // request turned away for its credentials does not use up the single failure of "401once".
        if (r.path == "/api/v2/cctv/static") {
            if (auto f = keyed_fault("netraveldata", 5'242'880, 30)) return *f;
        }
        bj::array out;
        for (int i = 0; i < 300; ++i) {
            // Both feeds derive ids from the same formula, so static and dynamic records can be
            // joined on systemCodeNumber. Camera 0 is "TT2_100" and camera 1 is "CAM101".
            const std::string id = (i % 3 == 0 ? "TT2_" : "CAM") + std::to_string(100 + i);
            if (r.path == "/api/v2/cctv/static") {
                // Lays the cameras on a grid of 20 latitudes by 15 longitudes. Camera 45 has
                // remainder 5 and integer quotient 2, which gives 54.85 and -2.34.
                bj::object point{{"latitude", 54.6 + (i % 20) * 0.05}, {"longitude", -2.5 + (i / 20) * 0.08}};
                out.push_back(bj::object{{"systemCodeNumber", id},
                                         {"definitions", bj::array{bj::object{{"point", point},
                                                                              {"shortDescription", "Stand-in junction " + std::to_string(i)},
                                                                              {"longDescription", "Tyne and Wear"}}}}});
            } else if (r.path == "/api/v2/cctv/dynamic") {
                out.push_back(bj::object{{"systemCodeNumber", id},
                                         {"dynamics", bj::array{bj::object{{"image", netravel_ + "/api/v1/cctv/images/" + id + ".jpg?ts=1"}}}}});
            } else {
                // An unknown path is noticed on the first pass of the loop, before anything has
                // been added to the list.
                return Response::json("", 404);
            }
        }
        return Response::json(vx::json::to_text(out));
    }

    // Trafikverket: the page POSTs an XML query (answered with CORS) and reads the photos.
    Response trafikverket(const Request& r) {
        // These headers go on the API's errors as well as its data. Without the allow-origin
        // header a browser hides the answer from the page's script, which would then see a network
        // error instead of the status.
        std::vector<std::pair<std::string, std::string>> cors = {{"Access-Control-Allow-Origin", "*"},
                                                                 {"Access-Control-Allow-Methods", "POST"},
                                                                 {"Access-Control-Allow-Headers", "Content-Type"}};
        // A browser sends this preflight before a cross-origin POST whose content type is not one
        // of the simple ones, and it sends the POST only if the answer permits it.
        if (r.method == "OPTIONS") return {204, "text/plain", "", cors};
        if (r.path.rfind("/photo/", 0) == 0) return {200, "image/jpeg", next_frame(), {{"Cache-Control", "no-store"}}};
        if (r.path != "/v2/data.json" || r.method != "POST") return {404, "text/plain", "no such route", cors};
        // Runs before the key check, so requests with a wrong key count towards "401once" and
        // "refused" here. The cap of 0 switches off "declared" and "streamed", which then lead to
        // a normal answer.
        if (auto f = keyed_fault("trafikverket", 0, 100)) {
            f->headers.insert(f->headers.end(), cors.begin(), cors.end());
            return *f;
        }
        // The key is found by plain text search, not by parsing the XML, so the attribute must be
        // written exactly like this, with double quotes and no spaces around the equals sign.
        if (r.body.find("authenticationkey=\"fw-trafikverket-key\"") == std::string::npos) {
            return {401, "application/json", R"({"RESPONSE":{"RESULT":[{"ERROR":{"MESSAGE":"Invalid authentication"}}]}})", cors};
        }
        bj::array list;
        for (int i = 0; i < 1200; ++i) {
            char point[64];
            // WKT puts longitude before latitude. Camera 41 is in column 1 of row 1, which gives
            // "POINT (12.3000 56.4000)".
            std::snprintf(point, sizeof point, "POINT (%.4f %.4f)", 12.0 + (i % 40) * 0.3, 56.0 + (i / 40) * 0.4);
            list.push_back(bj::object{{"Id", "SE_STA_CAMERA_" + std::to_string(i)}, {"Name", "Stand-in E4 camera " + std::to_string(i)},
                                      {"Geometry", bj::object{{"WGS84", point}}}, {"Active", true}, {"Deleted", false},
                                      {"PhotoUrl", main_ + "/trafikverket/photo/" + std::to_string(i) + ".jpg"},
                                      {"HasFullSizePhoto", i % 2 == 0}});
        }
        bj::object result{{"Camera", std::move(list)}};
        return {200, "application/json", vx::json::to_text(bj::object{{"RESPONSE", bj::object{{"RESULT", bj::array{std::move(result)}}}}}), cors};
    }

    // UTIC: the key check, the workbook catalogue and the stream index behind the CCTV map.
    Response utic(const Request& r) {
        const std::string key = r.param("key");
        // The key check reports its verdict in the body and always with status 200, so a client
        // has to read the text. It looks at the switch through fault_of(), which leaves the
        // request count alone.
        if (r.path == "/guide/cctvOpenDataCheck.do") {
            const std::string f = fault_of("utic");
            if (f == "ip") return {200, "text/html; charset=utf-8", "<p>\uD5C8\uC6A9\uB41C IP\uAC00 \uC544\uB2D9\uB2C8\uB2E4</p> FAIL", {}};
            if (f == "keyfail" || key != "fw-utic-key") return {200, "text/html", "<result>FAIL</result>", {}};
            return {200, "text/html", "<result>OK</result>", {}};
        }
        if (r.path == "/excel/download/OpenDataCCTV") {
            // A wrong key gets an HTML page with status 200 instead of a workbook, so the status
            // alone does not tell the two apart. It is answered before keyed_fault() and is not
            // counted.
            if (key != "fw-utic-key") return {200, "text/html", "<!doctype html><p>\uC778\uC99D\uD0A4 \uC624\uB958</p>", {}};
            if (auto f = keyed_fault("utic", 8'388'608, 100)) return *f;
            // keyed_fault() does not know "member" and returns nothing for it, which is how
            // control gets here.
            if (fault_of("utic") == "member") return {200, "application/vnd.ms-excel", oversize_member_book(), {}};
            return {200, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", utic_book(), {}};
        }
        if (r.path == "/map/mapcctv.do") {
            auto ref = r.headers.find("referer");
            // The Referer must equal the address of the CCTV guide page under utic_ character for
            // character. A refusal is again a page with status 200.
            if (ref == r.headers.end() || ref->second != utic_ + "/guide/utisRefCctv.do") {
                return {200, "text/html", "<!doctype html><p>Access denied</p>", {}};
            }
            return Response::json(utic_index(fault_of("utic") == "noshared"));
        }
        return Response::text(404, "no such UTIC page");
    }

    // The stream host: a live playlist at any stream path, its segments beside it.
    Response utic_stream(const Request& r) {
        // Searches from the end because a stream path may contain any number of parts before the
        // segment name. The playlist names its segments relatively, so a player asks for them
        // beside whatever path it used for the playlist. The offset 5 below is the length of
        // "/seg-".
        const auto seg = r.path.rfind("/seg-");
        if (seg != std::string::npos) {
            if (segments_.empty()) return Response::text(404, "no media in this build");
            const auto n = std::strtoull(r.path.c_str() + seg + 5, nullptr, 10);
            return {200, "video/mp2t", segments_[n % segments_.size()], {{"Cache-Control", "no-store"}}};
        }
        return playlist();
    }

    // The DATEX II CCTV site table with Basic authentication.
    Response vegvesen(const Request& r) {
        // Answered before the credential check, so each fetch of the DTD is counted, with or
        // without an Authorization header.
        if (r.path == "/evil.dtd") {
            ++dtd_fetches_;
            return {200, "application/xml-dtd", "<!ENTITY leak \"fetched\">", {}};
        }
        if (r.path != "/datexapi/GetCCTVSiteTable/pullsnapshotdata") return Response::text(404, "no such DATEX route");
        auto auth = r.headers.find("authorization");
        // "fw-datex-user:fw-datex-pass"
        if (auth == r.headers.end() || auth->second != "Basic ZnctZGF0ZXgtdXNlcjpmdy1kYXRleC1wYXNz") {
            return {401, "text/html", "<html><body>401 Unauthorized</body></html>", {}};
        }
        // "dtd", "latin1" and "truncated" are handled ahead of keyed_fault(), because its versions
        // of the last two have JSON bodies while this source has to send XML. These three do not
        // raise the request count.
        const std::string f = fault_of("vegvesen");
        if (f == "dtd") return {200, "application/xml", datex_table(true), {}};
        if (f == "latin1") {
            // The same table in ISO-8859-1: its one non-ASCII letter is a byte UTF-8 cannot hold.
            std::string t = datex_table(false);
            // The first "UTF-8" in the text is the one in the XML declaration. It must change
            // along with the bytes, so that the declaration and the content agree.
            t.replace(t.find("UTF-8"), 5, "ISO-8859-1");
            // Each six-character reference becomes the single byte F8, and the search goes on from
            // the same place. This relies on datex_table() spelling the letter as "&#xF8;";
            // written any other way, the text would keep no byte above ASCII.
            for (std::size_t at = t.find("&#xF8;"); at != std::string::npos; at = t.find("&#xF8;", at)) t.replace(at, 6, "\xf8");
            return {200, "application/xml; charset=iso-8859-1", t, {}};
        }
        if (f == "truncated") {
            // Cutting the text in half leaves elements open, so the XML is not well formed
            // although the HTTP reply itself is complete.
            const std::string t = datex_table(false);
            return {200, "application/xml", t.substr(0, t.size() / 2), {}};
        }
        if (auto fr = keyed_fault("vegvesen", 67'108'864, 50)) return *fr;
        return {200, "application/xml; charset=utf-8", datex_table(false), {}};
    }

    // Serves both the image and the video mount: a name ending in .jpg gets a frame, and anything
    // else goes through utic_stream(), so "/3000005/live" returns the playlist.
    Response vegvesen_media(const Request& r) {
        if (r.path.ends_with(".jpg")) return {200, "image/jpeg", next_frame(), {{"Cache-Control", "no-store"}}};
        return utic_stream(r);
    }

    void set_netravel(std::string base) { netravel_ = std::move(base); }
    // The handlers read these addresses without mutex_, so they have to be in place before
    // requests arrive and stay unchanged afterwards. utic() compares the Referer against its own
    // address, and datex_table() writes the others into its links.
    void set_keyed(std::string utic, std::string utic_stream, std::string images, std::string video, std::string datex) {
        utic_ = std::move(utic);
        utic_stream_ = std::move(utic_stream);
        vegvesen_images_ = std::move(images);
        vegvesen_video_ = std::move(video);
        datex_ = std::move(datex);
    }

private:
    // Reads a switch without counting a request, unlike keyed_fault(). It takes the lock itself,
    // so call it only while mutex_ is free.
    std::string fault_of(const std::string& which) {
        std::lock_guard lock(mutex_);
        return faults_.count(which) ? faults_[which] : "ok";
    }

    // The fault set for a keyed source's main request, or nothing to serve it normally. cap: the
    // app's body cap for it (0: none); slow_s: longer than the app waits for it.
    std::optional<Response> keyed_fault(const std::string& which, std::size_t cap, int slow_s) {
        std::string f;
        int served = 0;
        {
            // The lock covers just the lookup and the count. It is released before "slow" sleeps,
            // so other requests and the control route keep working meanwhile.
            std::lock_guard lock(mutex_);
            f = faults_.count(which) ? faults_[which] : "ok";
            // The count includes the present request, so the first one after a switch is set sees
            // 1.
            served = ++served_[which];
        }
        // Rewrites the two counted faults into a plain one or "ok" for this request. With
        // "refused", requests 1 and 2 are dropped and the third is served normally.
        if (f == "401once") f = served == 1 ? "401" : "ok";
        if (f == "refused") f = served <= 2 ? "refused" : "ok";
        if (f == "ok") return std::nullopt;
        if (f == "refused") return Response{.drop = true};
        if (f == "401") return Response::json(R"({"error":"Invalid credentials"})", 401);
        if (f == "403") return Response::json(R"({"error":"Forbidden from this network"})", 403);
        if (f == "302") return Response{302, "text/html", "", {{"Location", "https://example.invalid/login"}}};
        if (f == "503") return Response::json(R"({"error":"Service temporarily unavailable for maintenance"})", 503);
        if (f == "204") return Response{204, "text/plain", "", {}};
        if (f == "html") return Response{200, "text/html", "<!doctype html><title>Sign in</title><p>Please sign in</p>", {}};
        // Announces 4000 bytes but carries only the eight of the cut-off JSON, so the reader meets
        // the end of the connection in the middle of the body.
        if (f == "truncated") return Response{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n[{\"cut\":"};
        // The byte F8 can never occur in valid UTF-8, so the body fails at the decoding step
        // although its JSON structure is complete.
        if (f == "latin1") return Response{200, "application/json", "[{\"name\":\"Troms\xf8\"}]", {}};
        // Announces one byte more than the cap and sends only "[", so the header alone shows that
        // the body is too large. For a cap of 5,242,880 the header says 5,242,881.
        if (f == "declared" && cap) {
            return Response{.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(cap + 1) + "\r\n\r\n["};
        }
        // Gives no Content-Length, so the body ends when the connection closes and its size shows
        // only while reading. The bracket and the spaces make cap + 2 bytes.
        if (f == "streamed" && cap) {
            return Response{.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n[" + std::string(cap + 1, ' ')};
        }
        if (f == "slow") {
            std::this_thread::sleep_for(std::chrono::seconds(slow_s));
            return Response{.drop = true};
        }
        // Names that belong to one source, such as "noshared" or "keyfail", end up here and count
        // as no fault; the source's own handler deals with them.
        return std::nullopt;
    }

    // The UTIC catalogue: 11,200 cameras across Korea, as the agency's workbook lays them out.
    const std::string& utic_book() {
        std::lock_guard lock(mutex_);
        // Built on first use and then kept. The text never changes once it is filled, so the
        // returned reference stays good after the lock is released. Requests that arrive during
        // the build wait on the lock.
        if (!utic_book_.empty()) return utic_book_;
        std::vector<std::vector<std::string>> rows{{"CCTVID", "CCTVNAME", "CENTERNAME", "XCOORD", "YCOORD"}};
        static const char* const centres[] = {"\uC11C\uC6B8\uACBD\uCC30\uCCAD", "\uBD80\uC0B0\uACBD\uCC30\uCCAD",
                                              "\uB300\uAD6C\uACBD\uCC30\uCCAD", "\uAD11\uC8FC\uACBD\uCC30\uCCAD"};
        char buf[32];
        for (int i = 0; i < 11200; ++i) {
            // Ids run from L010000 to L021199. utic_index() repeats this format and offset, and
            // the two have to stay equal for catalogue and stream index to join.
            std::snprintf(buf, sizeof buf, "L%06d", 10000 + i);
            std::vector<std::string> row{buf, "\uAD50\uCC28\uB85C " + std::to_string(i), centres[i % 4]};
            // Spreads the cameras over 100 columns and 112 rows. Camera 250 is in column 50 of row
            // 2, which gives longitude 128.0000000 and latitude 34.9500000.
            std::snprintf(buf, sizeof buf, "%.7f", 126.6 + (i % 100) * 0.028);
            row.emplace_back(buf);
            std::snprintf(buf, sizeof buf, "%.7f", 34.9 + (i / 100) * 0.025);
            row.emplace_back(buf);
            rows.push_back(std::move(row));
        }
        utic_book_ = vx::test::make_sheet_workbook(rows);
        return utic_book_;
    }

    // A workbook whose sheet inflates to one byte past 64 MiB (a few kilobytes deflated).
    const std::string& oversize_member_book() {
        std::lock_guard lock(mutex_);
        if (oversize_book_.empty()) {
            // The 11 taken off is the length of "<worksheet>", so tag and spaces together come to
            // 67,108,865 bytes, which is 64 MiB plus one.
            oversize_book_ = vx::test::make_zip({{"xl/worksheets/sheet1.xml", "<worksheet>" + std::string(67'108'865 - 11, ' ')}});
        }
        return oversize_book_;
    }

    // The stream index: four cameras in five have a Z3 stream; noshared: none of its ids match.
    std::string utic_index(bool noshared) {
        bj::array list;
        char id[32];
        for (int i = 0; i < 11200; ++i) {
            // The prefix alone decides whether ids match the workbook: camera 0 is "L010000"
            // normally and "X010000" with noshared.
            std::snprintf(id, sizeof id, noshared ? "X%06d" : "L%06d", 10000 + i);
            // Every fifth entry, starting with camera 4, is of kind Z1. The ID contains a slash
            // and trailing equals signs: camera 7 has "1007/fwStream7==".
            list.push_back(bj::object{{"CCTVID", id}, {"KIND", i % 5 == 4 ? "Z1" : "Z3"},
                                      {"ID", std::to_string(1000 + i) + "/fwStream" + std::to_string(i) + "=="}, {"CCTVNAME", "ignored"}});
        }
        return vx::json::to_text(list);
    }

    // 900 usable sites around Norway and a few the app drops; names with entities, areas in
    // CDATA, every element prefixed. dtd: an external-entity DTD that the app must not fetch.
    std::string datex_table(bool dtd) {
        std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
        if (dtd) {
            // The external subset and the entity both point at /evil.dtd under datex_, the path
            // vegvesen() counts. A reader that loads either one shows up in datexDtdFetches.
            x += "<!DOCTYPE ns2:d2LogicalModel SYSTEM \"" + datex_ + "/evil.dtd\" [<!ENTITY xxe SYSTEM \"" + datex_ + "/evil.dtd\">]>";
        }
        x += "<ns2:d2LogicalModel xmlns:ns2=\"http://datex2.eu/schema/2/2_0\" modelBaseVersion=\"2\"><ns2:payloadPublication>"
             "<ns2:genericPublicationExtension><ns2:cctvSiteTablePublication><ns2:cctvCameraList>";
        char num[32];
        for (int i = 0; i < 920; ++i) {
            // Records 900 to 919 are the ones to be dropped. All of them have a still image on a
            // foreign host, and the odd ones also lie at 0, 0.
            const bool bad = i >= 900;
            x += "<ns2:cctvCameraMetadataRecord id=\"" + std::to_string(i) + "\">";
            x += "<ns2:cctvCameraIdentification>" + std::to_string(3000000 + i) + "</ns2:cctvCameraIdentification>";
            // The name needs its entities decoded: record 0 reads "E6 Fjell & fjørd 0". The entity
            // from the DTD is used in the first record only, so expanding it would add text to
            // that one name.
            x += "<ns2:cctvCameraSiteLocalDescription><ns2:values><ns2:value lang=\"no\">E" + std::to_string(6 + i % 30) +
                 " Fjell &amp; fj&#xF8;rd " + std::to_string(i) + (dtd && i == 0 ? " &xxe;" : "") + "</ns2:value></ns2:values></ns2:cctvCameraSiteLocalDescription>";
            x += "<ns2:cctvCameraRecord><ns2:cctvCameraLocation><ns2:pointByCoordinates><ns2:pointCoordinates>";
            // The condition groups as (bad && i % 2), so good records always take the grid. Record
            // 65 is in row 2, column 5, which gives latitude 58.96 and longitude 9.25.
            std::snprintf(num, sizeof num, "%.5f", bad && i % 2 ? 0.0 : 58.2 + (i / 30) * 0.38);
            x += std::string("<ns2:latitude>") + num + "</ns2:latitude>";
            std::snprintf(num, sizeof num, "%.5f", bad && i % 2 ? 0.0 : 5.5 + (i % 30) * 0.75);
            x += std::string("<ns2:longitude>") + num + "</ns2:longitude>";
            x += "</ns2:pointCoordinates></ns2:pointByCoordinates></ns2:cctvCameraLocation></ns2:cctvCameraRecord>";
            x += "<ns2:roadInformation><ns2:roadNumber>E" + std::to_string(6 + i % 30) + "</ns2:roadNumber></ns2:roadInformation>";
            // Inside CDATA the angle brackets are text, so record 15 has the area name "Vestland
            // <4>". A reader that takes them for a tag would lose the number.
            x += "<ns2:areaName><ns2:values><ns2:value><![CDATA[Vestland <" + std::to_string(i % 11) + ">]]></ns2:value></ns2:values></ns2:areaName>";
            if (i % 3 == 0) x += "<ns2:cctvCameraOrientationDescription>mot nord</ns2:cctvCameraOrientationDescription>";
            const std::string still = (bad ? std::string("https://elsewhere.invalid") : vegvesen_images_) + "/" + std::to_string(3000000 + i) + ".jpg";
            x += "<ns2:stillImageUrl><ns2:urlLinkAddress>" + still + "</ns2:urlLinkAddress></ns2:stillImageUrl>";
            if (i % 5 == 0) {
                x += "<ns2:videoUrl><ns2:urlLinkAddress>" + vegvesen_video_ + "/" + std::to_string(3000000 + i) +
                     "/live</ns2:urlLinkAddress></ns2:videoUrl>";
            }
            x += "<ns2:cctvStillImageUpdateFrequency>" + std::to_string(i % 4 == 0 ? 10 : 300) + "</ns2:cctvStillImageUpdateFrequency>";
            x += "</ns2:cctvCameraMetadataRecord>";
        }
        return x + "</ns2:cctvCameraList></ns2:cctvSiteTablePublication></ns2:genericPublicationExtension></ns2:payloadPublication></ns2:d2LogicalModel>";
    }

    // Answers with the fault set for `which`; false when it is to be served normally.
    bool fault(const std::string& which, vx::test::Exchange& ex) {
        std::string f;
        {
            std::lock_guard lock(mutex_);
            f = faults_.count(which) ? faults_[which] : "ok";
            // Each request is counted, whatever the switch says, and the count starts again when
            // control() sets the switch. The decision on "401once" is made under the same lock, so
            // two requests at once cannot both be the first.
            ++served_[which];
            if (f == "401once") f = served_[which] == 1 ? "401" : "ok";
        }
        const std::vector<std::pair<std::string, std::string>> js = {{"Content-Type", "application/json"}};
        if (f == "ok") return false;
        // The comma operator sends the reply first and then returns true, so the caller knows the
        // exchange has been answered.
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
        // Without loaded images the reply is a placeholder that starts like a JPEG but holds no
        // picture. The early return also keeps the modulo below from dividing by zero.
        if (frames_.empty()) return std::string("\xFF\xD8\xFF\xE0 stand-in frame", 20);
        // One atomic counter serves all cameras and sources, so simultaneous requests get
        // different numbers without a lock. Which frame a camera shows next depends on the other
        // requests in between.
        return frames_[frame_counter_.fetch_add(1) % frames_.size()];
    }

    Response playlist() {
        // A sliding live window of four 2-second segments, numbered by the wall clock; the made
        // segments repeat, so each repeat begins with a discontinuity (its timestamps restart).
        const long long k = segments_.empty() ? 1 : static_cast<long long>(segments_.size());
        const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
        // The number comes from the clock alone, so all clients see the same window and nothing
        // has to be stored. At 1,700,000,001,000 ms the current slot is 850,000,000, and the list
        // holds 849,999,996 to 849,999,999, all of them already over.
        const long long first = now_ms / 2000 - 4;
        // The discontinuity sequence has to count the marks that have slid out of the window,
        // which is the number of multiples of k below first, or first / k rounded up. For k = 3
        // and first = 10 these are 0, 3, 6 and 9, and (10 + 2) / 3 gives 4.
        std::string p = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) +
                        "\n#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string((first + k - 1) / k) + "\n";
        for (long long s = first; s < first + 4; ++s) {
            if (s % k == 0) p += "#EXT-X-DISCONTINUITY\n";
            p += "#EXTINF:2.000,\nseg-" + std::to_string(s) + ".ts\n";
        }
        return {200, "application/vnd.apple.mpegurl", p, {{"Cache-Control", "no-store"}, kAnyOrigin}};
    }

    std::string catalog() {
        std::lock_guard lock(mutex_);
        // The text is built once and returned as a copy. Everything in it comes from the camera
        // count, the fixed seed and main_, so it is the same on each run with the same count and
        // address.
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
            // Each camera takes two numbers from the generator, latitude first. Another draw, or a
            // different order, would move all the cameras after it. Latitudes run from -60 to 70
            // and longitudes from -180 to 180, with no relation to the city named.
            c["lat"] = std::round((mix.unit() * 130 - 60) * 1e5) / 1e5;
            c["lon"] = std::round((mix.unit() * 360 - 180) * 1e5) / 1e5;
            c["city"] = city[0];
            c["country"] = city[1];
            bj::array tags;
            // Cameras 1, 17, 33 and so on write the tag in capitals while 9, 25 and 41 use lower
            // case, so a filter that compares case would find only half of the harbour cameras.
            tags.emplace_back(i % 16 == 1 ? "HARBOR" : kTags[t][0]);
            tags.emplace_back(kTags[t][1]);
            c["tags"] = std::move(tags);
            // Rotates through the ways a camera can name its video: a video id, a channel id, an
            // iframe address on the embed route, or nothing but a search flag.
            switch (i % 4) {
            case 0: c["videoId"] = "fwVid" + std::to_string(i); break;
            case 1: c["channelId"] = "UCfw" + std::to_string(i); break;
            case 2:
                c["type"] = "iframe";
                c["url"] = main_ + "/youtube/fw-page/" + std::to_string(i);
                break;
            default: c["youtubeSearch"] = true;
            }
            // Cameras with a video id also get a search text, so youtubeSearch is a string for
            // these and the boolean true in the default case above. Readers have to accept both
            // types.
            if (i % 4 == 0) c["youtubeSearch"] = c["name"];
            list.push_back(std::move(c));
        }
        // The first camera sits where the demo opens, so a person finds one at once.
        if (!list.empty()) {
            // These fields are overwritten after the loop, so camera 0 keeps its generated id,
            // tags and video id, and its youtubeSearch still holds the old name. The new name
            // contains markup, which shows whether a page treats names as text or as HTML.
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
        // The lock is needed for main_ and gateway_. The list is built anew for each request, but
        // from a fixed seed, so the positions do not change.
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
            // Every third still comes from the gateway's frame route and the others from the main
            // server, so a client has to choose by address how it fetches a picture.
            const std::string still_url = i % 3 == 0 ? gateway_ + "/v1/frames/" + std::to_string(i) + ".jpg"
                                                     : main_ + "/fw-media/still/" + std::to_string(i) + ".jpg";
            // Cameras 0, 4, up to 20 are video and the other 18 are stills. Of the video ones only
            // 0, 8 and 16 also have a still image, so stillUrl may be absent.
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
            // Applies to cameras 6, 13 and 20, the last of which is a video camera. They keep
            // their addresses and are still included in the counts.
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
    std::string utic_, utic_stream_, vegvesen_images_, vegvesen_video_, datex_, utic_book_, oversize_book_;
    // Raised by vegvesen() and read by control(); atomic because the handler does not take mutex_.
    std::atomic<int> dtd_fetches_{0};
    // A source with no entry here counts as "ok".
    std::map<std::string, std::string> faults_;
    std::map<std::string, int> served_;
    // Filled in the constructor and not changed afterwards, which is why the handlers may read
    // both lists without a lock.
    std::vector<std::string> frames_, segments_;
    std::atomic<std::size_t> frame_counter_{0};
};

// Gives serve_camera_gateway() access to the object made by mount_cameras(). The pointer is null
// until then.
Cameras*& instance() {
    static Cameras* c = nullptr;
    return c;
}

}  // namespace

void mount_cameras(Server& server, Endpoints& endpoints, std::size_t count, std::string main_base, std::string gateway_base) {
    // The route handlers and instance() keep this bare pointer, so the object must not be deleted
    // while either server can still call it.
    auto* svc = new Cameras(count);  // lives as long as the process
    svc->set_urls(main_base, std::move(gateway_base));
    instance() = svc;
    server.route("/control/cameras", [svc](const Request& r) { return svc->control(r); });
    server.route("/fw-media", [svc](const Request& r) { return svc->media(r); });
    server.route("/youtube", [svc](const Request& r) { return svc->embed(r); });
    server.route("/netraveldata", [svc](const Request& r) { return svc->netraveldata(r); });
    server.route("/trafikverket", [svc](const Request& r) { return svc->trafikverket(r); });
    server.route("/utic", [svc](const Request& r) { return svc->utic(r); });
    server.route("/utic-hls", [svc](const Request& r) { return svc->utic_stream(r); });
    server.route("/vegvesen", [svc](const Request& r) { return svc->vegvesen(r); });
    server.route("/vegvesen-img", [svc](const Request& r) { return svc->vegvesen_media(r); });
    server.route("/vegvesen-video", [svc](const Request& r) { return svc->vegvesen_media(r); });
    // Each address must repeat the prefix of its route above, because the handlers put these
    // strings into the links they hand out and UTIC compares the Referer with one of them.
    svc->set_netravel(main_base + "/netraveldata");
    svc->set_keyed(main_base + "/utic", main_base + "/utic-hls", main_base + "/vegvesen-img", main_base + "/vegvesen-video",
                   main_base + "/vegvesen");
    endpoints["utic"] = "/utic";
    endpoints["utic_stream"] = "/utic-hls";
    endpoints["vegvesen_datex"] = "/vegvesen";
    endpoints["vegvesen_images"] = "/vegvesen-img";
    endpoints["vegvesen_video"] = "/vegvesen-video";
    endpoints["youtube"] = "/youtube";
    endpoints["netraveldata"] = "/netraveldata";
    endpoints["trafikverket"] = "/trafikverket";
}

// Returns false both before mount_cameras() has run and for paths that are not camera routes, so
// the caller can go on to its own routes. On true the exchange has been answered.
bool serve_camera_gateway(const std::string& path, vx::test::Exchange& ex) {
    auto* svc = instance();
    return svc && svc->serve_gateway(path, ex);
}

}  // namespace fakeworld
