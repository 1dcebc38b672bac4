// The ships snapshot importer: one background task that keeps the ship table filled from the
// gateway's static ships tree. Every cycle (600 to 660 s) it fetches the manifest conditionally,
// then imports nothing, the full snapshot or a chain of deltas; after three failed manifest attempts
// it tries one authenticated whole snapshot from "/v1/ships-snapshot" (the legacy road). Log lines
// carry the tag "ships-snap"; the secret never appears in any of them.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/clock.hpp"
#include "core/app_state.hpp"
#include "net/http_client.hpp"
#include "ships/norway_stream.hpp"
#include "ships/snapshot_apply.hpp"

namespace vx::ships {

inline constexpr std::size_t kManifestCeiling = 262'144;      // 256 KiB
inline constexpr std::size_t kArtifactCeiling = 67'108'864;   // 64 MiB, also the legacy body
inline constexpr std::int64_t kFullImportEveryMs = 21'600'000;
inline constexpr std::uint64_t kImportFailureBackoffS = 300;
inline constexpr std::uint32_t kStrikesForLegacy = 3;

struct FetchBody {
    std::string bytes;
    std::optional<std::string> etag;
};
struct FetchNotModified {};
struct FetchStatusError {
    std::string message;
    std::uint64_t backoff_s = 0;
};
using FetchOutcome = std::variant<FetchBody, FetchNotModified, FetchStatusError, FetchFailed>;

// One GET with If-None-Match, the byte ceiling checked on the announced length and on the body.
asio::awaitable<FetchOutcome> snapshot_conditional_get(const net::HttpClient& client, std::string url,
                                                       std::size_t ceiling, std::optional<std::string> etag);

struct SnapshotImportState {
    std::optional<std::string> manifest_etag;
    std::optional<std::string> legacy_etag;
    std::int64_t next_attempt_ms = 0;
    std::int64_t held_generation = 0;
    std::int64_t last_full_ms = 0;
    std::uint32_t strikes = 0;
    bool primed = false;
    enum class Mode { off, enabled, tracked_only } mode = Mode::off;
    bool legacy_pending = false;
};

// What the importer reaches outside itself; the defaults are the product's.
struct SnapshotImporterDeps {
    std::function<std::string()> gateway_origin;  // "https://host[:port]"
    std::function<Result<net::HttpClient>(std::chrono::nanoseconds)> client;
    std::function<std::optional<std::string>()> token;
    std::function<bool()> offline;
    std::function<bool()> ship_tracked;
    std::function<void()> clear_ships;
    const std::atomic<bool>* ships_enabled = nullptr;
    const Clock* clock = &system_clock();
    StreamWaits* waits = &real_stream_waits();
    // A 32-bit value for the cycle's jitter; none when the random source fails.
    std::function<std::optional<std::uint32_t>()> random;
};
SnapshotImporterDeps default_snapshot_importer_deps();

class SnapshotImporter {
public:
    static constexpr std::chrono::seconds kStartDelay{20};
    static constexpr std::chrono::seconds kClientTimeout{120};
    static constexpr std::chrono::seconds kIdlePoll{5};
    static constexpr std::chrono::seconds kRenewWait{3};

    SnapshotImporter(std::string secret, ShipTablePtr table, core::AppStatePtr app_state, SnapshotImporterDeps deps);

    // Waits 20 s, builds the gateway client and cycles until the process ends; ends only when the
    // client cannot be built.
    asio::awaitable<void> run();
    // One cycle up to its sleep; returns how long to sleep before the next.
    asio::awaitable<std::chrono::seconds> cycle(const net::HttpClient& client);
    // One attempt (manifest or legacy road) with its strike bookkeeping.
    asio::awaitable<void> attempt(const net::HttpClient& client);

    SnapshotImportState state;

private:
    struct Failure {
        std::string message;
        std::uint64_t backoff_s = kImportFailureBackoffS;
    };
    struct Fetched {
        DecodedSnapshot snapshot;
        std::uint64_t kib = 0;
    };
    asio::awaitable<std::optional<Failure>> manifest_road(const net::HttpClient& client);
    asio::awaitable<std::optional<Failure>> full_import(const net::HttpClient& client, const Manifest& manifest,
                                                        std::optional<std::string> etag, std::int64_t now);
    asio::awaitable<std::optional<Failure>> delta_chain(const net::HttpClient& client, const PlanChain& chain,
                                                        std::optional<std::string> etag, std::int64_t now);
    asio::awaitable<void> legacy_road(const net::HttpClient& client);
    asio::awaitable<Result<Fetched>> fetch_snapshot_artifact(const net::HttpClient& client, const Artifact& artifact);
    std::chrono::seconds cycle_end();

    std::string secret_;
    ShipTablePtr table_;
    core::AppStatePtr app_state_;
    SnapshotImporterDeps deps_;
};

// Parses the secret setting; with no usable key material writes the inactive line and starts
// nothing, else spawns the importer on the runtime for the rest of the process.
void start_ships_snapshot(ShipTablePtr table, core::AppStatePtr state);
// The decision alone: the key material of `secret_text` goes to `spawn`, or the inactive line is
// written. Returns whether spawn was called.
bool start_ships_snapshot(std::string_view secret_text, const std::function<void(std::string key)>& spawn);

}  // namespace vx::ships
