// Ships snapshot containers come from the gateway: any bytes must decode or be refused with a
// "snapshot: " text, never crash. The first byte picks the road so that the fuzzer also reaches
// what lies behind the authentication:
//   0: the bytes as a container;
//   1: the bytes as the inflated JSON payload;
//   2: the bytes gzipped and sealed, then decoded (the whole road with a well-formed gzip member);
//   3: the bytes sealed as they are (hostile gzip behind a valid tag).
// Whatever decodes must hold only rows on the globe, in range and dated inside the window.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/gzip.hpp"
#include "ships/snapshot_container.hpp"

namespace ships = vx::ships;

namespace {

constexpr std::int64_t kNowMs = 1'700'000'000'000;

const std::string& key() {
    static const std::string k(32, '\x5a');
    return k;
}

std::string seal(std::string_view plaintext) {
    const std::string sealed = ships::seal_snapshot_container(plaintext, key(), std::string(16, '\x01'), std::string(12, '\x02'));
    if (sealed.empty()) __builtin_trap();
    return sealed;
}

void check(const vx::Result<ships::DecodedSnapshot>& r, const ships::SnapshotLimits& limits) {
    if (!r) {
        if (r.error().rfind("snapshot: ", 0) != 0) __builtin_trap();
        return;
    }
    const auto& d = *r;
    const std::uint64_t examined = d.rows - d.over_ceiling;
    if (examined > limits.rows || d.ships.size() + d.unusable + d.past_retention != examined) __builtin_trap();
    for (const auto& s : d.ships) {
        if (s.mmsi <= 0 || !(std::fabs(s.lat) <= 90) || !(std::fabs(s.lon) <= 180)) __builtin_trap();
        if (s.last_seen > kNowMs + ships::kSnapshotFutureToleranceMs || s.last_seen < kNowMs - ships::kSnapshotRetentionCeilingMs)
            __builtin_trap();
        if (s.sog && !(*s.sog >= 0 && *s.sog < 102.2)) __builtin_trap();
        if (s.cog && !(*s.cog >= 0 && *s.cog < 360)) __builtin_trap();
        if (s.hdg && !(*s.hdg >= 0 && *s.hdg < 360)) __builtin_trap();
        if (s.nav_status && (*s.nav_status < 0 || *s.nav_status > 14)) __builtin_trap();
        if (s.type && (*s.type < 0 || *s.type > 255)) __builtin_trap();
        if ((s.name && s.name->empty()) || (s.destination && s.destination->empty())) __builtin_trap();
        if (s.source != "snapshot") __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Small ceilings, so that the fuzzer meets them with small inputs.
    ships::SnapshotLimits limits;
    limits.inflated = 1u << 16;
    limits.rows = 8;
    switch (data[0] % 4) {
        case 0: check(ships::decode_snapshot_container(input, key(), kNowMs, limits), limits); break;
        case 1: check(ships::decode_snapshot_payload(input, kNowMs, limits), limits); break;
        case 2: {
            auto gz = vx::gzip::compress(input);
            if (!gz) __builtin_trap();
            check(ships::decode_snapshot_container(seal(*gz), key(), kNowMs, limits), limits);
            break;
        }
        default: check(ships::decode_snapshot_container(seal(input), key(), kNowMs, limits), limits); break;
    }
    return 0;
}
