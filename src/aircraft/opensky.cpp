#include "aircraft/opensky.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>

#include "aircraft/adsb_decode.hpp"
#include "aircraft/aggregator_http.hpp"
#include "aircraft/aircraft_frame.hpp"
#include "aircraft/aircraft_signals.hpp"
#include "base/decode.hpp"
#include "base/flat_json_scan.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "net/endpoints.hpp"
#include "shell/shell.hpp"

namespace vx::aircraft {

namespace bj = boost::json;

namespace {

constexpr std::size_t kMaxOriginBytes = 64;

void keep_within(std::optional<double>& v, double lo, double hi) {
    if (v && !(*v >= lo && *v <= hi)) v.reset();
}

// The members of one state array that the record is made of (the first 14), as they come.
class StateSlots {
public:
    static constexpr std::size_t kSlots = 14;

    void begin() {
        size_ = 0;
        texts_ = {};
    }
    void number(double d) {
        if (size_ < kSlots) {
            kinds_[size_] = Kind::number;
            numbers_[size_] = d;
        }
        ++size_;
    }
    void boolean(bool b) {
        if (size_ < kSlots) {
            kinds_[size_] = Kind::boolean;
            numbers_[size_] = b ? 1 : 0;
        }
        ++size_;
    }
    // A text that stays where it is until the record is made (the answer's own bytes).
    void text(std::string_view s) {
        if (size_ < kSlots) {
            kinds_[size_] = Kind::text;
            if (size_ < texts_.size()) texts_[size_] = s;
        }
        ++size_;
    }
    // A text that is gone once the call returns: kept in a copy.
    void text_copy(std::string_view s) {
        if (size_ < copies_.size()) {
            copies_[size_].assign(s);
            s = copies_[size_];
        }
        text(s);
    }
    void other() {
        if (size_ < kSlots) kinds_[size_] = Kind::other;
        ++size_;
    }

    // Whether the texts given by text() stay where they are until the reports are merged (the
    // answer's bytes, a value tree); when not, every text a report keeps is copied.
    void texts_stay(bool stay) { texts_stay_ = stay; }

    // The report, unless the array is shorter than 7, or has no usable id or position, or is dated
    // before 1970. It is appended to out in place, its texts views of the array's own or of copies
    // in out.texts.
    void record(OpenSkyStates& out) const {
        if (size_ < 7 || kinds_[0] != Kind::text) return;
        const std::string_view raw_id = trim_white(texts_[0]);
        if (raw_id.empty() || raw_id.size() > kMaxIdBytes) return;
        bool capitals = false;
        for (const char c : raw_id) {
            if (static_cast<unsigned char>(c) - 0x21u >= 0x5eu) return;  // not printable ASCII
            capitals |= c >= 'A' && c <= 'Z';
        }
        const auto lon = number_at(5);
        const auto lat = number_at(6);
        if (!lat || !lon || std::fabs(*lat) > 90.0 || std::fabs(*lon) > 180.0) return;
        const auto time_pos = number_at(3);
        // A position dated before 1970 would count as fresh for ever.
        if (time_pos && !(*time_pos > 0)) return;
        // Filled on the stack and copied in: emplace_back() would zero the whole record first.
        AircraftReport r;
        r.id = capitals ? keep(out, ascii_lower(raw_id)) : kept(out, raw_id);
        r.callsign = text_at(out, 1, kMaxCallsignBytes);
        r.origin = text_at(out, 2, kMaxOriginBytes);
        r.time_pos = time_pos;
        r.lon = *lon;
        r.lat = *lat;
        auto alt = number_at(13);
        if (!alt) alt = number_at(7);
        r.on_ground = size_ > 8 && kinds_[8] == Kind::boolean && numbers_[8] != 0;
        auto vel = number_at(9);
        auto hdg = number_at(10);
        auto v_rate = number_at(11);
        keep_within(alt, kMinAltitudeMetres, kMaxAltitudeMetres);
        keep_within(vel, 0.0, kMaxSpeedMetresPerSecond);
        keep_within(hdg, 0.0, 360.0);
        keep_within(v_rate, -kMaxSpeedMetresPerSecond, kMaxSpeedMetresPerSecond);
        r.alt = alt;
        r.vel = vel;
        r.hdg = hdg;
        r.v_rate = v_rate;
        out.reports.push_back(r);
    }

private:
    enum class Kind : std::uint8_t { number, boolean, text, other };

