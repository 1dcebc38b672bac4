#include "aircraft/opensky.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "aircraft/adsb_decode.hpp"
#include "aircraft/aggregator_http.hpp"
#include "aircraft/aircraft_frame.hpp"
#include "aircraft/aircraft_signals.hpp"
#include "base/decode.hpp"
#include "base/log.hpp"
#include "net/endpoints.hpp"
#include "shell/shell.hpp"

namespace vx::aircraft {

namespace bj = boost::json;

namespace {

constexpr std::size_t kMaxOriginBytes = 64;

std::optional<double> number_at(const bj::array& a, std::size_t i) {
    if (i >= a.size()) return std::nullopt;
    const bj::value& v = a[i];
    double d;
    if (v.is_double()) d = v.get_double();
    else if (v.is_int64()) d = static_cast<double>(v.get_int64());
    else if (v.is_uint64()) d = static_cast<double>(v.get_uint64());
    else return std::nullopt;
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<std::string> text_at(const bj::array& a, std::size_t i, std::size_t max_bytes) {
    if (i >= a.size() || !a[i].is_string()) return std::nullopt;
    std::string s(trim_white(std::string_view(a[i].get_string())));
    sanitise_text(s, max_bytes);
    s = std::string(trim_white(s));
    if (s.empty()) return std::nullopt;
    return s;
}

void keep_within(std::optional<double>& v, double lo, double hi) {
    if (v && !(*v >= lo && *v <= hi)) v.reset();
}

bool printable_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7f) return false;
    }
    return true;
}

}  // namespace

std::vector<AircraftState> parse_opensky_states(const bj::value& answer) {
    std::vector<AircraftState> out;
    const bj::object* o = answer.if_object();
    if (!o) return out;
    auto it = o->find("states");
    if (it == o->end() || !it->value().is_array()) return out;
    const bj::array& states = it->value().get_array();
    out.reserve(std::min<std::size_t>(states.size(), kMaxRecordsPerAnswer));
    for (const bj::value& v : states) {
        if (out.size() >= kMaxRecordsPerAnswer) break;
        const bj::array* a = v.if_array();
        if (!a || a->size() < 7 || !(*a)[0].is_string()) continue;
        std::string id = ascii_lower(trim_white(std::string_view((*a)[0].get_string())));
        if (id.empty() || id.size() > kMaxIdBytes || !printable_ascii(id)) continue;
        const auto lon = number_at(*a, 5);
        const auto lat = number_at(*a, 6);
        if (!lat || !lon || std::fabs(*lat) > 90.0 || std::fabs(*lon) > 180.0) continue;
        const auto time_pos = number_at(*a, 3);
        // A position dated before 1970 would count as fresh for ever.
        if (time_pos && !(*time_pos > 0)) continue;
        AircraftState s;
        s.id = std::move(id);
        s.callsign = text_at(*a, 1, kMaxCallsignBytes);
        s.origin = text_at(*a, 2, kMaxOriginBytes);
        s.time_pos = time_pos;
        s.lon = *lon;
        s.lat = *lat;
        s.alt = number_at(*a, 13);
        if (!s.alt) s.alt = number_at(*a, 7);
        s.on_ground = a->size() > 8 && (*a)[8].is_bool() && (*a)[8].get_bool();
        s.vel = number_at(*a, 9);
        s.hdg = number_at(*a, 10);
        s.v_rate = number_at(*a, 11);
        keep_within(s.alt, kMinAltitudeMetres, kMaxAltitudeMetres);
        keep_within(s.vel, 0.0, kMaxSpeedMetresPerSecond);
        keep_within(s.hdg, 0.0, 360.0);
        keep_within(s.v_rate, -kMaxSpeedMetresPerSecond, kMaxSpeedMetresPerSecond);
        out.push_back(std::move(s));
    }
    return out;
}

std::string text_excerpt(std::string_view s, std::size_t chars) {
    std::size_t at = 0;
    for (std::size_t n = 0; at < s.size() && n < chars; ++n) {
        const unsigned char c = static_cast<unsigned char>(s[at]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
        if (at + len > s.size()) break;
        at += len;
    }
    std::string out(s.substr(0, at));
    // Line breaks and tabs read as blanks; other control characters go.
    for (char& c : out) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    sanitise_text(out, out.size());
    return out;
}

asio::awaitable<bool> WakeSignal::sleep_or_wake(std::chrono::seconds d) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, d);
    {
        std::lock_guard lock(mutex_);
        waiting_ = timer;
        woken_ = false;
    }
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(mutex_);
    waiting_.reset();
    const bool woken = woken_;
    woken_ = false;
    co_return woken;
}

