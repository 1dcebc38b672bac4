// The Finnish AIS feed (Digitraffic): latest positions every minute and vessel metadata every ten
// minutes over an open JSON REST API, handed to an AisSink with the source "digitraffic". Log
// lines carry the tag "ais-fi".
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "ships/norway_stream.hpp"

namespace vx::ships {

inline constexpr std::size_t kDigitrafficBodyCeiling = 8u << 20;      // raw bytes
inline constexpr std::size_t kDigitrafficInflateCeiling = 32u << 20;  // after gunzip

// Size ceiling, gunzip when the body is gzip, JSON parse.
Result<boost::json::value> decode_digitraffic_body(std::string_view body);
// One GET with the service's headers, its ceilings and its error texts.
asio::awaitable<Result<boost::json::value>> digitraffic_get(const net::HttpClient& client, std::string url);

// The positions of a locations document; returns how many were handed on.
std::size_t apply_digitraffic_locations(const boost::json::value& doc, AisSink& sink);
// The metadata of a vessels document; returns how many were handed on.
std::size_t apply_digitraffic_vessels(const boost::json::value& doc, AisSink& sink);

struct FinlandFeedConfig {
    std::string base_url;  // the Digitraffic marine API host
    const std::atomic<bool>* ships_enabled = nullptr;
    AisSink* sink = nullptr;
    const Clock* clock = &system_clock();
    StreamWaits* waits = &real_stream_waits();
    net::PollWake* wake = nullptr;  // cuts the idle wait short; none: the whole poll
    std::shared_ptr<net::HttpTransport> transport;  // null: the shared engine
};

class DigitrafficPoller {
public:
    static constexpr std::int64_t kVesselsEveryS = 600;
    static constexpr std::chrono::seconds kCycle{60};
    static constexpr std::chrono::seconds kIdlePoll{5};

    explicit DigitrafficPoller(FinlandFeedConfig config) : config_(std::move(config)) {}
    // Runs until the process ends; ends at once when its client cannot be built.
    asio::awaitable<void> run();
    // One pass: positions, then vessels when 600 s have passed since the last vessels request.
    asio::awaitable<void> pass(const net::HttpClient& client);

private:
    FinlandFeedConfig config_;
    std::int64_t last_vessels_s_ = 0;
};

// Starts the Finnish poller on the runtime against the "digitraffic_marine" endpoint.
void start_finland_feed(std::shared_ptr<AisSink> sink, const std::atomic<bool>& ships_enabled);

}  // namespace vx::ships