    std::optional<double> number_at(std::size_t i) const {
        if (i >= size_ || kinds_[i] != Kind::number || !std::isfinite(numbers_[i])) return std::nullopt;
        return numbers_[i];
    }
    static std::string_view keep(OpenSkyStates& out, std::string s) { return out.texts.emplace_back(std::move(s)); }
    std::string_view kept(OpenSkyStates& out, std::string_view s) const {
        return texts_stay_ ? s : keep(out, std::string(s));
    }
    static bool plain_ascii(std::string_view s) {
        for (unsigned char c : s) {
            if (c - 0x20u >= 0x5fu) return false;
        }
        return true;
    }
    std::optional<std::string_view> text_at(OpenSkyStates& out, std::size_t i, std::size_t max_bytes) const {
        if (i >= size_ || kinds_[i] != Kind::text) return std::nullopt;
        const std::string_view raw = texts_[i];
        if (plain_ascii(raw)) {
            // Printable ASCII, as nearly every text is: blanks are its only white space, and when
            // short enough there is nothing for the cleaning to change.
            std::size_t a = 0, b = raw.size();
            while (a < b && raw[a] == ' ') ++a;
            while (b > a && raw[b - 1] == ' ') --b;
            if (a == b) return std::nullopt;
            if (b - a <= max_bytes) return kept(out, raw.substr(a, b - a));
        }
        const std::string_view t = trim_white(raw);
        if (t.empty()) return std::nullopt;
        std::string s(t);
        // Unchanged by the cleaning, it is trimmed already.
        if (sanitise_text(s, max_bytes)) s = std::string(trim_white(s));
        if (s.empty()) return std::nullopt;
        return keep(out, std::move(s));
    }

    std::size_t size_ = 0;
    std::array<Kind, kSlots> kinds_{};
    std::array<double, kSlots> numbers_{};
    std::array<std::string_view, 3> texts_;  // the id, the callsign, the country
    std::array<std::string, 3> copies_;      // their copies when they came in pieces
    bool texts_stay_ = true;
};

}  // namespace

namespace {
std::vector<AircraftState> states_of(const OpenSkyStates& reports) {
    std::vector<AircraftState> out;
    out.reserve(reports.reports.size());
    for (const auto& r : reports.reports) out.push_back(r.to_state());
    return out;
}
}  // namespace

std::vector<AircraftState> parse_opensky_states(const bj::value& answer) {
    OpenSkyStates out;
    const bj::object* o = answer.if_object();
    if (!o) return {};
    auto it = o->find("states");
    if (it == o->end() || !it->value().is_array()) return {};
    const bj::array& states = it->value().get_array();
    out.reports.reserve(std::min<std::size_t>(states.size(), kMaxRecordsPerAnswer));
    StateSlots slots;
    for (const bj::value& v : states) {
        if (out.reports.size() >= kMaxRecordsPerAnswer) break;
        const bj::array* a = v.if_array();
        if (!a) continue;
        slots.begin();
        for (const bj::value& e : *a) {
            if (e.is_double()) slots.number(e.get_double());
            else if (e.is_int64()) slots.number(static_cast<double>(e.get_int64()));
            else if (e.is_uint64()) slots.number(static_cast<double>(e.get_uint64()));
            else if (e.is_bool()) slots.boolean(e.get_bool());
            else if (e.is_string()) slots.text(std::string_view(e.get_string()));
            else slots.other();
        }
        slots.record(out);
    }
    return states_of(out);
}

namespace {

// Boost.JSON's event parser over the answer: only the members of the state arrays under the top
// object's last "states" key are kept, everything else is skipped as it passes.
class StatesHandler : public json::UnboundedHandler {
public:
    StatesHandler() { slots_.texts_stay(false); }

