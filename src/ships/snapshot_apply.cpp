/*
 * Takes a snapshot from manifest text to rows in the ship table. The manifest is parsed into plain
 * structs, compared with the generation already held to choose a full file or a chain of deltas,
 * and requests and failed statuses are turned into values the caller acts on. A manifest file's
 * bytes are hashed before they are decoded, and the decoded rows then enter the table in batches.
 * Most functions here are pure; the shared state written is the ship table, under its own mutex,
 * and the ships status.
 */
#include "ships/snapshot_apply.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <mutex>

#include "base/decode.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "net/gateway_client.hpp"

namespace vx::ships {
namespace {

namespace bj = boost::json;

// Fills only the fields whose keys are present, so a missing key leaves the default: a delta
// without "from" keeps 0 and is later passed over by the planner. On an error the fields read so
// far stay in out, which is harmless because parse_manifest then drops the whole manifest.
Result<void> read_artifact(const bj::value& v, Artifact& out) {
    if (!v.is_object()) return err(decode::invalid_type(v, "struct Artifact"));
    for (const auto& [key, value] : v.get_object()) {
        if (key == "name") {
            auto s = decode::string(value);
            if (!s) return err(s.error());
            out.name = std::move(*s);
        } else if (key == "from" || key == "to") {
            auto n = decode::i64(value);
            if (!n) return err(n.error());
            (key == "from" ? out.from : out.to) = *n;
        } else if (key == "sha256") {
            auto s = decode::string(value);
            if (!s) return err(s.error());
            out.sha256 = std::move(*s);
        } else if (key == "bytes") {
            auto n = decode::u64(value);
            if (!n) return err(n.error());
            out.bytes = *n;
        }
    }
    return ok();
}

// High nibble first, so the byte 0x0a becomes "0a" and the text is always twice as long as the
// input.
std::string hex_lower(const unsigned char* p, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[p[i] >> 4]);
        out.push_back(kDigits[p[i] & 0x0f]);
    }
    return out;
}

// Folds only A to Z, independent of the locale. The length check comes first because the loop
// indexes b by the length of a.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// The first bad value ends the parse with its error, so a caller never sees a half-read manifest.
// A document without "generated" still parses and keeps 0, which the planner answers with "up to
// date".
Result<Manifest> parse_manifest(std::string_view text) {
    auto doc = json::parse_unique_keys(text);
    if (!doc) return err(doc.error());
    if (!doc->is_object()) return err(decode::invalid_type(*doc, "struct Manifest"));
    Manifest m;
    for (const auto& [key, value] : doc->get_object()) {
        if (key == "v") {
            auto n = decode::u32(value);
            if (!n) return err(n.error());
            m.v = *n;
        } else if (key == "generated") {
            auto n = decode::i64(value);
            if (!n) return err(n.error());
            m.generated = *n;
        } else if (key == "full") {
            if (auto r = read_artifact(value, m.full); !r) return err(r.error());
        } else if (key == "deltas") {
            if (!value.is_array()) return err(decode::invalid_type(value, decode::kSequence));
            for (const auto& d : value.get_array()) {
                Artifact a;
                if (auto r = read_artifact(d, a); !r) return err(r.error());
                m.deltas.push_back(std::move(a));
            }
        }
    }
    return m;
}

// The name becomes part of a URL: a slash or a leading dot could lead to another folder, % could
// encode such a character, and ? or # would end the path early.
bool is_plain_artifact_name(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    return name.find_first_of("/\\:%?#") == std::string_view::npos;
}

