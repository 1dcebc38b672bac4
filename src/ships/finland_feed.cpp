/*
 * Polls the Digitraffic marine service for vessel positions and vessel metadata and passes both to
 * an AisSink. run() repeats pass() while the ships domain is on; each pass fetches the positions,
 * and the metadata only when its longer interval has elapsed. digitraffic_get downloads a body and
 * decode_digitraffic_body unpacks and parses it, both under size ceilings. The apply functions
 * then walk the JSON, skip entries without the required fields and return how many they handed on.
 */
#include "ships/finland_feed.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include <zlib.h>

#include <cmath>
#include <limits>

#include "core/runtime.hpp"
#include "base/log.hpp"
#include "net/endpoints.hpp"

namespace vx::ships {

namespace bj = boost::json;

namespace {

constexpr const char* kTag = "ais-fi";

// The parser stores 12 as an integer and 12.0 as a double, so all of its number kinds are
// accepted. A null pointer, a JSON null or a string gives none.
std::optional<double> number(const bj::value* v) {
    if (!v) return std::nullopt;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    return std::nullopt;
}

// Doubles are refused, even 230.0. An unsigned value above the int64 maximum gives none instead of
// wrapping to a negative number.
std::optional<std::int64_t> integer(const bj::value* v) {
    if (!v) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v->get_uint64());
    return std::nullopt;
}

// Returns null for a missing key and also for a value that is no object. The readers above accept
// null, so the calls can be nested without checks in between.
const bj::value* member(const bj::value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    const auto it = v.get_object().find(key);
    return it == v.get_object().end() ? nullptr : &it->value();
}

std::optional<nmea::AisText> text_field(const bj::value* v) {
    if (!v || !v->is_string()) return std::nullopt;
    // Only a view into the JSON value is trimmed. The cast to unsigned char matters because
    // isspace is undefined for negative char values.
    std::string_view s = v->get_string();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return nmea::AisText::from(s);
}

// Inflates in 64 KiB pieces. Every exit after a successful inflateInit2 has to call inflateEnd, or
// zlib's state leaks.
Result<std::string> gunzip(std::string_view body) {
    z_stream z{};
    // Adding 16 to the window bits (16 + 15 = 31) makes zlib expect a gzip header and trailer
    // instead of its own format.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return err("gzip decode failed: cannot start inflate");
    std::string out;
    char chunk[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    // The narrowing cast relies on the caller having refused bodies over kDigitrafficBodyCeiling.
    z.avail_in = static_cast<uInt>(body.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        // On truncated input inflate can make no progress and returns Z_BUF_ERROR, which ends the
        // loop with an error instead of spinning.
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            const std::string why = z.msg ? z.msg : (rc == Z_BUF_ERROR ? "unexpected end of data" : "corrupt data");
            inflateEnd(&z);
            return err("gzip decode failed: " + why);
        }
        out.append(chunk, sizeof chunk - z.avail_out);
        // Tested after each piece, so a small body that inflates enormously is stopped at most 64
        // KiB past the ceiling.
        if (out.size() > kDigitrafficInflateCeiling) {
            inflateEnd(&z);
            return err(fmt::format("inflated payload exceeds {} MB — refusing it", kDigitrafficInflateCeiling >> 20));
        }
    }
    inflateEnd(&z);
    return out;
}

}  // namespace

Result<bj::value> decode_digitraffic_body(std::string_view body) {
    if (body.size() > kDigitrafficBodyCeiling)
        return err(fmt::format("body is {} bytes, over the {} MB ceiling — refused", body.size(), kDigitrafficBodyCeiling >> 20));
    // Declared outside the branch because body is pointed at it below and must stay valid until
    // parsing is done.
    std::string inflated;
    // Looks at the bytes instead of a header: 1F 8B marks gzip and 08 the deflate method. Any
    // other body is parsed as it came.
    if (body.size() > 2 && static_cast<unsigned char>(body[0]) == 0x1F && static_cast<unsigned char>(body[1]) == 0x8B &&
        static_cast<unsigned char>(body[2]) == 0x08) {
        auto r = gunzip(body);
        if (!r) return err(r.error());
        inflated = std::move(r.value());
        body = inflated;
    }
    boost::system::error_code ec;
    bj::value v = bj::parse(body, ec);
    if (ec) return err("JSON parse failed: " + ec.message());
    return v;
}

