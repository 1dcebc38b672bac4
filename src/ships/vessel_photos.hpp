// get_ship_photo: a photograph for the vessel whose details are open, from identity-based sources
// first, then name searches, then a representative image of its type; every outcome, "nothing"
// included, is kept in a process-wide cache (photos 24 h, nothing 6 h) so reopening costs nothing.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "ships/vessel_photo_sources.hpp"

namespace vx::ships {

// The search phrase and credit label of a ship category ("cargo", "tug", ...), or none.
std::optional<std::pair<std::string, std::string>> ship_type_search_terms(std::string_view type_cat);

// The process-wide lookup cache. Held only for one read or one write, never across a request.
class VesselPhotoCache {
public:
    static constexpr std::int64_t kPhotoFreshS = 86'400;
    static constexpr std::int64_t kNothingFreshS = 21'600;

    // The stored outcome while it is fresh (an empty inner optional is a cached "nothing").
    std::optional<std::optional<VesselPhoto>> fresh(const std::string& key, std::chrono::steady_clock::time_point now);
    void store(const std::string& key, std::optional<VesselPhoto> value, std::chrono::steady_clock::time_point now);
    std::size_t size() const;
    void clear();

private:
    struct Entry {
        std::optional<VesselPhoto> value;
        std::chrono::steady_clock::time_point stored;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};
VesselPhotoCache& vessel_photo_cache();

// What a lookup runs on; tests give a fake transport and clock.
struct PhotoLookupContext {
    std::shared_ptr<net::HttpTransport> transport;  // null: the shared libcurl engine
    const Clock* clock = &system_clock();
    VesselPhotoCache* cache = &vessel_photo_cache();
};

asio::awaitable<std::optional<VesselPhoto>> lookup_vessel_photo(std::optional<std::int64_t> imo,
                                                                std::optional<std::int64_t> mmsi,
                                                                std::optional<std::string> name,
                                                                std::optional<std::string> type_cat,
                                                                PhotoLookupContext context = {});

}  // namespace vx::ships