// The order of the tests matters: a manifest without a positive generation yields nothing to do
// even when a full file is forced, and a forced full file wins over an equal or newer held
// generation.
SnapshotPlan plan_snapshot_update(const Manifest& manifest, std::int64_t held, bool force_full) {
    const std::int64_t g = manifest.generated;
    if (g <= 0) return PlanUpToDate{};
    if (force_full || held <= 0) return PlanNeedFull{};
    if (held == g) return PlanUpToDate{};
    if (held > g) return PlanManifestBehind{};
    // Indexes the deltas by starting generation; of two with the same start the later one in the
    // manifest wins. The pointers refer into the manifest, which outlives the map.
    std::map<std::int64_t, const Artifact*> by_from;
    for (const auto& d : manifest.deltas) {
        if (d.from > 0 && d.to > d.from && is_plain_artifact_name(d.name)) by_from[d.from] = &d;
    }
    // Walks from the held generation. With 100 held and 300 published, deltas 100 to 200 and 200
    // to 300 give a chain of two; if the second is missing, or the first jumps to 400, the full
    // file is needed.
    PlanChain chain;
    std::int64_t c = held;
    // Each indexed delta ends later than it starts, so c grows at every step and the walk ends;
    // the size test is a second bound.
    while (c < g && chain.deltas.size() <= manifest.deltas.size()) {
        auto it = by_from.find(c);
        if (it == by_from.end()) return PlanNeedFull{};
        chain.deltas.push_back(*it->second);
        c = it->second->to;
    }
    if (c == g && !chain.deltas.empty()) return chain;
    return PlanNeedFull{};
}

Result<net::HttpRequest> snapshot_request(std::string_view url, const std::optional<std::string>& etag) {
    auto fault = [&](std::string_view cause) { return err(fmt::format("building {}: {}", url, cause)); };
    if (!net::url_host(url)) return fault("relative URL without a base");
    auto request = net::HttpRequest::get(std::string(url));
    request.header("User-Agent", net::product_user_agent());
    if (etag) {
        // A line break or a NUL inside the value would corrupt the header block, so the request is
        // refused rather than built.
        if (etag->find_first_of("\r\n") != std::string::npos || etag->find('\0') != std::string::npos)
            return fault("failed to parse header value");
        request.header("If-None-Match", *etag);
    }
    return request;
}

// FetchRetryAfter carries a delay in seconds, FetchFailed none. The test for 503 has to stay ahead
// of the one for 500 and above, or the server's own delay would be ignored for it.
SnapshotFetchError snapshot_http_error(std::uint16_t status, std::string_view url,
                                       const std::optional<std::string>& retry_after) {
    if (status == 403 || status == 404)
        return FetchRetryAfter{fmt::format("HTTP {} for {} (no static tree published yet?)", status, url),
                               kUnpublishedTreeDelayS};
    if (status == 429 || status == 503)
        return FetchRetryAfter{fmt::format("HTTP {} for {}", status, url),
                               static_cast<std::uint64_t>(parse_retry_after(retry_after))};
    if (status >= 500) return FetchRetryAfter{fmt::format("HTTP {} for {}", status, url), kServerErrorDelayS};
    return FetchFailed{fmt::format("HTTP {} for {}", status, url)};
}

std::int64_t parse_retry_after(const std::optional<std::string>& value) {
    if (!value) return kRetryAfterDefaultS;
    std::string_view s = *value;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    if (s.empty()) return kRetryAfterDefaultS;
    // After the sign a digit must follow: "+120" reads as 120, while "++5" and a lone "-" give the
    // default.
    if (s.front() == '+') s.remove_prefix(1);  // from_chars takes a minus sign but not a plus
    else if (s.front() == '-' && (s.size() < 2 || s[1] < '0' || s[1] > '9')) return kRetryAfterDefaultS;
    if (s.empty() || s.front() == '+') return kRetryAfterDefaultS;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be consumed, so "120s" or an HTTP date gives the default. So does a
    // number too large for 64 bits, which is not capped.
    if (ec != std::errc() || end != s.data() + s.size()) return kRetryAfterDefaultS;
    if (v < 1) return kRetryAfterDefaultS;
    return std::min(v, kRetryAfterCapS);
}