void WakeSignal::raise() {
    std::lock_guard lock(mutex_);
    if (!waiting_) return;
    woken_ = true;
    // The cut runs on the waiting coroutine's strand, after its wait has begun.
    asio::post(waiting_->get_executor(), [t = waiting_] { t->cancel(); });
}

OpenSkyPoller::OpenSkyPoller(shell::AppHandle& app, core::AppStatePtr state, OpenSkyEndpoints endpoints,
                             OpenSkyDeps deps)
    : app_(app), state_(std::move(state)), endpoints_(std::move(endpoints)), deps_(deps) {
    for (auto* base : {&endpoints_.api, &endpoints_.auth}) {
        while (!base->empty() && base->back() == '/') base->pop_back();
    }
}

template <class F>
void OpenSkyPoller::update_status(F&& f) {
    const std::int64_t now = deps_.clock.unix_ms();
    AircraftStatus copy = state_->aircraft_status.write([&](AircraftStatus& st) {
        f(st, now);
        refresh_feed_health(st, now);
        return st;
    });
    (void)app_.emit(kAircraftStatusEvent, bj::value_from(copy));
}

asio::awaitable<void> OpenSkyPoller::wait(std::chrono::seconds d) {
    if (!co_await deps_.waiter.sleep_or_wake(d)) co_return;
    backoff_ = std::chrono::seconds(0);
    update_status([](AircraftStatus& st, std::int64_t) {
        st.rate_limited = false;
        st.last_error.reset();
    });
    log::info("aircraft", "poll loop woken by credentials change — backoff reset");
}

asio::awaitable<void> OpenSkyPoller::run() {
    for (;;) co_await cycle();
}

asio::awaitable<Result<std::string>> OpenSkyPoller::token() {
    const bool forced = deps_.reauth.exchange(false);
    const auto now = deps_.clock.steady();
    if (!forced && cache_ && cache_->expiry > now + kTokenRenewalMargin) co_return cache_->token;

    const core::Credentials creds = state_->active_credentials.get();
    const std::string body = net::form_encode({{"grant_type", "client_credentials"},
                                               {"client_id", creds.client_id},
                                               {"client_secret", creds.client_secret}});
    auto request = net::HttpRequest::post(endpoints_.auth + std::string(kOpenSkyTokenPath), body,
                                          "application/x-www-form-urlencoded");
    request.with_timeout(kTokenTimeout).with_body_limit(1u << 20);
    auto result = co_await deps_.client.send(std::move(request));
    if (!result) co_return err(result.error().message);
    const auto& res = result.response();
    if (!res.success()) {
        co_return err(fmt::format("oauth {}: {}", status_line(res.status),
                                  text_excerpt(res.body, kTokenErrorExcerptChars)));
    }
    boost::system::error_code ec;
    bj::value doc = bj::parse(res.body, ec);
    if (ec) co_return err(fmt::format("token response: {}", ec.message()));
    const bj::object* o = doc.if_object();
    if (!o) co_return err("token response: invalid type: " + decode::describe(doc) + ", expected a map");
    auto tok = o->find("access_token");
    if (tok == o->end()) co_return err("token response: missing field `access_token`");
    if (!tok->value().is_string()) {
        co_return err("token response: access_token: invalid type: " + decode::describe(tok->value()) +
                      ", expected a string");
    }
    std::int64_t lifetime = kDefaultTokenLifetimeS;
    if (auto e = o->find("expires_in"); e != o->end() && !e->value().is_null()) {
        if (e->value().is_uint64()) {
            lifetime = static_cast<std::int64_t>(std::min<std::uint64_t>(e->value().get_uint64(), 1u << 30));
        } else if (e->value().is_int64() && e->value().get_int64() >= 0) {
            lifetime = std::min<std::int64_t>(e->value().get_int64(), 1 << 30);
        } else {
            co_return err("token response: expires_in: invalid type: " + decode::describe(e->value()) +
                          ", expected u64");
        }
    }
    cache_ = CachedToken{std::string(tok->value().get_string()), now + std::chrono::seconds(lifetime)};
    co_return cache_->token;
}

