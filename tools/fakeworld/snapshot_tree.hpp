// The gateway's static ships tree as the stand-in and the importer's tests serve it: sealed
// snapshot containers, a manifest with an ETag (304 for a matching If-None-Match), switchable
// failures with Retry-After, and the authenticated whole snapshot at /v1/ships-snapshot.
// Header-only so that fakeworld and the tests build their trees with the same code.
#pragma once
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "gzip.hpp"
#include "ships/snapshot_apply.hpp"
#include "ships/snapshot_container.hpp"
#include "support/loopback_server.hpp"

namespace fakeworld {

// The stand-in's secret when VANTORIX_SNAPSHOT_SECRET gives none: a test value, never the app's
// built-in default (which is the placeholder that leaves the import off).
inline constexpr std::string_view kStandInSnapshotSecretHex =
    "5e4d3c2b1a09f8e7d6c5b4a3928170615f4e3d2c1b0a99887766554433221100";

// One ship of a snapshot. snapshot_payload_json writes it as a positional array of eleven values,
// so the order of the payload is fixed there and not by this declaration.
struct SnapRow {
    std::int64_t mmsi = 0;
    double lat = 0, lon = 0, sog = 0, cog = 0, hdg = 0;
    int nav = 0;
    std::int64_t last_seen = 0;  // Unix s
    std::string name;
    int type = 70;
    std::string dest;
};

// A row becomes [mmsi,lat,lon,sog,cog,hdg,nav,last_seen,name,type,dest]. "base" and "fleet" follow
// the ships and are left out altogether when their optional is empty, so a full snapshot differs
// from a delta by having no "base" member.
inline std::string snapshot_payload_json(std::int64_t generated, const std::vector<SnapRow>& rows,
                                         std::optional<std::int64_t> base = std::nullopt,
                                         std::optional<std::uint64_t> fleet = std::nullopt) {
    std::string out = fmt::format("{{\"generated\":{},\"ships\":[", generated);
    bool first = true;
    for (const auto& r : rows) {
        // The comma goes before a row and not after it, so no trailing comma arises and an empty
        // fleet still gives a valid "ships":[].
        if (!first) out += ',';
        first = false;
        out += fmt::format("[{},", r.mmsi);
        vx::json::append_number(out, r.lat);
        out += ',';
        vx::json::append_number(out, r.lon);
        out += ',';
        vx::json::append_number(out, r.sog);
        out += ',';
        vx::json::append_number(out, r.cog);
        out += ',';
        vx::json::append_number(out, r.hdg);
        out += fmt::format(",{},{},", r.nav, r.last_seen);
        // Names and destinations are free text and go through the JSON string writer, while the
        // integers can be formatted straight into the output.
        vx::json::append_string(out, r.name);
        out += fmt::format(",{},", r.type);
        vx::json::append_string(out, r.dest);
        out += ']';
    }
    out += ']';
    if (base) out += fmt::format(",\"base\":{}", *base);
    if (fleet) out += fmt::format(",\"fleet\":{}", *fleet);
    out += '}';
    return out;
}

using vx::ships::seal_snapshot_container;

// A container of a JSON payload with salt and nonce made from `seed`.
inline std::string make_snapshot_container(std::string_view json, std::string_view key_material, std::uint8_t seed = 1) {
    // The bytes depend on the seed alone, cut to their low eight bits. Seed 1 gives a salt of 31,
    // 32 up to 46 and a nonce of 17, 20 up to 50; seed 2 starts them at 62 and 34.
    std::string salt(16, '\0'), nonce(12, '\0');
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<char>(seed * 31 + i);
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<char>(seed * 17 + 3 * i);
    // The JSON is compressed before it is sealed, so a reader has to open the container first and
    // inflate what it finds inside.
    return seal_snapshot_container(gzip(json), key_material, salt, nonce);
}

// The name is serialised as a JSON value, which brings its own quotes and escapes, so the format
// string puts quotes around sha256 but none around the name. A full snapshot carries from 0, a
// delta the generation it starts at.
inline std::string artifact_json(const vx::ships::Artifact& a) {
    return fmt::format(R"({{"name":{},"from":{},"to":{},"sha256":"{}","bytes":{}}})",
                       vx::json::to_text(boost::json::value(a.name)), a.from, a.to, a.sha256, a.bytes);
}

// The deltas keep the vector's order, and an empty vector gives "deltas":[].
inline std::string manifest_json(std::int64_t generated, const vx::ships::Artifact& full,
                                 const std::vector<vx::ships::Artifact>& deltas, int v = 1) {
    std::string out = fmt::format(R"({{"v":{},"generated":{},"full":{},"deltas":[)", v, generated, artifact_json(full));
    for (std::size_t i = 0; i < deltas.size(); ++i) out += (i ? "," : "") + artifact_json(deltas[i]);
    return out + "]}";
}

// Keeps the published files, the manifest, the whole snapshot and the failure switch behind one
// mutex. A publisher puts the files first and sets the manifest last, so a client never reads a
// manifest naming a file that is not there yet. Files are not removed, so names from an older
// manifest still resolve.
class SnapshotTree {
public:
    // Stores a file and returns its manifest entry.
    vx::ships::Artifact put(std::string name, std::string container, std::int64_t from, std::int64_t to) {
        // The entry is made while name and container are still whole, because both are moved from
        // below. The digest is also computed before the lock is taken, so requests do not wait for
        // it.
        vx::ships::Artifact a{name, from, to, vx::ships::snapshot_body_sha256(container), container.size()};
        std::lock_guard lock(mutex_);
        // A second put under the same name replaces the body, and an entry returned earlier then
        // no longer describes it.
        files_[std::move(name)] = std::move(container);
        return a;
    }
    void set_manifest(std::string text) {
        std::lock_guard lock(mutex_);
        manifest_ = std::move(text);
        // The tag changes with each call, even for an unchanged text: "m1", then "m2", with the
        // quotes as part of the value.
        etag_ = fmt::format("\"m{}\"", ++revision_);
    }
    // A status for every request below /static/ships/ (0: serve), with an optional Retry-After.
    void fail_static(int status, std::optional<std::string> retry_after = std::nullopt) {
        std::lock_guard lock(mutex_);
        static_status_ = status;
        // A call without a Retry-After also clears one set earlier.
        retry_after_ = std::move(retry_after);
    }
    void set_legacy(std::string container, std::string etag) {
        std::lock_guard lock(mutex_);
        // The tag is kept as given, so the caller supplies its quotes. An empty one switches the
        // 304 answer off.
        legacy_ = std::move(container);
        legacy_etag_ = std::move(etag);
    }