    OpenSkyStates out;

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_object_begin(ec_t&) {
        if (depth_ == 0) top_object_ = true;
        else value_here();
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, ec_t&) { return --depth_, true; }
    bool on_array_begin(ec_t&) {
        if (depth_ == 1 && top_object_ && states_key_) {
            states_open_ = true;
            out.clear();
        } else if (depth_ == 2 && states_open_) {
            state_open_ = true;
            slots_.begin();
        } else {
            value_here();
        }
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, ec_t&) {
        --depth_;
        if (depth_ == 1) states_open_ = false;
        else if (depth_ == 2 && state_open_) {
            state_open_ = false;
            if (out.reports.size() < kMaxRecordsPerAnswer) {
                slots_.record(out);
            }
        }
        return true;
    }
    bool on_key_part(sv s, std::size_t, ec_t&) {
        if (depth_ == 1) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(sv s, std::size_t, ec_t&) {
        if (depth_ != 1) return true;
        if (key_.empty()) {
            states_key_ = std::string_view(s.data(), s.size()) == "states";
        } else {
            key_.append(s.data(), s.size());
            states_key_ = key_ == "states";
            key_.clear();
        }
        return true;
    }
    bool on_string_part(sv s, std::size_t, ec_t&) {
        if (in_state()) text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(sv s, std::size_t, ec_t&) {
        if (in_state()) {
            if (text_.empty()) {
                slots_.text_copy(std::string_view(s.data(), s.size()));
            } else {
                text_.append(s.data(), s.size());
                slots_.text_copy(text_);
                text_.clear();
            }
        } else {
            value_here();
        }
        return true;
    }
    bool on_number_part(sv, ec_t&) { return true; }
    bool on_int64(std::int64_t i, sv, ec_t&) { return scalar_number(static_cast<double>(i)); }
    bool on_uint64(std::uint64_t u, sv, ec_t&) { return scalar_number(static_cast<double>(u)); }
    bool on_double(double d, sv, ec_t&) { return scalar_number(d); }
    bool on_bool(bool b, ec_t&) {
        if (in_state()) slots_.boolean(b);
        else value_here();
        return true;
    }
    bool on_null(ec_t&) {
        if (in_state()) slots_.other();
        else value_here();
        return true;
    }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }

private:
    bool in_state() const { return depth_ == 3 && state_open_; }
    bool scalar_number(double d) {
        if (in_state()) slots_.number(d);
        else value_here();
        return true;
    }
    // A value that is not one the decoder keeps: a member of a state array it stands in for, or a
    // "states" value that is no array (the last key wins, so what an earlier one held goes).
    void value_here() {
        if (in_state()) slots_.other();
        else if (depth_ == 1 && top_object_ && states_key_) out.clear();
    }

    std::size_t depth_ = 0;
    bool top_object_ = false;
    bool states_key_ = false;
    bool states_open_ = false;
    bool state_open_ = false;
    std::string key_;
    std::string text_;
    StateSlots slots_;
};

}  // namespace

namespace {

// The answer's bytes walked once with the shared cursor of plain JSON, for the answers OpenSky
// really sends: a top object whose one "states" key (written plainly) holds the state arrays, the
// ids, callsigns and countries without escapes, numbers of up to 15 digits without an exponent,
// nesting of at most kMaxNesting. Anything else, including every error, makes run() give up, and
// the event parser reads the answer again, deciding and wording all of it. What run() accepts it
// reads as that parser would, value for value.
class StatesScanner : flat::Cursor {
public:
    // Well inside the event parser's limit of 32, so that the parser alone refuses a deep answer.
    static constexpr int kMaxNesting = 16;

    StatesScanner(std::string_view body, OpenSkyStates& out) : Cursor(body, kMaxNesting), out_(out) {}

    // Whether the whole answer was read; false leaves out half-filled, to be thrown away.
    bool run() {
        ws();
        if (!eat('{')) return false;
        ws();
        if (eat('}')) return finish();
        bool seen_states = false;
        for (;;) {
            std::string_view key;
            if (!string(key)) return false;
            ws();
            if (!eat(':')) return false;
            ws();
            if (key == "states") {
                // Of two the last would win: left to the parser.
                if (seen_states) return false;
                seen_states = true;
                if (!at_end() && peek() == '[') {
                    if (!states()) return false;
                } else if (!skip_value(1)) {
                    return false;
                }
            } else if (!skip_value(1)) {
                return false;
            }
            ws();
            if (eat(',')) {
                ws();
                continue;
            }
            if (eat('}')) return finish();
            return false;
        }
    }

private:
    bool finish() {
        ws();
        return at_end();
    }

