// What the snapshot import does between the network and the ship table: the manifest of the
// gateway's static ships tree, the plan (nothing, the full file, or a chain of deltas), the
// classification of failed answers, the SHA-256 check before decryption, the batched application
// through the sanity gate and the summary line. Nothing here touches the network.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "core/app_state.hpp"
#include "net/http_client.hpp"
#include "ships/ship_table.hpp"
#include "ships/snapshot_container.hpp"

namespace vx::ships {

inline constexpr std::size_t kSnapshotApplyBatch = 4096;
inline constexpr std::int64_t kRetryAfterDefaultS = 600;
inline constexpr std::int64_t kRetryAfterCapS = 3600;
inline constexpr std::uint64_t kUnpublishedTreeDelayS = 300;
inline constexpr std::uint64_t kServerErrorDelayS = 300;

struct Artifact {
    std::string name;
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::string sha256;  // of the bytes after the 49-byte header
    std::uint64_t bytes = 0;

    bool operator==(const Artifact&) const = default;
};

struct Manifest {
    std::uint32_t v = 0;
    std::int64_t generated = 0;
    Artifact full;
    std::vector<Artifact> deltas;
};

// Strict reading: every key optional, unknown keys skipped, a key given twice or of the wrong type
// fails the whole document.
Result<Manifest> parse_manifest(std::string_view text);

struct PlanUpToDate {};
struct PlanManifestBehind {};
struct PlanNeedFull {};
struct PlanChain {
    std::vector<Artifact> deltas;  // walking order, at least one
};
using SnapshotPlan = std::variant<PlanUpToDate, PlanManifestBehind, PlanNeedFull, PlanChain>;

// `held` is the generation last applied (0 or less: none).
SnapshotPlan plan_snapshot_update(const Manifest& manifest, std::int64_t held, bool force_full);

// Not empty, no leading ".", none of / \ : % ? #. Every name from the manifest passes this before
// it becomes part of a request URL.
bool is_plain_artifact_name(std::string_view name);

// GET with the product's User-Agent and If-None-Match when an entity tag is held. The error text
// is "building {url}: {cause}".
Result<net::HttpRequest> snapshot_request(std::string_view url, const std::optional<std::string>& etag);

struct FetchRetryAfter {
    std::string message;
    std::uint64_t delay_s = 0;
};
struct FetchFailed {
    std::string message;
};
using SnapshotFetchError = std::variant<FetchRetryAfter, FetchFailed>;

SnapshotFetchError snapshot_http_error(std::uint16_t status, std::string_view url,
                                       const std::optional<std::string>& retry_after);

// The delay-seconds form only: absent, empty, unparsable or below 1 gives 600; above 3600 gives 3600.
std::int64_t parse_retry_after(const std::optional<std::string>& value);

// A header value the importer takes over only when every character is visible ASCII or a tab.
bool is_visible_header_value(std::string_view value);

// The SHA-256 of the ciphertext (bytes after the header) as 64 lower-case hex digits.
std::string snapshot_body_sha256(std::string_view container);

// Checks the SHA-256 against the manifest's (ignoring letter case) and only then decodes.
Result<DecodedSnapshot> import_snapshot_artifact(std::string_view name, std::string_view expected_sha256,
                                                 std::string_view container, std::string_view key_material,
                                                 std::int64_t now_ms);

// Rows through the sanity gate in batches of 4096 per hold of the table's write lock; a row
// without type or length takes them from the static cache. Returns the rows accepted.
std::uint64_t apply_snapshot_rows(ShipTable& table, std::vector<Ship> rows, const Clock& clock = system_clock());

// "unknown age", "in the future", "{} s ago", "{} min ago", "{} h ago".
std::string snapshot_age_text(std::int64_t generated, std::int64_t now_ms);

// Writes snapshotCount and snapshotGenerated and the line
// "[ships-snap] {label} · {rows} ships · generated {age} · {imported} imported · {kib} KB{drops}".
void snapshot_import_summary(core::AppState& state, const DecodedSnapshot& snapshot, std::uint64_t imported,
                             std::uint64_t kib, std::int64_t now_ms, bool is_delta, std::uint64_t delta_count,
                             std::string_view label);

// The blocking job of the legacy road: decode, then apply; the row list comes back empty.
struct DecodedAndApplied {
    DecodedSnapshot snapshot;
    std::uint64_t accepted = 0;
};
Result<DecodedAndApplied> decode_and_apply_snapshot(std::string_view body, std::string_view key_material,
                                                    ShipTable& table, const Clock& clock = system_clock());

// The blocking job for manifest files: verify and decode with the system clock.
Result<DecodedSnapshot> verify_and_decode_artifact(std::string_view name, std::string_view expected_sha256,
                                                   std::string_view container, std::string_view key_material);

}  // namespace vx::ships