    // Answers /static/ships/<name>; false for any other path.
    bool serve_static(const vx::test::RecordedRequest& r, vx::test::Exchange& ex) {
        const std::string path = r.target.substr(0, r.target.find('?'));
        constexpr std::string_view prefix = "/static/ships/";
        // rfind at position 0 is a starts-with test. On false the exchange is still unanswered and
        // the caller must deal with it.
        if (path.rfind(prefix, 0) != 0) return false;
        const std::string name = path.substr(prefix.size());
        std::unique_lock lock(mutex_);
        // Checked before the name is looked up, so the manifest and unknown names fail too.
        // serve_legacy does not consult this switch.
        if (static_status_) {
            std::vector<std::pair<std::string, std::string>> headers;
            if (retry_after_) headers.emplace_back("Retry-After", *retry_after_);
            const int status = static_status_;
            lock.unlock();
            ex.respond(status, R"({"error":"static tree unavailable"})", headers);
            return true;
        }
        // Before the first set_manifest the name falls through to the file lookup, which ends in a
        // 404 unless a file was put under it.
        if (name == "manifest.json" && manifest_) {
            if (r.header("If-None-Match") == etag_) {
                lock.unlock();
                ex.respond(304, "", {{"ETag", etag_}});
                return true;
            }
            // Body and tag are copied under one lock so that they belong to the same revision, and
            // the lock is dropped so that a slow client does not hold up a publisher.
            const std::string body = *manifest_, etag = etag_;
            lock.unlock();
            ex.respond(200, body, {{"Content-Type", "application/json"}, {"ETag", etag}});
            return true;
        }
        auto it = files_.find(name);
        if (it == files_.end()) {
            lock.unlock();
            ex.respond(404, R"({"error":"no such file"})");
            return true;
        }
        const std::string body = it->second;
        lock.unlock();
        ex.respond(200, body, {{"Content-Type", "application/octet-stream"}});
        return true;
    }

    // Answers /v1/ships-snapshot for a caller the gateway already authorised.
    void serve_legacy(const vx::test::RecordedRequest& r, vx::test::Exchange& ex) {
        std::unique_lock lock(mutex_);
        if (!legacy_) {
            lock.unlock();
            ex.respond(404, R"({"error":"No such gateway route."})");
            return;
        }
        if (!legacy_etag_.empty() && r.header("If-None-Match") == legacy_etag_) {
            lock.unlock();
            ex.respond(304, "");
            return;
        }
        const std::string body = *legacy_, etag = legacy_etag_;
        lock.unlock();
        ex.respond(200, body, {{"Content-Type", "application/octet-stream"}, {"ETag", etag}});
    }

private:
    // Guards all the fields below.
    std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::optional<std::string> manifest_;
    std::string etag_;
    int revision_ = 0;
    int static_status_ = 0;
    std::optional<std::string> retry_after_;
    std::optional<std::string> legacy_;
    std::string legacy_etag_;
};

}  // namespace fakeworld