    // The states' array; what in it is no array is passed over, as the tree read passes it over.
    bool states() {
        eat('[');
        ws();
        if (eat(']')) return true;
        for (;;) {
            if (!at_end() && peek() == '[') {
                if (!state()) return false;
            } else if (!skip_value(2)) {
                return false;
            }
            ws();
            if (eat(',')) {
                ws();
                continue;
            }
            return eat(']');
        }
    }

    bool state() {
        eat('[');
        slots_.begin();
        ws();
        if (!eat(']')) {
            for (std::size_t i = 0;; ++i) {
                if (!member(i)) return false;
                ws();
                if (eat(',')) {
                    ws();
                    continue;
                }
                if (eat(']')) break;
                return false;
            }
        }
        if (out_.reports.size() < kMaxRecordsPerAnswer) slots_.record(out_);
        return true;
    }

    // Member i of a state array; past the slots only counted.
    bool member(std::size_t i) {
        if (at_end()) return false;
        // Past the slots, and the two members no record is made of (the last contact, the
        // sensors): checked and passed over, their values never read.
        if (i >= StateSlots::kSlots || i == 4 || i == 12) {
            slots_.other();
            return skip_value(3);
        }
        switch (peek()) {
            case '"': {
                std::string_view s;
                // Only the first three texts are kept; the others may hold escapes.
                if (!string(s, /*kept_text=*/i < 3)) return false;
                slots_.text(s);
                return true;
            }
            case 't':
            case 'f': {
                const bool b = peek() == 't';
                if (!literal(b ? "true" : "false")) return false;
                slots_.boolean(b);
                return true;
            }
            case 'n':
                if (!literal("null")) return false;
                slots_.other();
                return true;
            case '[':
            case '{':
                slots_.other();
                return skip_value(3);
            default: {
                flat::Scalar v;
                if (!number(v)) return false;
                slots_.number(v.d);
                return true;
            }
        }
    }

    OpenSkyStates& out_;
    StateSlots slots_;
};

}  // namespace

Result<OpenSkyStates> decode_opensky_reports(std::string_view body, bool* read_strictly) {
    OpenSkyStates out;
    // A state array takes some 150 to 200 bytes of text; a guess too low only costs a few moves.
    out.reports.reserve(std::min<std::size_t>(body.size() / 120, kMaxRecordsPerAnswer));
    const bool scanned = StatesScanner(body, out).run();
    if (read_strictly) *read_strictly = !scanned;
    if (scanned) return out;
    // Outside the scanner's plain grammar, or an error: the event parser decides from scratch.
    return decode_opensky_reports_strict(body);
}

Result<OpenSkyStates> decode_opensky_reports_strict(std::string_view body) {
    boost::json::basic_parser<StatesHandler> parser(bj::parse_options{});
    parser.handler().out.reports.reserve(std::min<std::size_t>(body.size() / 120, kMaxRecordsPerAnswer));
    boost::system::error_code ec;
    const std::size_t n = parser.write_some(false, body.data(), body.size(), ec);
    if (!ec && n < body.size()) ec = bj::error::extra_data;
    if (ec) return err(ec.message());
    return std::move(parser.handler().out);
}

Result<std::vector<AircraftState>> decode_opensky_states(std::string_view body, bool* read_strictly) {
    auto reports = decode_opensky_reports(body, read_strictly);
    if (!reports) return std::move(reports).take_error();
    return states_of(*reports);
}

Result<std::vector<AircraftState>> decode_opensky_states_strict(std::string_view body) {
    auto reports = decode_opensky_reports_strict(body);
    if (!reports) return std::move(reports).take_error();
    return states_of(*reports);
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

    // The reports' texts are views of the body: it is kept until they are merged.
    auto decoded = decode_opensky_reports(result.response().body);
    if (!decoded) {
        result.response().body.clear();
        const std::string text = fmt::format("OpenSky: parse: {}", decoded.error());
        update_status([&](AircraftStatus& st, std::int64_t) { st.last_error = text; });
        co_await wait(interval);
        co_return;
    }
    const std::size_t n = decoded->reports.size();
    const std::size_t before = deps_.registry.size();
    deps_.registry.upsert_batch(decoded->reports);
    decoded = OpenSkyStates{};
    result.response().body.clear();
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
