// The ships snapshot container: one file of the gateway's static ships tree (the full fleet or a
// delta), sealed with AES-256-GCM under a key derived from a secret shared with the gateway.
//
//   offset  0  4  "KVSS"
//           4  1  version (1)
//           5 16  HKDF salt
//          21 12  AES-GCM nonce
//          33 16  AES-GCM tag (in front of the ciphertext)
//          49  -  ciphertext of one gzip member holding the JSON payload
//
// Key: HKDF-SHA256(salt, secret, "vantorix-ships-snapshot-v1"); associated data: bytes 0..4.
// Payload: {"generated": s, "ships": [[mmsi, lat, lon, sog, cog, hdg, nav, last_seen, name, type,
// dest], ...], "base": s|null, "fleet": n|null}.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "ships/ship.hpp"

namespace vx::ships {

inline constexpr std::string_view kSnapshotMagic = "KVSS";
inline constexpr std::uint8_t kSnapshotVersion = 1;
inline constexpr std::size_t kSnapshotSaltAt = 5;
inline constexpr std::size_t kSnapshotNonceAt = 21;
inline constexpr std::size_t kSnapshotTagAt = 33;
inline constexpr std::size_t kSnapshotHeaderLen = 49;
inline constexpr std::size_t kSnapshotAadLen = 5;
inline constexpr std::string_view kSnapshotKdfLabel = "vantorix-ships-snapshot-v1";

inline constexpr std::size_t kSnapshotInflatedCeiling = 201'326'592;  // 192 MiB
inline constexpr std::size_t kSnapshotRowCeiling = 300'000;
inline constexpr std::int64_t kSnapshotRetentionFloorMs = 21'600'000;
inline constexpr std::int64_t kSnapshotRetentionCeilingMs = 94'694'400'000;
inline constexpr std::int64_t kSnapshotFutureToleranceMs = 60'000;
inline constexpr double kSnapshotSpeedLimitKn = 102.2;

// The secret setting. Its built-in default is the placeholder, which leaves the import off; an
// installation that has the gateway's `snapshot_secret` supplies it through the environment.
inline constexpr const char* kSnapshotSecretEnv = "VANTORIX_SNAPSHOT_SECRET";
inline constexpr std::string_view kBuiltinSnapshotSecret = "CHANGE_ME_TO_THE_GATEWAY_SNAPSHOT_SECRET";
// The value of VANTORIX_SNAPSHOT_SECRET when set and not empty, else the built-in default. The text
// is key material: it is never logged, shown or written anywhere.
std::string snapshot_secret_setting();

// Key material of the setting's text: trimmed; nothing when empty or holding "CHANGE_ME"; even-length
// hexadecimal of at least 32 bytes (used whole); else standard Base64 (padding optional) of at least
// 32 bytes.
std::optional<std::string> parse_snapshot_secret(std::string_view text);

struct DecodedSnapshot {
    std::optional<std::int64_t> base;
    std::optional<std::uint64_t> fleet;
    std::vector<Ship> ships;  // accepted rows, payload order, source "snapshot"
    std::int64_t generated = 0;
    std::uint64_t rows = 0;  // length of the payload's ships array
    std::uint64_t past_retention = 0;
    std::uint64_t unusable = 0;
    std::uint64_t over_ceiling = 0;
};

// Ceilings of one decode; tests lower them to reach the edges cheaply.
struct SnapshotLimits {
    std::size_t inflated = kSnapshotInflatedCeiling;
    std::size_t rows = kSnapshotRowCeiling;
};

// Checks, decrypts, inflates and parses one container and keeps the rows that are usable and dated
// within the retention (read from the ships last-seen window) of `now_ms`. Every failure is one text
// beginning "snapshot: "; nothing outside is touched.
Result<DecodedSnapshot> decode_snapshot_container(std::string_view bytes, std::string_view key_material,
                                                  std::int64_t now_ms, const SnapshotLimits& limits = {});

// The writer's side of the layout, for the stand-in gateway and the tests: seals an already gzipped
// payload under the salt and nonce given. Empty when a size is wrong or the cipher fails.
std::string seal_snapshot_container(std::string_view gzipped, std::string_view key_material, std::string_view salt16,
                                    std::string_view nonce12, std::uint8_t version = kSnapshotVersion);

// The payload step alone (inflated JSON text to rows), shared by the decoder and its tests.
Result<DecodedSnapshot> decode_snapshot_payload(std::string_view json, std::int64_t now_ms,
                                                const SnapshotLimits& limits = {});

}  // namespace vx::ships
