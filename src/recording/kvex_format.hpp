// The recording container (.kvex), format 2: "KVEX", envelope version 2, a u16 header length,
// the header JSON in the clear, independently sealed gzip segments of recorded lines, a sealed
// gzip index that lists them, and an 8-byte footer with the index's offset. Format 1 (one sealed
// body after the header) is read but never written. The records below are the JSON of header
// and index; see docs/recording-format.md for the byte layout and the limits.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vx::recording {

inline constexpr std::string_view kKvexMagic = "KVEX";
inline constexpr std::string_view kKvexFormat = "vantorix-recording";
inline constexpr std::size_t kKvexMaxHeaderBlock = 0x10006;   // 7 + 65,535
inline constexpr std::uint64_t kKvexMaxIndexBlock = 0x4000000;  // 64 MiB sealed
inline constexpr std::size_t kKvexMaxIndexJson = 0x4000000;     // 64 MiB decompressed
inline constexpr std::size_t kKvexMaxSegments = 0x100000;
inline constexpr std::uint64_t kKvexMaxSegmentLen = 0x10000000;  // 256 MiB
inline constexpr std::uint64_t kKvexMaxWholeFile = 0xC800000;     // 200 MiB, format 1
// What the bytes of a container can hold, checked before an index is decompressed or decoded
// (containers are shared, and the index is small beside what it describes):
// - the decompressed index at most 1 MiB plus 8 bytes per byte between the header and the index
//   (an index entry is about 200 bytes, a segment at least kKvexMinSegmentBytes);
// - at most one segment per kKvexMinSegmentBytes of that span (a sealed gzip member: a 16-byte
//   tag and a member of at least 20 bytes; segments do not overlap);
// - at most one indexed frame time per byte of that span (a recorded frame line never deflates
//   below several bytes).
inline constexpr std::size_t kKvexIndexJsonFloor = 0x100000;
inline constexpr std::size_t kKvexIndexJsonPerDataByte = 8;
inline constexpr std::uint64_t kKvexMinSegmentBytes = 36;

struct KvexKdf {
    std::string alg = "HKDF-SHA256";
    std::string salt;  // base64 of 16 bytes
};

struct KvexSessionMeta {
    std::string id;
    std::string name;
    std::int64_t started_ts = 0;
    std::int64_t ended_ts = 0;
    bool auto_ = false;
    boost::json::value scene;  // null when there is none
    std::uint64_t events = 0;  // written only when not 0
    std::vector<std::string> domains;
};

struct KvexHeader {
    std::string format = std::string(kKvexFormat);
    std::uint8_t v = 2;
    std::string app = "Vantorix";
    std::int64_t created = 0;
    KvexSessionMeta session;
    KvexKdf kdf;
    std::string cipher = "AES-256-GCM";
    std::string nonce;     // base64 of the 12-byte base nonce
    bool partial = false;  // written only when true
};

struct KvexSegment {
    std::uint32_t i = 0;
    bool meta = false;
    std::int64_t t0 = 0;
    std::int64_t t1 = 0;
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
    std::string nonce;
    std::uint64_t events = 0;
    std::uint64_t lines = 0;
    std::vector<std::string> kinds;
    // Per domain the frame times in line order, absolute here; the JSON holds them delta-encoded.
    std::map<std::string, std::vector<std::int64_t>> ts;
};

struct KvexIndex {
    std::uint8_t v = 2;
    std::uint64_t events = 0;
    std::uint64_t lines = 0;
    bool partial = false;
    std::vector<KvexSegment> segments;
};

// Compact JSON with the keys in their written order.
boost::json::object header_to_json(const KvexHeader& h);
std::string encode_header(const KvexHeader& h);
std::string encode_index(const KvexIndex& index);

// Strict readers: keys in any order, unknown keys ignored, defaults filled; a missing required
// key, a key given twice or a value of the wrong kind fails with the JSON reader's description.
Result<KvexHeader> decode_header(std::string_view json);
Result<KvexIndex> decode_index(std::string_view json);

}  // namespace vx::recording
