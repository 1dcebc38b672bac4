// The OpenSky poller: one request for the state vectors of the whole world per cycle, merged into
// the registry and published as a frame. With the user's client id and secret it signs in with an
// OAuth2 client-credentials token and polls every 10 s, otherwise anonymously every 30 s; rate
// refusals back off up to 300 s. Saving new credentials (invalidate_opensky_token) wakes it at once
// and forces a fresh token. It owns `rateLimited`, `authMode` and `lastError` of the aircraft
// status; `ok` and `lastFetchAt` it shares with the community sources (any feed answering within
// 60 s keeps the feeds healthy).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aircraft/aircraft_broadcast.hpp"
#include "aircraft/aircraft_handoff.hpp"
#include "aircraft/aircraft_registry.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "core/app_state.hpp"
#include "net/http_client.hpp"

namespace vx::shell {
class AppHandle;
}

namespace vx::aircraft {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kOpenSkyOauthInterval{10};
inline constexpr std::chrono::seconds kOpenSkyAnonymousInterval{30};
inline constexpr std::chrono::seconds kOpenSkyOffWait{30};
inline constexpr std::chrono::seconds kOpenSkyBackoffCap{300};
inline constexpr std::chrono::seconds kTokenRenewalMargin{60};
inline constexpr std::int64_t kDefaultTokenLifetimeS = 1800;
inline constexpr std::chrono::seconds kTokenTimeout{15};
inline constexpr std::chrono::seconds kStatesTimeout{30};
inline constexpr std::size_t kStatesBodyLimit = 64u << 20;
inline constexpr std::size_t kTokenErrorExcerptChars = 200;
inline constexpr std::string_view kOpenSkyTokenPath = "/auth/realms/opensky-network/protocol/openid-connect/token";
inline constexpr std::string_view kOpenSkyStatesPath = "/api/states/all";

// An answer's states as reports by view (the compact form the registry merges): their texts are
// the answer's own bytes where they stand there as kept, or copies in `texts` (lower-cased ids,
// cleaned texts, every text the event parser read), so the answer's text must outlive them. Moved,
// the views stay good.
struct OpenSkyStates {
    std::vector<AircraftReport> reports;
    std::deque<std::string> texts;

    OpenSkyStates() = default;
    OpenSkyStates(OpenSkyStates&&) = default;
    OpenSkyStates& operator=(OpenSkyStates&&) = default;
    OpenSkyStates(const OpenSkyStates&) = delete;
    OpenSkyStates& operator=(const OpenSkyStates&) = delete;
    void clear() {
        reports.clear();
        texts.clear();
    }
};

// The state arrays of an answer ({"states": [[...], ...]}) as records, in order. Arrays shorter
// than 7, without a usable id or position, or dated before 1970 are skipped; texts and values get
// the aggregator decoder's bounds.
std::vector<AircraftState> parse_opensky_states(const boost::json::value& answer);
// The same records read from the answer's text in one pass, without building its value tree; the
// JSON parser's error (as boost::json::parse words it) when the text is no JSON document.
// read_strictly, when given, tells whether the answer had to be read by the event parser.
Result<std::vector<AircraftState>> decode_opensky_states(std::string_view body, bool* read_strictly = nullptr);
// The same by Boost.JSON's event parser alone: what decode_opensky_states falls back to when its
// scanner meets anything outside the plain grammar of real answers, and the reference that the
// scanner is tested and fuzzed against.
Result<std::vector<AircraftState>> decode_opensky_states_strict(std::string_view body);
// The same two reads as reports: what the poller merges. decode_opensky_states is the AircraftState
// form (to_state) of decode_opensky_reports, report for report.
Result<OpenSkyStates> decode_opensky_reports(std::string_view body, bool* read_strictly = nullptr);
Result<OpenSkyStates> decode_opensky_reports_strict(std::string_view body);

// At most `chars` characters of s (never splitting one), line breaks as blanks, without other
// control characters.
std::string text_excerpt(std::string_view s, std::size_t chars);

// A wait that a wake-up cuts short. The wake reaches only a wait under way; one raised while
// nobody waits is lost (the sign-in reset flag carries the rest).
class OpenSkyWaiter {
public:
    virtual ~OpenSkyWaiter() = default;
    // True when the wait was cut short by a wake.
    virtual asio::awaitable<bool> sleep_or_wake(std::chrono::seconds d) = 0;
};

// The product's waiter: a steady timer on the waiting coroutine's strand.
class WakeSignal final : public OpenSkyWaiter {
public:
    asio::awaitable<bool> sleep_or_wake(std::chrono::seconds d) override;
    // Any thread.
    void raise();

private:
    std::mutex mutex_;
    std::shared_ptr<asio::steady_timer> waiting_;
    bool woken_ = false;
};

struct OpenSkyEndpoints {
    std::string api;   // base of /api/states/all
    std::string auth;  // base of the token path
};

struct OpenSkyDeps {
    const net::HttpClient& client;
    OpenSkyWaiter& waiter;
    const Clock& clock;
    AircraftRegistry& registry;
    AircraftHandoff& handoff;
    std::atomic<bool>& reauth;
    const AircraftBroadcast* broadcast = nullptr;
};

class OpenSkyPoller {
public:
    OpenSkyPoller(shell::AppHandle& app, core::AppStatePtr state, OpenSkyEndpoints endpoints, OpenSkyDeps deps);

    // One cycle and the wait after it.
    asio::awaitable<void> cycle();
    asio::awaitable<void> run();

    std::chrono::seconds backoff() const { return backoff_; }

private:
    asio::awaitable<Result<std::string>> token();
    asio::awaitable<void> wait(std::chrono::seconds d);
    template <class F>
    void update_status(F&& f);

    shell::AppHandle& app_;
    core::AppStatePtr state_;
    OpenSkyEndpoints endpoints_;
    OpenSkyDeps deps_;
    std::chrono::seconds backoff_{0};
    struct CachedToken {
        std::string token;
        std::chrono::steady_clock::time_point expiry;
    };
    std::optional<CachedToken> cache_;
};

// The process-wide wake and sign-in reset behind invalidate_opensky_token.
WakeSignal& opensky_wake();
std::atomic<bool>& opensky_reauth_flag();

asio::awaitable<void> opensky_poll_task(shell::AppHandle& app, core::AppStatePtr state, OpenSkyEndpoints endpoints);

}  // namespace vx::aircraft