// Asks for gzip while run() switches off the client's own decompression, so the compressed body
// reaches the decoder and both ceilings apply. Transport errors, statuses outside 200 to 299 and
// decoding errors all come back as an error text.
asio::awaitable<Result<bj::value>> digitraffic_get(const net::HttpClient& client, std::string url) {
    auto request = net::HttpRequest::get(std::move(url));
    request.header("Digitraffic-User", "Vantorix/1.0").header("Accept-Encoding", "gzip");
    // One past the ceiling, so that an oversized body reaches the decoder's own refusal.
    request.with_body_limit(kDigitrafficBodyCeiling + 1);
    request.declared_limit = kDigitrafficBodyCeiling;
    auto result = co_await client.send(std::move(request));
    if (!result.ok()) {
        const auto& e = result.error();
        if (e.kind == net::HttpErrorKind::BodyTooLarge && e.declared_length)
            co_return err(fmt::format("body is {} bytes, over the {} MB ceiling — refused unread", *e.declared_length,
                                      kDigitrafficBodyCeiling >> 20));
        if (e.headers_received) co_return err("body read failed: " + e.message);
        co_return err("fetch failed: " + e.message);
    }
    const auto& r = result.response();
    if (r.status < 200 || r.status > 299) co_return err("HTTP " + net::status_text(r.status));
    co_return decode_digitraffic_body(r.body);
}

// A malformed feature is skipped and the rest still count. The result is the number of positions
// handed to the sink, whatever the sink does with them.
std::size_t apply_digitraffic_locations(const bj::value& doc, AisSink& sink) {
    const bj::value* features = member(doc, "features");
    if (!features || !features->is_array()) return 0;
    std::size_t count = 0;
    for (const bj::value& f : features->get_array()) {
        const bj::value* geometry = member(f, "geometry");
        const bj::value* coords = geometry ? member(*geometry, "coordinates") : nullptr;
        if (!coords || !coords->is_array() || coords->get_array().size() < 2) continue;
        // GeoJSON puts longitude first: [24.9, 60.1] is lon 24.9, lat 60.1.
        const auto lon = number(&coords->get_array()[0]);
        const auto lat = number(&coords->get_array()[1]);
        const bj::value* props = member(f, "properties");
        if (!lon || !lat || !props || !props->is_object()) continue;
        const auto mmsi = integer(member(*props, "mmsi"));
        if (!mmsi) continue;
        nmea::NordicPosition p;
        p.mmsi = *mmsi;
        p.lat = *lat;
        p.lon = *lon;
        // For speed, course and heading the raw number is stored even when out of range, and the
        // flag tells whether it may be used. A heading of 511, AIS for "not available", is stored
        // with heading_valid = false.
        if (const auto sog = number(member(*props, "sog"))) {
            p.sog = *sog;
            p.sog_valid = std::isfinite(*sog) && *sog >= 0 && *sog < 102.2;
        }
        if (const auto cog = number(member(*props, "cog"))) {
            p.cog = *cog;
            p.cog_valid = std::isfinite(*cog) && *cog >= 0 && *cog < 360;
        }
        if (const auto hdg = number(member(*props, "heading"))) {
            p.heading = *hdg;
            p.heading_valid = std::isfinite(*hdg) && *hdg >= 0 && *hdg < 360;
        }
        // Unlike the fields above, a status outside 0 to 14 is not stored at all; 15 is AIS for
        // "not defined".
        if (const auto nav = integer(member(*props, "navStat")); nav && *nav >= 0 && *nav <= 14) {
            p.nav_status = static_cast<std::uint64_t>(*nav);
            p.nav_status_valid = true;
        }
        // The feed sends the AIS-encoded rate of turn; the table holds degrees per minute for
        // every source.
        if (const auto rot = number(member(*props, "rot")); rot && std::isfinite(*rot) && *rot > -128) {
            // -128 is AIS for "no turn information" and was excluded above. Clamping before the
            // cast keeps a huge double from overflowing the integer: 300 becomes 127.
            p.rot = nmea::ais_rot_degrees_per_minute(static_cast<std::int64_t>(std::clamp(*rot, -127.0, 127.0)));
            p.rot_valid = true;
        }
        sink.position(p, "digitraffic");
        ++count;
    }
    return count;
}

