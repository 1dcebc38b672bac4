/*
 * Turns the container's header and index records into compact JSON and back. The writers build
 * Boost.JSON objects, which keep insertion order, so the order of the assignments is the order of
 * keys in the file. The readers parse with duplicate keys refused, then go through Fields, which
 * remembers the first error and turns the later steps into no-ops; one look at the error at the
 * end decides the result. Frame times are absolute in memory and deltas in the JSON, and the two
 * directions must stay each other's inverse.
 */
#include "recording/kvex_format.hpp"

#include <boost/json.hpp>

#include <fmt/format.h>

#include "base/decode.hpp"
#include "base/json.hpp"

namespace vx::recording {
namespace bj = boost::json;

namespace {

// Delta coding wraps instead of overflowing, so any stored array decodes to the times it came from.
bj::array delta_encode(const std::vector<std::int64_t>& times) {
    bj::array a;
    a.reserve(times.size());
    std::uint64_t prev = 0;
    for (std::size_t k = 0; k < times.size(); ++k) {
        const auto cur = static_cast<std::uint64_t>(times[k]);
        // The first entry is absolute, the rest are steps: 1000, 1005, 1003 is stored as 1000, 5,
        // -2. Subtracting in unsigned arithmetic keeps extreme pairs defined, where a signed
        // difference could overflow.
        a.emplace_back(static_cast<std::int64_t>(k == 0 ? cur : cur - prev));
        prev = cur;
    }
    return a;
}

bj::object session_to_json(const KvexSessionMeta& s) {
    bj::object o;
    o["id"] = s.id;
    o["name"] = s.name;
    o["startedTs"] = s.started_ts;
    o["endedTs"] = s.ended_ts;
    o["auto"] = s.auto_;
    o["scene"] = s.scene;
    // Left out at 0; the reader then falls back to the record's default, which is 0 too.
    if (s.events != 0) o["events"] = s.events;
    bj::array d;
    for (const auto& x : s.domains) d.emplace_back(x);
    o["domains"] = std::move(d);
    return o;
}

bj::object segment_to_json(const KvexSegment& s) {
    bj::object o;
    o["i"] = s.i;
    // Omitted when false, as ts is when empty; decode_segment takes both as optional, so the
    // defaults restore them.
    if (s.meta) o["meta"] = true;
    o["t0"] = s.t0;
    o["t1"] = s.t1;
    o["offset"] = s.offset;
    o["len"] = s.len;
    o["nonce"] = s.nonce;
    o["events"] = s.events;
    o["lines"] = s.lines;
    bj::array kinds;
    for (const auto& k : s.kinds) kinds.emplace_back(k);
    o["kinds"] = std::move(kinds);
    if (!s.ts.empty()) {
        bj::object ts;
        for (const auto& [k, v] : s.ts) ts[k] = delta_encode(v);
        o["ts"] = std::move(ts);
    }
    return o;
}

// Field access for the strict readers: each helper fills `out` or gives the error text.
class Fields {
public:
    // A value that is not an object sets the error at once and leaves o_ null. The other helpers
    // must therefore test error_ before they touch o_.
    Fields(const bj::value& v, std::string_view what) : what_(what) {
        if (v.is_object()) o_ = &v.get_object();
        else error_ = decode::invalid_type(v, fmt::format("struct {}", what));
    }
    const std::optional<std::string>& error() const { return error_; }