bool is_visible_header_value(std::string_view value) {
    // Read as unsigned so that bytes from 0x80 up compare above 0x7e instead of as negative
    // numbers. An empty value passes.
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

std::string snapshot_body_sha256(std::string_view container) {
    // A container no longer than the header hashes as an empty body, which avoids an out-of-range
    // substr.
    const std::string_view body = container.size() > kSnapshotHeaderLen ? container.substr(kSnapshotHeaderLen)
                                                                          : std::string_view{};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(body.data(), body.size(), digest, &len, EVP_sha256(), nullptr);
    return hex_lower(digest, len);
}

Result<DecodedSnapshot> import_snapshot_artifact(std::string_view name, std::string_view expected_sha256,
                                                 std::string_view container, std::string_view key_material,
                                                 std::int64_t now_ms) {
    // An empty expected hash, as left by a manifest entry without "sha256", counts as a mismatch.
    if (expected_sha256.empty() || !equal_ignoring_ascii_case(expected_sha256, snapshot_body_sha256(container))) {
        return err(fmt::format("{}: sha256 does not match the manifest - REFUSING to import it (a stale or "
                               "half-published file, not a decryption problem)",
                               name));
    }
    return decode_snapshot_container(container, key_material, now_ms);
}

// The lock is released between batches so that readers of the table get a turn: 10,000 rows take
// three holds, of 4096, 4096 and 1808 rows. Readers can therefore see a partly applied snapshot.
std::uint64_t apply_snapshot_rows(ShipTable& table, std::vector<Ship> rows, const Clock& clock) {
    std::uint64_t accepted = 0;
    std::size_t i = 0;
    while (i < rows.size()) {
        // Static lookups take the cache's read lock; the order table, then cache, holds here.
        std::unique_lock lock(table.mutex);
        const std::size_t end = std::min(rows.size(), i + kSnapshotApplyBatch);
        for (; i < end; ++i) {
            Ship& row = rows[i];
            // The cache is consulted only when something is missing, and a value the row brought
            // itself is kept.
            if (!row.type || !row.length_m) {
                auto [type, length] = static_type_and_length(row.mmsi);
                if (!row.type) row.type = type;
                if (!row.length_m) row.length_m = length;
            }
            if (gate_and_insert_ship(table.map, std::move(row), clock)) ++accepted;
        }
    }
    return accepted;
}

std::string snapshot_age_text(std::int64_t generated, std::int64_t now_ms) {
    if (generated <= 0) return "unknown age";
    const std::int64_t a = now_ms / 1000 - generated;
    if (a < 0) return "in the future";
    // Minutes and hours are rounded to the nearest: 90 s reads "2 min ago", 5399 s "90 min ago"
    // and 5400 s "2 h ago".
    if (a < 90) return fmt::format("{} s ago", a);
    if (a < 5400) return fmt::format("{} min ago", (a + 30) / 60);
    return fmt::format("{} h ago", (a + 1800) / 3600);
}

void snapshot_import_summary(core::AppState& state, const DecodedSnapshot& snapshot, std::uint64_t imported,
                             std::uint64_t kib, std::int64_t now_ms, bool is_delta, std::uint64_t delta_count,
                             std::string_view label) {
    // For a delta import the count shown is the caller's delta_count, since the snapshot's own
    // rows cover just the changes.
    state.ships_status.write([&](auto& s) {
        s.snapshot_count = is_delta ? delta_count : snapshot.rows;
        s.snapshot_generated = snapshot.generated;
    });
    // Only non-zero drop counts are added, each with its own separator, so a snapshot without
    // drops ends the line at the size.
    std::string drops;
    if (snapshot.past_retention) drops += fmt::format(" · {} past retention", snapshot.past_retention);
    if (snapshot.unusable) drops += fmt::format(" · {} unusable", snapshot.unusable);
    if (snapshot.over_ceiling)
        drops += fmt::format(" · {} over the {} ceiling NOT imported", snapshot.over_ceiling, kSnapshotRowCeiling);
    log::info("ships-snap", "{} · {} ships · generated {} · {} imported · {} KB{}", label, snapshot.rows,
              snapshot_age_text(snapshot.generated, now_ms), imported, kib, drops);
}

Result<DecodedAndApplied> decode_and_apply_snapshot(std::string_view body, std::string_view key_material,
                                                    ShipTable& table, const Clock& clock) {
    auto decoded = decode_snapshot_container(body, key_material, clock.unix_ms());
    if (!decoded) return err(decoded.error());
    DecodedAndApplied out;
    out.accepted = apply_snapshot_rows(table, std::move(decoded->ships), clock);
    // A moved-from vector has no guaranteed content; clearing it makes the returned row list
    // certainly empty while the counts and the generation stay for the summary.
    decoded->ships.clear();
    out.snapshot = std::move(*decoded);
    return out;
}

Result<DecodedSnapshot> verify_and_decode_artifact(std::string_view name, std::string_view expected_sha256,
                                                   std::string_view container, std::string_view key_material) {
    return import_snapshot_artifact(name, expected_sha256, container, key_material, system_clock().unix_ms());
}

}  // namespace vx::ships