// Expects a bare array, not the "features" wrapper of the locations. Zero or negative imo, draught
// and shipType values count as missing and leave the field unset.
std::size_t apply_digitraffic_vessels(const bj::value& doc, AisSink& sink) {
    if (!doc.is_array()) return 0;
    std::size_t count = 0;
    for (const bj::value& v : doc.get_array()) {
        const auto mmsi = integer(member(v, "mmsi"));
        if (!mmsi) continue;
        nmea::NordicStatic s;
        s.mmsi = static_cast<std::uint64_t>(*mmsi);
        if (const auto imo = integer(member(v, "imo")); imo && *imo > 0) s.imo = static_cast<std::uint64_t>(*imo);
        // The feed's number is ten times the stored draught: 74 becomes 7.4.
        if (const auto d = number(member(v, "draught")); d && *d / 10 > 0) s.draught = *d / 10;
        s.name = text_field(member(v, "name"));
        s.callsign = text_field(member(v, "callSign"));
        s.destination = text_field(member(v, "destination"));
        if (const auto t = integer(member(v, "shipType")); t && *t > 0) s.type = static_cast<std::uint64_t>(*t);
        sink.static_data(s);
        ++count;
    }
    return count;
}

// A failed positions download is only logged, so the metadata step below still gets its turn.
asio::awaitable<void> DigitrafficPoller::pass(const net::HttpClient& client) {
    auto locations = co_await digitraffic_get(client, config_.base_url + "/api/ais/v1/locations");
    if (!locations) {
        log::info(kTag, "locations {}", locations.error());
    } else if (const std::size_t n = apply_digitraffic_locations(locations.value(), *config_.sink); n > 0) {
        log::info(kTag, "Digitraffic: {} vessel positions (Finnish waters, CC BY 4.0)", n);
    }
    const std::int64_t now = config_.clock->unix_s();
    if (now - last_vessels_s_ < kVesselsEveryS) co_return;
    // Stamped before the request, so a failed download also waits the full interval instead of
    // being repeated on the next pass.
    last_vessels_s_ = now;
    auto vessels = co_await digitraffic_get(client, config_.base_url + "/api/ais/v1/vessels");
    if (!vessels) {
        log::info(kTag, "vessels {}", vessels.error());
        co_return;
    }
    // The records are applied inside this call's argument; removing the log line would also remove
    // the update.
    log::info(kTag, "Digitraffic: {} vessel metadata records refreshed",
              apply_digitraffic_vessels(vessels.value(), *config_.sink));
}

asio::awaitable<void> DigitrafficPoller::run() {
    auto builder = net::HttpClient::builder();
    builder.user_agent("Vantorix/1.0").timeout(std::chrono::seconds(30)).decompress(false);
    if (config_.transport) builder.transport(config_.transport);
    auto client = builder.build();
    if (!client) co_return;
    for (;;) {
        // A null switch counts as off. The check comes before each pass, so switching off does not
        // interrupt a pass already running.
        if (!config_.ships_enabled || !config_.ships_enabled->load()) {
            co_await idle_wait(*config_.waits, config_.wake, kIdlePoll);
            continue;
        }
        co_await pass(*client);
        // The pause starts when the pass has ended, so passes never overlap and a slow download
        // lengthens the period.
        co_await config_.waits->sleep(kCycle);
    }
}

namespace {
// Both parameters live in the coroutine frame. The unnamed sink pointer is what keeps the sink
// alive, since the poller's config holds only a raw pointer to it.
asio::awaitable<void> run_digitraffic_poller(std::shared_ptr<DigitrafficPoller> poller, std::shared_ptr<AisSink>) {
    co_await poller->run();
}
}  // namespace

void start_finland_feed(std::shared_ptr<AisSink> sink, const std::atomic<bool>& ships_enabled) {
    FinlandFeedConfig config;
    config.base_url = net::endpoint("digitraffic_marine");
    // Only the address is kept, so the flag must outlive the detached poller.
    config.ships_enabled = &ships_enabled;
    config.sink = sink.get();
    config.wake = &finland_feed_wake();
    auto poller = std::make_shared<DigitrafficPoller>(std::move(config));
    asio::co_spawn(runtime().executor(), run_digitraffic_poller(std::move(poller), std::move(sink)), asio::detached);
}

}  // namespace vx::ships