    template <class T, class F>
    void required(std::string_view key, T& out, F decode_fn) {
        if (error_) return;
        const bj::value* v = o_->if_contains(key);
        if (!v) {
            error_ = decode::missing_field(key);
            return;
        }
        take(*v, out, decode_fn);
    }
    // Only an absent key keeps the default; a key that is present goes through the decoder, and a
    // wrong kind fails the whole record.
    template <class T, class F>
    void optional(std::string_view key, T& out, F decode_fn) {
        if (error_) return;
        if (const bj::value* v = o_->if_contains(key)) take(*v, out, decode_fn);
    }
    const bj::value* raw(std::string_view key) const { return error_ ? nullptr : o_->if_contains(key); }
    void fail(std::string e) {
        if (!error_) error_ = std::move(e);
    }

private:
    template <class T, class F>
    void take(const bj::value& v, T& out, F decode_fn) {
        // On failure `out` keeps its earlier value and only the error is set.
        auto r = decode_fn(v);
        if (!r) error_ = r.error();
        else out = std::move(*r);
    }
    const bj::object* o_ = nullptr;
    std::string_view what_;
    std::optional<std::string> error_;
};

Result<KvexSessionMeta> decode_session(const bj::value& v) {
    KvexSessionMeta s;
    Fields f(v, "KvexSessionMeta");
    f.required("id", s.id, decode::string);
    f.required("name", s.name, decode::string);
    f.required("startedTs", s.started_ts, decode::i64);
    f.required("endedTs", s.ended_ts, decode::i64);
    f.optional("auto", s.auto_, decode::boolean);
    // Taken as it stands, whatever its JSON kind; without the key the scene stays null.
    if (const bj::value* scene = f.raw("scene")) s.scene = *scene;
    f.optional("events", s.events, decode::u64);
    f.optional("domains", s.domains, decode::string_list);
    if (f.error()) return err(*f.error());
    return s;
}

Result<KvexKdf> decode_kdf(const bj::value& v) {
    KvexKdf k;
    Fields f(v, "KvexKdf");
    f.required("alg", k.alg, decode::string);
    f.required("salt", k.salt, decode::string);
    if (f.error()) return err(*f.error());
    return k;
}

// Rebuilds the absolute times per domain: 1000, 5, -2 gives 1000, 1005, 1003. One entry that is
// not an array, or one bad number, fails the whole map.
Result<std::map<std::string, std::vector<std::int64_t>>> decode_ts(const bj::value& v) {
    if (!v.is_object()) return err(decode::invalid_type(v, "a map"));
    std::map<std::string, std::vector<std::int64_t>> out;
    for (const auto& [key, arr] : v.get_object()) {
        if (!arr.is_array()) return err(decode::invalid_type(arr, decode::kSequence));
        std::vector<std::int64_t> times;
        times.reserve(arr.get_array().size());
        std::uint64_t sum = 0;
        for (const auto& e : arr.get_array()) {
            auto d = decode::i64(e);
            if (!d) return std::move(d).take_error();
            sum += static_cast<std::uint64_t>(*d);  // a running sum, wrapping like the writer
            times.push_back(static_cast<std::int64_t>(sum));
        }
        out.emplace(std::string(key), std::move(times));
    }
    return out;
}

// Looks at presence and kind only: t0 is not compared with t1 here, nor offset and len with the
// file.
Result<KvexSegment> decode_segment(const bj::value& v) {
    KvexSegment s;
    Fields f(v, "KvexSegment");
    f.required("i", s.i, decode::u32);
    f.optional("meta", s.meta, decode::boolean);
    f.required("t0", s.t0, decode::i64);
    f.required("t1", s.t1, decode::i64);
    f.required("offset", s.offset, decode::u64);
    f.required("len", s.len, decode::u64);
    f.required("nonce", s.nonce, decode::string);
    f.optional("events", s.events, decode::u64);
    f.optional("lines", s.lines, decode::u64);
    f.optional("kinds", s.kinds, decode::string_list);
    f.optional("ts", s.ts, decode_ts);
    if (f.error()) return err(*f.error());
    return s;
}

Result<std::vector<KvexSegment>> decode_segments(const bj::value& v) {
    if (!v.is_array()) return err(decode::invalid_type(v, decode::kSequence));
    std::vector<KvexSegment> out;
    // Bounded by the decompressed index's size (64 MiB), which bounds the element count.
    out.reserve(std::min<std::size_t>(v.get_array().size(), kKvexMaxSegments + 1));
    // The first bad entry ends the read with its error, so a list is returned whole or not at all.
    for (const auto& e : v.get_array()) {
        auto s = decode_segment(e);
        if (!s) return std::move(s).take_error();
        out.push_back(std::move(*s));
    }
    return out;
}

}  // namespace

bj::object header_to_json(const KvexHeader& h) {
    bj::object o;
    o["format"] = h.format;
    o["v"] = h.v;
    o["app"] = h.app;
    o["created"] = h.created;
    o["session"] = session_to_json(h.session);
    bj::object kdf;
    kdf["alg"] = h.kdf.alg;
    kdf["salt"] = h.kdf.salt;
    o["kdf"] = std::move(kdf);
    o["cipher"] = h.cipher;
    o["nonce"] = h.nonce;
    // Added last and only when true, so the header of a complete recording has no such key.
    if (h.partial) o["partial"] = true;
    return o;
}

std::string encode_header(const KvexHeader& h) { return json::to_text(header_to_json(h)); }

std::string encode_index(const KvexIndex& index) {
    bj::object o;
    o["v"] = index.v;
    o["events"] = index.events;
    o["lines"] = index.lines;
    // Written even when false, unlike the header's flag.
    o["partial"] = index.partial;
    bj::array segs;
    segs.reserve(index.segments.size());
    for (const auto& s : index.segments) segs.emplace_back(segment_to_json(s));
    o["segments"] = std::move(segs);
    return json::to_text(o);
}

// Presence and kind are all that is tested: a header with another format name, version or cipher
// still decodes, and the values come back for the caller to judge.
Result<KvexHeader> decode_header(std::string_view text) {
    auto v = json::parse_unique_keys(text);
    if (!v) return std::move(v).take_error();
    KvexHeader h;
    Fields f(*v, "KvexHeader");
    f.required("format", h.format, decode::string);
    f.required("v", h.v, decode::u8);
    f.required("app", h.app, decode::string);
    f.required("created", h.created, decode::i64);
    f.required("session", h.session, decode_session);
    f.required("kdf", h.kdf, decode_kdf);
    f.required("cipher", h.cipher, decode::string);
    f.required("nonce", h.nonce, decode::string);
    f.optional("partial", h.partial, decode::boolean);
    if (f.error()) return err(*f.error());
    return h;
}

// The totals for events and lines are taken as written and not added up against the segments.
Result<KvexIndex> decode_index(std::string_view text) {
    auto v = json::parse_unique_keys(text);
    if (!v) return std::move(v).take_error();
    KvexIndex idx;
    Fields f(*v, "KvexIndex");
    f.required("v", idx.v, decode::u8);
    f.required("events", idx.events, decode::u64);
    f.required("lines", idx.lines, decode::u64);
    f.optional("partial", idx.partial, decode::boolean);
    f.required("segments", idx.segments, decode_segments);
    if (f.error()) return err(*f.error());
    return idx;
}

}  // namespace vx::recording
