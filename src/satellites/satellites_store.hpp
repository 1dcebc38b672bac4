// The held catalogue in the shared state: the cache file satellites_cache.json, the built-in
// seed, the name resolver over the held records, and the get_satellites_snapshot reply.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/satellites_snapshot.hpp"

namespace vx::satellites {

inline constexpr std::string_view kCacheFileName = "satellites_cache.json";

// The data folder joined with the cache file name; none while the data folder path is empty.
std::optional<std::filesystem::path> satellites_cache_path(const core::AppState& state);
// The stored catalogue, or none (silently) when the file is missing, unreadable or not exactly
// one snapshot.
std::optional<SatellitesSnapshot> load_satellites_cache(const core::AppState& state);
// Writes the held catalogue through a temporary file and a rename. The text is the one given
// (the publish's satellites-update text, which is the same bytes) or, without one, made under the
// catalogue's read lock; the file is written after the lock is released, so a publish never
// waits on the disk. Failures are logged.
void save_satellites_cache(const core::AppState& state, std::shared_ptr<const std::string> text = nullptr);

// The built-in catalogue of 501 element sets with fetchedAt 0; none if it cannot be read.
std::optional<SatellitesSnapshot> seed_tles();
// The built-in text itself (a JSON array of Tle objects).
std::string_view seed_tles_json();

// Distinct catalogue numbers of the held records named exactly `name`.
std::vector<std::string> norad_ids_for_name(const core::AppState& state, std::string_view name);

// A copy of the held catalogue, or none before the first publish.
std::optional<SatellitesSnapshot> held_catalogue(const core::AppState& state);

}  // namespace vx::satellites
