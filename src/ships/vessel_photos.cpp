/*
 * Finds a picture for one vessel by trying sources from the surest identifier to the vaguest, and
 * remembers the outcome, found or not, in the cache that the context points to.
 * lookup_vessel_photo derives a key from the IMO, MMSI or name, answers from a fresh entry if
 * there is one, and otherwise awaits the sources in turn until one returns a photo. Failing that,
 * a picture of the vessel's type may stand in, cached under its own key so that ships of one type
 * share it.
 */
#include "ships/vessel_photos.hpp"

#include <array>

namespace vx::ships {

namespace {

struct TypeTerms {
    std::string_view type_cat, phrase, label;
};
// The phrase is also the name a candidate must contain, so it has to pass is_distinctive_name:
// "tugboat" just does with 7 characters, while "tug" would end both searches without a request.
constexpr std::array<TypeTerms, 10> kTypeTerms = {{
    {"cargo", "container ship", "cargo ship"},
    {"tanker", "oil tanker", "tanker"},
    {"passenger", "cruise ship", "passenger ship"},
    {"hsc", "fast ferry catamaran", "high-speed craft"},
    {"fishing", "fishing trawler", "fishing vessel"},
    {"tug", "tugboat", "tug"},
    {"towing", "tugboat", "towing vessel"},
    {"yacht", "sailing yacht", "yacht / sailing"},
    {"military", "naval warship", "military vessel"},
    {"service", "pilot vessel", "service vessel"},
}};

std::int64_t whole_seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

asio::awaitable<std::optional<VesselPhoto>> type_fallback(const net::HttpClient& client, const std::string& type_cat,
                                                          const PhotoLookupContext& ctx) {
    const auto terms = ship_type_search_terms(type_cat);
    if (!terms) co_return std::nullopt;
    const std::string key = "type:" + type_cat;
    if (auto hit = ctx.cache->fresh(key, ctx.clock->steady())) co_return *hit;
    auto photo = co_await commons_name_search(client, terms->first);
    if (!photo) photo = co_await openverse_search(client, terms->first);
    if (photo) {
        // Labelled before the store, so later hits carry the label too: "Representative tug ·
        // Wikimedia Commons (name match)".
        photo->photo_source = "Representative " + terms->second + " · " + photo->photo_source.value_or("");
        photo->representative = true;
    }
    ctx.cache->store(key, photo, ctx.clock->steady());
    co_return photo;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> ship_type_search_terms(std::string_view type_cat) {
    for (const auto& t : kTypeTerms) {
        if (t.type_cat == type_cat) return std::make_pair(std::string(t.phrase), std::string(t.label));
    }
    return std::nullopt;
}

// The outer optional is empty when a lookup is needed, the inner one when a recent lookup found
// nothing. Callers must test the outer one alone, or a remembered nothing would be searched for
// again.
std::optional<std::optional<VesselPhoto>> VesselPhotoCache::fresh(const std::string& key,
                                                                  std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // The age is cut to whole seconds: with a lifetime of 60, an entry 59.9 seconds old counts as
    // 59 and is fresh, and at 60 it is stale. Stale entries stay in the map, and in size(), until
    // they are overwritten or cleared.
    const std::int64_t age = whole_seconds(now - it->second.stored);
    const std::int64_t lifetime = it->second.value ? kPhotoFreshS : kNothingFreshS;
    if (age >= lifetime) return std::nullopt;
    return it->second.value;
}

void VesselPhotoCache::store(const std::string& key, std::optional<VesselPhoto> value,
                             std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    entries_[key] = Entry{std::move(value), now};
}

std::size_t VesselPhotoCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void VesselPhotoCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

VesselPhotoCache& vessel_photo_cache() {
    static VesselPhotoCache cache;
    return cache;
}

asio::awaitable<std::optional<VesselPhoto>> lookup_vessel_photo(std::optional<std::int64_t> imo,
                                                                std::optional<std::int64_t> mmsi,
                                                                std::optional<std::string> name,
                                                                std::optional<std::string> type_cat,
                                                                PhotoLookupContext ctx) {
    if (imo && *imo < 1) imo.reset();
    if (mmsi && *mmsi < 1) mmsi.reset();
    std::string trimmed, normalised;
    if (name) {
        trimmed = std::string(trim_unicode_space(*name));
        normalised = normalize_vessel_name(trimmed);
    }
    // Measured in UTF-8 bytes. A name such as "AURORA" counts and can support the IMO-verified
    // lookup, although the name searches turn it away as not distinctive.
    const bool name_counts = name && normalised.size() >= 4;

    // Only the strongest identifier names the entry. A type alone gives no key, and so no lookup.
    std::string key;
    if (imo) key = "imo:" + std::to_string(*imo);
    else if (mmsi) key = "mmsi:" + std::to_string(*mmsi);
    else if (name_counts) key = "nm:" + normalised;
    else co_return std::nullopt;

    if (auto hit = ctx.cache->fresh(key, ctx.clock->steady())) co_return *hit;

    auto builder = net::HttpClient::builder();
    builder.user_agent(kVesselPhotoUserAgent).timeout(std::chrono::seconds(8)).body_limit(kVesselPhotoBodyLimit);
    if (ctx.transport) builder.transport(ctx.transport);
    auto client = builder.build();
    // Returns without storing, so the next call tries again.
    if (!client) co_return std::nullopt;

    std::optional<VesselPhoto> photo;
    if (imo) photo = co_await wikidata_image_query(*client, "P458", std::to_string(*imo));
    if (!photo && mmsi) photo = co_await wikidata_image_query(*client, "P587", std::to_string(*mmsi));
    if (!photo && imo) {
        photo = co_await commons_imo_search(*client, *imo);
        if (!photo && name_counts) photo = co_await wikipedia_imo_verified(*client, trimmed, *imo);
    }
    if (!photo && name_counts) {
        photo = co_await commons_name_search(*client, trimmed);
        if (!photo) photo = co_await openverse_search(*client, trimmed);
    }
    if (!photo && type_cat) photo = co_await type_fallback(*client, *type_cat, ctx);

    // The clock is read again because the requests take time, and the lifetime runs from their
    // end. A nothing is stored too, which spares the sources a repeat until kNothingFreshS has
    // passed.
    ctx.cache->store(key, photo, ctx.clock->steady());
    co_return photo;
}

}  // namespace vx::ships
