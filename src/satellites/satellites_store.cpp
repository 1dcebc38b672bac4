/*
 * Moves the catalogue between the application state and its cache file, supplies a seed catalogue
 * and answers name lookups from the held one. A load that fails at any step gives none, so a
 * malformed file looks the same as a missing one. Cache and seed share the strict parser and the
 * record reader.
 */
#include "satellites/satellites_store.hpp"

#include <boost/json.hpp>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "satellites/tle_catalog.hpp"

namespace vx::satellites {

std::optional<std::filesystem::path> satellites_cache_path(const core::AppState& state) {
    std::filesystem::path root = state.data_root.get();
    // Without a data root there is no place for a cache: loading gives none and saving does
    // nothing.
    if (root.empty()) return std::nullopt;
    return root / kCacheFileName;
}

std::optional<SatellitesSnapshot> load_satellites_cache(const core::AppState& state) {
    auto path = satellites_cache_path(state);
    if (!path) return std::nullopt;
    auto text = read_file(*path);
    if (!text) return std::nullopt;
    auto value = parse_json_strict(*text);
    if (!value) return std::nullopt;
    auto snap = snapshot_from_json(*value);
    if (!snap) return std::nullopt;
    return std::move(*snap);
}

void save_satellites_cache(const core::AppState& state, std::shared_ptr<const std::string> text) {
    if (!text) {
        // Without a given text, the held catalogue is serialised inside the read, which spares
        // copying it; the slower file write comes after the read has ended.
        text = state.satellites_snapshot.read(
            [](const std::optional<SatellitesSnapshot>& held) -> std::shared_ptr<const std::string> {
                if (!held) return nullptr;
                return std::make_shared<const std::string>(snapshot_text(*held));
            });
    }
    if (!text) return;
    auto path = satellites_cache_path(state);
    if (!path) return;
    auto written = write_file_atomic(*path, *text);
    if (!written) log::info("sat", "failed to write cache {}: {}", path->string(), written.error());
}

std::optional<SatellitesSnapshot> seed_tles() {
    auto value = parse_json_strict(seed_tles_json());
    if (!value || !value->is_array()) return std::nullopt;
    SatellitesSnapshot s;
    for (const boost::json::value& e : value->get_array()) {
        auto t = tle_from_json(e);
        // One unreadable record voids the whole seed, so a partial catalogue is not returned.
        if (!t) return std::nullopt;
        s.tles.push_back(std::move(*t));
    }
    if (s.tles.empty()) return std::nullopt;
    return s;
}

std::vector<std::string> norad_ids_for_name(const core::AppState& state, std::string_view name) {
    return state.satellites_snapshot.read([&](const std::optional<SatellitesSnapshot>& held) {
        if (!held) return std::vector<std::string>{};
        return norad_ids_in(held->tles, name);
    });
}

std::optional<SatellitesSnapshot> held_catalogue(const core::AppState& state) {
    return state.satellites_snapshot.get();
}

}  // namespace vx::satellites