asio::awaitable<void> OpenSkyPoller::cycle() {
    if (!state_->aircraft_enabled.load()) {
        co_await wait(kOpenSkyOffWait);
        co_return;
    }
    const core::Credentials creds = state_->active_credentials.get();
    const bool oauth = !creds.client_id.empty() && !creds.client_secret.empty();
    const std::chrono::seconds interval = oauth ? kOpenSkyOauthInterval : kOpenSkyAnonymousInterval;
    state_->aircraft_status.write([&](AircraftStatus& st) { st.auth_mode = oauth ? "oauth" : "anonymous"; });

    auto request = net::HttpRequest::get(endpoints_.api + std::string(kOpenSkyStatesPath));
    request.with_timeout(kStatesTimeout).with_body_limit(kStatesBodyLimit);
    if (oauth) {
        auto tok = co_await token();
        if (!tok) {
            const std::string text = fmt::format("OpenSky: oauth: {}", tok.error());
            update_status([&](AircraftStatus& st, std::int64_t) { st.last_error = text; });
            co_await wait(interval);
            co_return;
        }
        request.bearer(*tok);
    }

    auto result = co_await deps_.client.send(std::move(request));
    if (!result) {
        const std::string text = fmt::format("OpenSky: fetch: {}", result.error().message);
        update_status([&](AircraftStatus& st, std::int64_t) { st.last_error = text; });
        co_await wait(interval);
        co_return;
    }
    const int status = result.response().status;
    if (status == 429) {
        backoff_ = std::min(std::max(2 * backoff_, 2 * interval), kOpenSkyBackoffCap);
        update_status([&](AircraftStatus& st, std::int64_t) {
            st.rate_limited = true;
            st.last_error = "OpenSky: rate_limited";
        });
        co_await wait(backoff_);
        co_return;
    }
    if (status < 200 || status > 299) {
        const std::string text = fmt::format("OpenSky: status_{}", status);
        update_status([&](AircraftStatus& st, std::int64_t) { st.last_error = text; });
        co_await wait(interval);
        co_return;
    }
    backoff_ = std::chrono::seconds(0);

    boost::system::error_code ec;
    bj::value doc = bj::parse(result.response().body, ec);
    result.response().body.clear();
    if (ec) {
        const std::string text = fmt::format("OpenSky: parse: {}", ec.message());
        update_status([&](AircraftStatus& st, std::int64_t) { st.last_error = text; });
        co_await wait(interval);
        co_return;
    }
    std::vector<AircraftState> records = parse_opensky_states(doc);
    doc = nullptr;
    const std::size_t n = records.size();
    const std::size_t before = deps_.registry.size();
    deps_.registry.upsert_batch(records);
    const FrameCounts counts =
        emit_aircraft_update(app_, deps_.registry, deps_.handoff, deps_.clock,
                             deps_.broadcast ? deps_.broadcast->prefs() : std::optional<AircraftBroadcastPrefs>{});
    const std::uint64_t added = counts.registry_size > before ? counts.registry_size - before : 0;
    log::info("opensky", "tick: {} states (+{} new, merged total {})", n, added, counts.registry_size);
    update_status([&](AircraftStatus& st, std::int64_t now) {
        st.rate_limited = false;
        st.last_error.reset();
        st.count = counts.frame_size;
        st.live_count = counts.live_count;
        note_feed_success(st, now);
    });
    co_await wait(interval);
}

WakeSignal& opensky_wake() {
    static WakeSignal wake;
    return wake;
}

std::atomic<bool>& opensky_reauth_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

asio::awaitable<void> opensky_poll_task(shell::AppHandle& app, core::AppStatePtr state, OpenSkyEndpoints endpoints) {
    auto client = net::HttpClient::builder().build();
    if (!client) {
        log::info("opensky", "client: {}", client.error());
        co_return;
    }
    auto handoff = aircraft_handoff();
    OpenSkyPoller poller(app, std::move(state), std::move(endpoints),
                         OpenSkyDeps{*client, opensky_wake(), system_clock(), aircraft_registry(), *handoff,
                                     opensky_reauth_flag(), &aircraft_broadcast()});
    co_await poller.run();
}

}  // namespace vx::aircraft
