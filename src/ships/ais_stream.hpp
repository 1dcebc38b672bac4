// The AIS stream: a connect loop that waits while the ships domain is off or no key is set, opens
// one WebSocket session at a time (TLS, or plain WebSocket to a loopback stand-in), subscribes to
// the whole world and hands every text message through a bounded queue to a processor task that
// parses and applies it. Ends of sessions are followed by a back-off of 3, 6, 12 ... 60 s, reset
// only when a reconnect was requested (ships_reconnect_epoch).
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/poll_wait.hpp"
#include "core/app_state.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "ships/ship_table.hpp"

namespace vx::ships {

inline constexpr std::size_t kAisQueueCapacity = 8192;
inline constexpr std::size_t kAisBatch = 256;
inline constexpr std::string_view kAisStreamPath = "/v0/stream";

struct AisStreamOptions {
    // ws(s)://host[:port]/path; plain ws is used only for loopback hosts, so the key never
    // crosses a network in the clear.
    std::string url;
    // A PEM root trusted beside the system store (never in place of it): the loopback stand-in's
    // root, set only by the test seam (net::loopback_test_root) or by tests.
    std::optional<std::string> extra_root_pem;
    std::chrono::milliseconds poll{2000};           // domain/key polls and the session's epoch tick
    std::chrono::seconds backoff_start{3};
    std::chrono::seconds backoff_cap{60};
    net::Sleeper* sleeper = nullptr;  // the loop's waits; a steady timer when null
    const Clock* clock = &system_clock();
    // Where the processor runs (off the socket's strand); the session's executor when null.
    std::optional<boost::asio::any_io_executor> processor_executor;
    // Test-only: while it returns true the processor takes nothing off the queue.
    std::function<bool()> hold_processor;
};

// The production options: the endpoints table's aisstream URL with the stream path, and the
// stand-in's root when the test seam applies (the variable is set and the stream is on loopback).
AisStreamOptions default_ais_stream_options();

// One session to its end: success for an orderly end (epoch change, close frame, end of stream).
boost::asio::awaitable<Result<void>> run_aisstream_session(std::string key, ShipTablePtr table,
                                                          ShipStaticCachePtr statics, core::AppStatePtr state,
                                                          std::uint64_t session_epoch,
                                                          const AisStreamOptions& options);

// Never returns. Run it on a strand.
boost::asio::awaitable<void> run_aisstream_connect_loop(core::AppStatePtr state, ShipTablePtr table,
                                                        ShipStaticCachePtr statics, AisStreamOptions options);

}  // namespace vx::ships
