// What the public registries know of an airframe (registration, type, manufacturer, owner and its
// country) and one photo: the airframe's own from adsbdb when its host confirms a real file, else
// a representative photo of the model from the English Wikipedia. Cached for a day, "nothing
// found" for an hour. Every failure of a service is silent and the look-up goes on.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "lookups/lookup_cache.hpp"
#include "lookups/lookup_env.hpp"

namespace vx::lookups {

namespace asio = boost::asio;

struct AircraftPhoto {
    std::optional<std::string> registration, aircraft_type, manufacturer, owner, country, thumbnail_url, full_url,
        photo_source, icao_type_code;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const AircraftPhoto& p);

using PhotoCache = LookupCache<AircraftPhoto>;
PhotoCache& photo_cache();

// Trimmed, upper-cased; nothing when that leaves nothing.
std::optional<std::string> normalize_type_code(const std::optional<std::string>& code);

boost::asio::awaitable<std::optional<AircraftPhoto>> lookup_aircraft_photo(std::string icao24,
                                                                           std::optional<std::string> ac_type,
                                                                           const LookupEnv& env, PhotoCache& cache);

// The encyclopedia's image for an article title: its page image, else the best photo of its
// gallery (JPEG before PNG, then by file name).
boost::asio::awaitable<std::optional<std::string>> wiki_page_image(const net::HttpClient& client, const LookupEnv& env,
                                                                   std::string title);
boost::asio::awaitable<std::optional<std::string>> wiki_gallery_image(const net::HttpClient& client,
                                                                      const LookupEnv& env, std::string title);

}  // namespace vx::lookups
