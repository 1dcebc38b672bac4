/*
 * Downloads one vehicle feed, decodes it, turns its entities into TransitVehicle records and
 * writes such records as JSON. fetch_vehicle_feed chains the download, the decoding and
 * vehicles_from_message, which takes a position from the report or, in subway feeds, from the stop
 * index. The caller's SubwayStateMap carries each train's last stop and start time from one poll
 * to the next. write_vehicle, format_vehicle and vehicle_to_value give the same members, so a new
 * one belongs in all three and in the size bound.
 */
#include "transit/vehicle_feed.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "base/log.hpp"
#include "transit/stop_index.hpp"

namespace vx::transit {

namespace bj = boost::json;

void write_vehicle(json::Writer& w, const TransitVehicle& v) {
    w.begin_object();
    w.key("id"), w.string(v.id);
    // The comma operator puts key and value under one if, so an absent member leaves neither
    // behind.
    if (v.tripId) w.key("tripId"), w.string(*v.tripId);
    if (v.routeId) w.key("routeId"), w.string(*v.routeId);
    w.key("lat"), w.number(v.lat);
    w.key("lon"), w.number(v.lon);
    if (v.bearing) w.key("bearing"), w.number(*v.bearing);
    if (v.speed) w.key("speed"), w.number(*v.speed);
    w.key("lastUpdate"), w.integer(v.lastUpdate);
    w.key("agency"), w.string(v.agency);
    w.key("agencyId"), w.string(v.agencyId);
    w.key("mode"), w.string(v.mode);
    if (v.prevStopLat) w.key("prevStopLat"), w.number(*v.prevStopLat);
    if (v.prevStopLon) w.key("prevStopLon"), w.number(*v.prevStopLon);
    if (v.transitStartedAt) w.key("transitStartedAt"), w.integer(*v.transitStartedAt);
    if (v.transitSeconds) w.key("transitSeconds"), w.integer(*v.transitSeconds);
    if (v.stopName) w.key("stopName"), w.string(*v.stopName);
    w.end_object();
}

namespace {

// Places the pieces of one vehicle's text one after the other, with no check of room.
class Out : public json::Placer {
public:
    using Placer::Placer;
    // A member written only when present; `key` holds the comma, the quoted name and the colon.
    template <std::size_t K, class T>
    void put(const char (&key)[K], const std::optional<T>& v) {
        // Returning before the key is placed matters because the key literal brings its own comma.
        if (!v) return;
        lit(key);
        if constexpr (std::is_same_v<T, std::string>) text(*v);
        else if constexpr (std::is_floating_point_v<T>) number(*v);
        else integer(static_cast<std::int64_t>(*v));
    }
};

// Punctuation and member names of a vehicle with every member (under 250 bytes), its six
// numbers (format_number's 32 each) and three integers (20 each).
constexpr std::size_t kFixedBound = 250 + 6 * 32 + 3 * 20;

}  // namespace

// An upper bound, not the exact length: the fixed part of 502 bytes counts every optional number
// as present. format_vehicle does not check for room, so its buffer must have at least this many
// bytes.
std::size_t vehicle_text_bound(const TransitVehicle& v) {
    std::size_t n = kFixedBound + json::string_bound(v.id.size()) + json::string_bound(v.agency.size()) +
                    json::string_bound(v.agencyId.size()) + json::string_bound(v.mode.size());
    // Optional strings count only when present; a new string member needs its place here.
    for (const auto* t : {&v.tripId, &v.routeId, &v.stopName})
        if (*t) n += json::string_bound((*t)->size());
    return n;
}

std::size_t format_vehicle(char* buf, const TransitVehicle& v) {
    // Member for member what write_vehicle writes, in the same order.
    Out o(buf);
    // The id is written unconditionally and first, so every later literal can start with a comma
    // whichever optional members are absent.
    o.lit(R"({"id":)");
    o.text(v.id);
    o.put(R"(,"tripId":)", v.tripId);
    o.put(R"(,"routeId":)", v.routeId);
    o.lit(R"(,"lat":)");
    o.number(v.lat);
    o.lit(R"(,"lon":)");
    o.number(v.lon);
    o.put(R"(,"bearing":)", v.bearing);
    o.put(R"(,"speed":)", v.speed);
    o.lit(R"(,"lastUpdate":)");
    o.integer(v.lastUpdate);
    o.lit(R"(,"agency":)");
    o.text(v.agency);
    o.lit(R"(,"agencyId":)");
    o.text(v.agencyId);
    o.lit(R"(,"mode":)");
    o.text(v.mode);
    o.put(R"(,"prevStopLat":)", v.prevStopLat);
    o.put(R"(,"prevStopLon":)", v.prevStopLon);
    o.put(R"(,"transitStartedAt":)", v.transitStartedAt);
    o.put(R"(,"transitSeconds":)", v.transitSeconds);
    o.put(R"(,"stopName":)", v.stopName);
    o.lit("}");
    return static_cast<std::size_t>(o.end() - buf);
}

namespace {
// JSON has no NaN or infinity, so these become null.
bj::value num(double d) { return std::isfinite(d) ? bj::value(d) : bj::value(nullptr); }
}  // namespace

bj::value vehicle_to_value(const TransitVehicle& v) {
    // Inserted in byte order of the keys.
    bj::object o;
    // Sixteen is the count of members with every optional one present, so the object does not grow
    // while it is filled. It keeps insertion order, which makes the order of these statements the
    // order of the output.
    o.reserve(16);
    o["agency"] = v.agency;
    o["agencyId"] = v.agencyId;
    if (v.bearing) o["bearing"] = num(*v.bearing);
    o["id"] = v.id;
    o["lastUpdate"] = v.lastUpdate;
    o["lat"] = num(v.lat);
    o["lon"] = num(v.lon);
    o["mode"] = v.mode;
    if (v.prevStopLat) o["prevStopLat"] = num(*v.prevStopLat);
    if (v.prevStopLon) o["prevStopLon"] = num(*v.prevStopLon);
    if (v.routeId) o["routeId"] = *v.routeId;
    if (v.speed) o["speed"] = num(*v.speed);
    if (v.stopName) o["stopName"] = *v.stopName;
    if (v.transitSeconds) o["transitSeconds"] = *v.transitSeconds;
    if (v.transitStartedAt) o["transitStartedAt"] = *v.transitStartedAt;
    if (v.tripId) o["tripId"] = *v.tripId;
    return o;
}

// The agency's route-type table decides first, then the route names of one agency, then the feed's
// own mode. Types above 3 decide nothing and fall through: a type 4 route in a "subway" feed of
// another agency still gives "subway".
std::string transit_vehicle_mode(const VehicleFeed& feed, const std::optional<std::string>& route_id) {
    if (route_id) {
        if (auto t = lookup_route_type(feed.agencyId, *route_id)) {
            if (*t <= 2) return "subway";
            if (*t == 3) return "bus";
        }
    }
    if (feed.agency == "MBTA") {
        // The feed's mode is not consulted for this agency. "Green-B" matches the prefix, a bare
        // "Green" does not.
        if (route_id && (*route_id == "Red" || *route_id == "Blue" || *route_id == "Orange" ||
                         *route_id == "Mattapan" || route_id->starts_with("Green-")))
            return "subway";
        return "bus";
    }
    return feed.mode == "subway" ? "subway" : "bus";
}

namespace {

// Escapes ids for the log line, so a line break in one cannot split it. The ids A1 and a"b give
// ["A1", "a\"b"].
std::string quoted_list(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        // The byte must be unsigned: as a signed char, the bytes of a non-ASCII letter would be
        // negative and count as control characters.
        for (unsigned char c : ids[i]) {
            if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
            else if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else if (c == '\t') out += "\\t";
            else if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
            else out += static_cast<char>(c);
        }
        out += '"';
    }
    return out + "]";
}

// Seconds, milliseconds (above 10^11) and future times mended to what can be aged out.
std::int64_t report_time(std::optional<std::uint64_t> ts, std::int64_t now) {
    // A report without a time counts as made now.
    if (!ts) return now;
    std::uint64_t t = *ts;
    // 1700000000000 is above the limit and becomes 1700000000; as seconds, the limit itself lies
    // thousands of years ahead, so no plausible time in seconds is divided.
    if (t > 100'000'000'000ull) t /= 1000;
    if (t > static_cast<std::uint64_t>(INT64_MAX)) return now;
    const auto s = static_cast<std::int64_t>(t);
    return s > now ? now : s;
}

}  // namespace

// Makes one pass over the entities and skips those without a usable id or place. Only trains
// placed by their stop read or change the subway state, which is keyed by the same tagged id as
// the vehicle. `now` is in Unix seconds, the unit report_time compares with.
std::vector<TransitVehicle> vehicles_from_message(const FeedMessage& m, const VehicleFeed& feed,
                                                  SubwayStateMap& subway, std::int64_t now) {
    std::uint64_t entities = m.entity.size(), vp_count = 0, with_position = 0, with_stop_id = 0, unresolved = 0, kept = 0;
    std::vector<std::string> sample;
    const bool subway_feed = feed.mode == "subway";
    std::vector<TransitVehicle> out;
    out.reserve(m.entity.size());
    // The mode of each route met, looked up once per route rather than once per vehicle.
    std::unordered_map<std::string_view, std::string> modes;
    const std::string no_route_mode = transit_vehicle_mode(feed, std::nullopt);
    for (const FeedEntity& e : m.entity) {
        if (!e.vehicle) continue;
        const VehiclePosition& vp = *e.vehicle;
        ++vp_count;
        if (vp.position) ++with_position;
        if (vp.stop_id) ++with_stop_id;
        // An empty descriptor id would merge every such vehicle of the feed into one record.
        const std::string* own = nullptr;
        if (vp.vehicle && vp.vehicle->id && !vp.vehicle->id->empty()) own = &*vp.vehicle->id;
        else if (e.id && !e.id->empty()) own = &*e.id;
        if (!own) continue;
        TransitVehicle v;
        v.id.reserve(feed.tag.size() + 1 + own->size());
        // The feed's tag keeps equal ids of two feeds apart: tag "x" and id "12" give "x-12".
        v.id.append(feed.tag).append(1, '-').append(*own);
        // A position needs both coordinates. When it has them it wins over the stop, even in a
        // subway feed, and the train's state is left as it was.
        if (vp.position && vp.position->latitude && vp.position->longitude) {
            v.lat = *vp.position->latitude;
            v.lon = *vp.position->longitude;
            if (vp.position->bearing) v.bearing = *vp.position->bearing;
            if (vp.position->speed) v.speed = *vp.position->speed;
        } else if (subway_feed && vp.stop_id) {
            auto stop = lookup_transit_stop(feed.agencyId, *vp.stop_id);
            if (!stop) {
                ++unresolved;
                // Testing before the push lets in up to five ids, enough to see a pattern without
                // flooding the log.
                if (sample.size() <= 4) sample.push_back(*vp.stop_id);
                continue;
            }
            v.lat = stop->lat;
            v.lon = stop->lon;
            v.stopName = stop->name;
            // 2 is IN_TRANSIT_TO in GTFS-realtime, the standard's default when the field is
            // absent.
            const std::int32_t status = vp.current_status.value_or(2);
            // Held to the end of this block, across the second stop lookup, which takes the stop
            // index's lock inside it. Code that needs both must take them in this order.
            std::unique_lock lock(subway.mutex);
            SubwayState& st = subway.entries[v.id];
            // Suppose a train reports status 1 at stop A at 100, then status 2 at 130 and 160.
            // Both later polls give A as the previous stop and 130 as the start, since the start
            // is kept while the status stays 2. A train first seen under way has no previous stop
            // and starts at this poll's time.
            if (status == 2) {
                if (st.lastStopId) {
                    if (auto prev = lookup_transit_stop(feed.agencyId, *st.lastStopId)) {
                        v.prevStopLat = prev->lat;
                        v.prevStopLon = prev->lon;
                    }
                }
                if (st.status == 2 && st.startedAt) {
                    v.transitStartedAt = st.startedAt;
                } else {
                    st.startedAt = now;
                    v.transitStartedAt = now;
                }
            } else {
                // Any status other than 2 ends the run and makes this stop the one the next run
                // starts from.
                st.startedAt.reset();
                st.lastStopId = *vp.stop_id;
            }
            st.status = status;
        } else {
            continue;
        }
        // The finite tests are needed because NaN fails every comparison and would pass the range
        // limits. A point within 0.0001 degree of 0,0 on both axes is dropped; near zero on one
        // axis alone, as on the equator, it stays.
        if (!std::isfinite(v.lat) || !std::isfinite(v.lon) || std::fabs(v.lat) > 90 || std::fabs(v.lon) > 180 ||
            (std::fabs(v.lat) < 0.0001 && std::fabs(v.lon) < 0.0001))
            continue;
        if (vp.trip && vp.trip->trip_id) v.tripId = vp.trip->trip_id;
        if (vp.trip && vp.trip->route_id) v.routeId = vp.trip->route_id;
        v.lastUpdate = report_time(vp.timestamp, now);
        v.agency = feed.agency;
        v.agencyId = feed.agencyId;
        if (v.routeId) {
            auto it = modes.find(*v.routeId);
            // The key is a view, so it must point into the message, which outlives the map, and
            // not into v, which is moved into the result below.
            if (it == modes.end()) it = modes.emplace(*vp.trip->route_id, transit_vehicle_mode(feed, v.routeId)).first;
            v.mode = it->second;
        } else {
            v.mode = no_route_mode;
        }
        // A fixed 150, not a measured time; it is present exactly when the start time is.
        if (v.transitStartedAt) v.transitSeconds = 150;
        out.push_back(std::move(v));
        ++kept;
    }
    if (subway_feed) {
        log::info("ground", "{} stats: entities={} VP={} with_position={} with_stop_id={} unresolved={} -> kept {}{}",
                  feed.tag, entities, vp_count, with_position, with_stop_id, unresolved, kept,
                  sample.empty() ? std::string() : " sample-unresolved=" + quoted_list(sample));
    }
    return out;
}

namespace {

// Location resolved against the URL it answered: absolute, scheme-relative or path-absolute.
std::string resolve_location(const std::string& base, std::string_view loc) {
    // Turns a Location into a full URL by the base's parts. From a base with path /v1/feed, "/x"
    // keeps the origin and gives path /x, while "next" replaces the last segment and gives
    // /v1/next.
    if (loc.find("://") != std::string_view::npos) return std::string(loc);
    const auto scheme_end = base.find("://");
    if (scheme_end == std::string::npos) return std::string(loc);
    // The cut keeps the colon: with "https" scheme_end is 5, and the six characters "https:" go
    // before the two slashes.
    if (loc.starts_with("//")) return base.substr(0, scheme_end + 1) + std::string(loc);
    const auto path_start = base.find('/', scheme_end + 3);
    const std::string origin = path_start == std::string::npos ? base : base.substr(0, path_start);
    if (loc.starts_with("/")) return origin + std::string(loc);
    // A base without a path counts as "/", so a relative Location still gets a slash after the
    // host.
    const std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
    return origin + path.substr(0, path.rfind('/') + 1) + std::string(loc);
}

}  // namespace

// Follows redirects here, hop by hop, so that headers marked sensitive can be dropped once the
// host changes. With max_redirects of 2 at most three requests go out; with 0 the first redirect
// is already an error.
boost::asio::awaitable<net::HttpResult> send_keeping_keys_home(const net::HttpClient& client, net::HttpRequest req,
                                                               int max_redirects) {
    const auto home = net::url_host(req.url);
    for (int hop = 0;; ++hop) {
        net::HttpResult r = co_await client.send(req);
        if (!r.ok()) co_return r;
        const int status = r.response().status;
        const auto loc = r.response().headers.get("Location");
        // 304 is not a redirect, and without a Location there is nowhere to go; both are handed
        // back as they are.
        if (status < 300 || status > 399 || status == 304 || !loc) co_return r;
        if (hop >= max_redirects) {
            co_return net::HttpResult(net::HttpError{net::HttpErrorKind::TooManyRedirects, "too many redirects"});
        }
        req.url = resolve_location(req.url, *loc);
        if (net::url_host(req.url) != home) {
            // Erased from the request itself, so a later hop back to the first host does not carry
            // them again.
            std::erase_if(req.headers, [](const net::RequestHeader& h) { return h.sensitive; });
        }
        if (status == 303) req.method = net::HttpMethod::Get;
    }
}

boost::asio::awaitable<Result<std::string>> fetch_feed_body(const net::HttpClient& client, std::string url,
                                                            const VehicleFeed& feed,
                                                            std::optional<KeyHeader> key_header) {
    // Every error text below names feed.url, the template, and not the requested url, which may
    // have a key filled in. Keep it so, or keys end up in messages.
    net::HttpRequest req = net::HttpRequest::get(std::move(url));
    req.header("User-Agent", "vantorix/0.1");
    req.header("ET-Client-Name", "vantorix-desktop");
    if (key_header) req.sensitive_header(key_header->name, key_header->value);
    // The placeholder in the template is the sign that the real url carries a key.
    if (feed.url.find("{KEY}") != std::string::npos) req.with_sensitive_query();
    net::HttpResult r = co_await send_keeping_keys_home(client, std::move(req));
    if (!r.ok()) {
        const auto& e = r.error();
        // Separates a transfer that broke after the headers came from a request that got no
        // response.
        if (e.headers_received)
            co_return err(fmt::format("request or response body error for url ({})", feed.url));
        co_return err(fmt::format("error sending request for url ({})", feed.url));
    }
    net::HttpResponse& res = r.response();
    if (res.status >= 400 && res.status <= 499)
        co_return err(fmt::format("HTTP status client error ({}) for url ({})", net::status_text(res.status), feed.url));
    if (res.status >= 500 && res.status <= 599)
        co_return err(fmt::format("HTTP status server error ({}) for url ({})", net::status_text(res.status), feed.url));
    co_return std::move(res.body);
}

Result<std::vector<TransitVehicle>> vehicles_from_body(std::string_view body, const VehicleFeed& feed,
                                                       SubwayStateMap& subway, std::int64_t now_s) {
    // The message's room is kept by each thread for the next body (a large feed holds some
    // megabytes of entities).
    thread_local FeedMessage m;
    // No co_await stands between the decoding and its use, so the thread's message cannot be
    // overwritten midway by another feed. The vehicles hold their own strings and stay valid when
    // it is reused.
    if (auto decoded = decode_feed_message(body, m); !decoded) return err(decoded.error());
    return vehicles_from_message(m, feed, subway, now_s);
}

// Client, feed, state and clock are taken by reference and must outlive the awaited call.
boost::asio::awaitable<Result<std::vector<TransitVehicle>>> fetch_vehicle_feed(
    const net::HttpClient& client, std::string url, const VehicleFeed& feed, std::optional<KeyHeader> key_header,
    SubwayStateMap& subway, const Clock& clock) {
    auto body = co_await fetch_feed_body(client, std::move(url), feed, std::move(key_header));
    // A failed download ends here, before any subway state changes.
    if (!body) co_return err(body.error());
    // The clock is read after the download, so times count from the body's arrival, not from the
    // request.
    co_return vehicles_from_body(*body, feed, subway, clock.unix_s());
}

}  // namespace vx::transit
