/*
 * Fetches the camera catalogue and the road-camera list through the same gateway call, each with
 * its own set of texts. A fetched catalogue is returned whether or not its offline copy could be
 * saved. When the fetch fails, the offline copy is read, opened and marked with its age. If that
 * fails too, the caller gets the gateway's failure, and the reason the copy was unusable goes only
 * to the log.
 */
#include "cameras/catalog.hpp"

#include <boost/json.hpp>

#include <system_error>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "cameras/catalog_cache.hpp"

namespace vx::cameras {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Used for log lines only: a document of another shape counts as 0 and is still passed on.
std::size_t camera_count(const bj::value& doc) {
    if (!doc.is_object()) return 0;
    auto* c = doc.as_object().if_contains("cameras");
    return c && c->is_array() ? c->as_array().size() : 0;
}

}  // namespace

std::string_view kind_name(CatalogFailureKind k) {
    switch (k) {
    case CatalogFailureKind::Transport: return "Transport";
    case CatalogFailureKind::Server: return "Server";
    case CatalogFailureKind::BadJson: return "BadJson";
    case CatalogFailureKind::Refused: return "Refused";
    }
    // Reached only by a value outside the enumeration; the switch has no default.
    return "Transport";
}

CatalogFailureKind failure_kind(const FetchFailure& f) {
    switch (f.step) {
    case FetchStep::BadJson: return CatalogFailureKind::BadJson;
    case FetchStep::Status:
        // 401 and 403 mean the gateway refused the request; any other status that arrives as a
        // failure, such as 404 or 500, counts as Server.
        return f.status == 401 || f.status == 403 ? CatalogFailureKind::Refused : CatalogFailureKind::Server;
    default: return CatalogFailureKind::Transport;
    }
}

// The coroutine keeps references to gw and clock across its suspension, so both must live until it
// finishes; data_root is held by value.
asio::awaitable<Result<bj::value>> get_remote_catalog(const CameraGateway& gw, fs::path data_root, const Clock& clock) {
    auto outcome = co_await camera_gateway_fetch(gw, kCatalogTexts);
    if (auto* doc = std::get_if<bj::value>(&outcome)) {
        log::info("catalog", "gateway catalog received: {} cameras", camera_count(*doc));
        if (!data_root.empty()) {
            // Install bytes come first because the copy's key depends on them. A failure of either
            // step ends up in `saved` and is logged, not returned.
            Result<void> saved = ok();
            if (auto install = install_specific_bytes(data_root); !install) saved = err(install.error());
            else saved = save_catalog_cache(data_root, *doc, {*install, clock.unix_s()});
            if (!saved) log::info("catalog", "cache write skipped: {}", saved.error());
        }
        co_return std::move(*doc);
    }
    const auto& failure = std::get<FetchFailure>(outcome);
    if (data_root.empty()) co_return err(failure.text);
    const fs::path file = data_root / kCatalogCacheFile;
    std::error_code ec;
    (void)fs::status(file, ec);
    // A copy that does not exist, or whose status cannot be read, ends quietly with the gateway's
    // failure; the later steps log why they gave up.
    if (ec || !fs::exists(file, ec)) co_return err(failure.text);
    auto bytes = read_file(file);
    if (!bytes) {
        log::info("catalog", "cache unusable: cache read: {}", bytes.error());
        co_return err(failure.text);
    }
    auto install = install_specific_bytes(data_root);
    if (!install) {
        log::info("catalog", "cache unusable: {}", install.error());
        co_return err(failure.text);
    }
    auto opened = load_catalog_cache(*bytes, *install);
    if (!opened) {
        log::info("catalog", "cache unusable: {}", opened.error());
        co_return err(failure.text);
    }
    const std::int64_t now = std::max<std::int64_t>(clock.unix_s(), 0);
    const auto saved = static_cast<std::int64_t>(opened->saved_unix);
    // A save time ahead of the clock gives age 0 instead of a negative one. Whole hours are
    // rounded down: saved at 2800 and read at 10000 is 7200 s, so 2 h; 3599 s is 0 h.
    const std::int64_t age_s = now > saved ? now - saved : 0;
    const std::uint64_t age_h = static_cast<std::uint64_t>(age_s / 3600);
    bj::value doc = std::move(opened->doc);
    const auto count = camera_count(doc);
    // The marks go into the returned document only; the file keeps the catalogue as it was saved.
    if (doc.is_object()) {
        auto& o = doc.as_object();
        o["cached"] = true;
        o["cachedAtUnix"] = saved;
        o["cacheAgeHours"] = age_h;
    }
    log::info("catalog", "gateway catalogue unavailable ({}) \u2014 using cached catalogue: {} cameras, {} h old",
              kind_name(failure_kind(failure)), count, age_h);
    co_return doc;
}

asio::awaitable<Result<bj::value>> get_road_cameras(const CameraGateway& gw) {
    auto outcome = co_await camera_gateway_fetch(gw, kRoadcamTexts);
    if (auto* doc = std::get_if<bj::value>(&outcome)) {
        log::info("roadcams", "gateway road-camera list received: {} cameras", camera_count(*doc));
        co_return std::move(*doc);
    }
    co_return err(std::get<FetchFailure>(outcome).text);
}

}  // namespace vx::cameras
