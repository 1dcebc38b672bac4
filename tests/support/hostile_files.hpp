// Makes recording files the way someone forging them would: sealed with the built-in key material
// (every installation opens them), valid wherever the readers check, and built to cost the reader
// as much as the format lets them. Used by the hostile-file table of the playback tests and to
// write seeds for the fuzz targets.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/gzip.hpp"
#include "base/sealed_block.hpp"
#include "recording/kvex_format.hpp"
#include "recording/working_file.hpp"

namespace vx::test::hostile {

inline const std::string kSalt(16, 'h');
inline const std::string kNonce(12, 'n');

// A gzip member written piece by piece: `repeat` copies of `piece` (nothing of that size is ever
// held in memory).
inline std::string repeated_member(std::string_view piece, std::uint64_t repeat, std::string_view head = {},
                                   std::string_view tail = {}) {
    gzip::Writer w(1);  // runs deflate about as far at level 1, and fast
    (void)w.write(head);
    std::string block;
    const std::uint64_t per = std::max<std::uint64_t>(1, 65536 / std::max<std::size_t>(1, piece.size()));
    for (std::uint64_t i = 0; i < per; ++i) block += piece;
    std::uint64_t left = repeat;
    while (left >= per) {
        (void)w.write(block);
        left -= per;
    }
    for (std::uint64_t i = 0; i < left; ++i) (void)w.write(piece);
    (void)w.write(tail);
    return *w.finish();
}

inline recording::KvexHeader header(std::uint8_t v) {
    recording::KvexHeader h;
    h.v = v;
    h.created = 1'700'000'000;
    h.session.id = "ses-20231114-221320";
    h.session.name = "Forged";
    h.session.started_ts = 1000;
    h.session.ended_ts = 2000;
    h.session.domains = {"aircraft"};
    h.kdf.salt = base64::encode(kSalt);
    h.nonce = base64::encode(kNonce);
    return h;
}

inline std::string header_block(const recording::KvexHeader& h) {
    const std::string json = recording::encode_header(h);
    std::string out = std::string(recording::kKvexMagic);
    out.push_back(static_cast<char>(h.v));
    out.push_back(static_cast<char>(json.size() & 0xff));
    out.push_back(static_cast<char>(json.size() >> 8));
    return out + json;
}

struct Segment {
    std::string gzip;  // the segment's plaintext: gzip members of recorded lines
    bool meta = false;
    std::uint64_t lines = 1;
    std::map<std::string, std::vector<std::int64_t>> ts;
};

// The index's gzip member from the segments as laid out; the default is the real encoder's text.
using IndexWriter = std::function<std::string(const std::vector<recording::KvexSegment>&)>;

inline std::string real_index(const std::vector<recording::KvexSegment>& entries) {
    recording::KvexIndex index;
    index.segments = entries;
    for (const auto& e : entries) index.events += e.events, index.lines += e.lines;
    return *gzip::compress(recording::encode_index(index), 9);
}

// A format-2 container of these segments.
inline std::string container(std::vector<Segment> segments, const IndexWriter& index_member = real_index) {
    const recording::KvexHeader h = header(2);
    std::string file = header_block(h);
    const std::string header_bytes = file;
    const auto key = *sealed::derive_container_key(kSalt, 2, sealed::recording_key_material());
    const sealed::Nonce base = *sealed::nonce_from_bytes(kNonce);
    std::vector<recording::KvexSegment> entries;
    for (std::uint32_t i = 0; i < segments.size(); ++i) {
        Segment& s = segments[i];
        const sealed::Nonce nonce = sealed::block_nonce(base, i);
        std::string body = std::move(s.gzip);
        (void)sealed::seal_block(key, header_bytes, i, nonce, body);
        recording::KvexSegment e;
        e.i = i;
        e.meta = s.meta;
        e.t0 = 1000;
        e.t1 = 2000;
        e.offset = file.size();
        e.len = body.size();
        e.nonce = base64::encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
        e.events = s.lines;
        e.lines = s.lines;
        e.kinds = {"aircraft"};
        e.ts = std::move(s.ts);
        entries.push_back(std::move(e));
        file += body;
    }
    std::string block = index_member(entries);
    (void)sealed::seal_block(key, header_bytes, sealed::kIndexBlock, sealed::block_nonce(base, sealed::kIndexBlock),
                             block);
    const std::uint64_t o = file.size();
    sealed::put_le64(block, o);
    return file + block;
}

// A format-1 container: the header, then one sealed body.
inline std::string container_v1(std::string body_gzip) {
    const std::string file = header_block(header(1));
    const auto key = *sealed::derive_container_key(kSalt, 1, sealed::recording_key_material());
    (void)sealed::seal_single_block(key, file, *sealed::nonce_from_bytes(kNonce), body_gzip);
    return file + body_gzip;
}

// A working file of these chunk plaintexts, empty ones included (the writer never makes those).
inline std::string working_file(const std::vector<std::string>& chunks, std::size_t repeat_last = 0) {
    std::string file = "KVSW";
    file.push_back(1);
    file += kSalt;
    file += kNonce;
    const auto key = *recording::derive_working_key(kSalt, sealed::recording_key_material());
    const sealed::Nonce base = *sealed::nonce_from_bytes(kNonce);
    const std::string header_bytes = file;
    std::uint32_t k = 0;
    auto add = [&](std::string body) {
        (void)sealed::seal_block(key, header_bytes, k, sealed::block_nonce(base, k), body);
        sealed::put_le32(file, static_cast<std::uint32_t>(body.size()));
        file += body;
        ++k;
    };
    for (const auto& c : chunks) add(c);
    for (std::size_t i = 0; i < repeat_last && !chunks.empty(); ++i) add(chunks.back());
    return file;
}

// The index of one segment whose aircraft frame times are its first time and then `zeros` zero
// deltas: a hundred kilobytes that name tens of millions of frames.
inline std::string index_with_zero_deltas(const std::vector<recording::KvexSegment>& entries, std::uint64_t zeros) {
    recording::KvexSegment e = entries.at(0);
    e.ts.clear();
    recording::KvexIndex one;
    one.segments = {e};
    std::string text = recording::encode_index(one);
    // Cut before the entry's closing brace; its frame times follow there.
    const std::size_t close = text.rfind("}]");
    const std::string head = text.substr(0, close) + R"(,"ts":{"aircraft":[1000)";
    const std::string tail = "]}" + text.substr(close);
    return repeated_member(",0", zeros, head, tail);
}

}  // namespace vx::test::hostile
