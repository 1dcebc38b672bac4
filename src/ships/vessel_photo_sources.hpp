// The image sources asked for a picture of one vessel (Wikidata by IMO or MMSI, Commons by IMO,
// Wikipedia verified by IMO, Commons and Openverse by name) and the text rules they share. Every
// source turns each failure into "nothing found" and never logs.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace vx::ships {

namespace asio = boost::asio;

// The reply of get_ship_photo: five keys in this order, always present (absent values as null).
struct VesselPhoto {
    std::optional<std::string> thumbnail_url;
    std::optional<std::string> full_url;
    std::optional<std::string> title;
    std::optional<std::string> photo_source;
    std::optional<bool> representative;
    bool operator==(const VesselPhoto&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const VesselPhoto& p);

inline constexpr const char* kVesselPhotoUserAgent = "vantorix/0.1 (desktop globe; vessel photo lookup)";
// A reply body larger than this (after decompression) is no answer to these small queries.
inline constexpr std::size_t kVesselPhotoBodyLimit = 4u << 20;

// The comparison form of a name: every character that is not alphanumeric becomes a blank, the
// rest is upper-cased (full Unicode mapping), and the words are joined with one blank.
std::string normalize_vessel_name(std::string_view text);
// Two or more words, or one of at least 7 characters.
bool is_distinctive_name(std::string_view normalised);
// Unicode White_Space trimmed from both ends.
std::string_view trim_unicode_space(std::string_view text);
// Every UTF-8 byte except A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode(std::string_view text);
// The name search's candidate test: the needle is named, no reject word, at least one ship word.
bool is_relevant_vessel_image(std::string_view needle, std::string_view title, std::string_view extra);
// Only an item id as Wikidata writes it ("Q" and digits) may go into the claims query.
bool is_wikidata_item_id(std::string_view id);
// Whether a file name is a Commons photo type (.jpg .jpeg .png .webp, any case).
bool is_accepted_commons_file(std::string_view file_name);
// The file name of a Commons title ("File:" prefix removed when it is there exactly).
std::string commons_file_name(std::string_view title);

// An image address from a reply is used only over HTTPS (or on the configured host of a photo
// service, which is plain HTTP only when a test points it at a loopback stand-in).
bool is_safe_photo_url(std::string_view url);

asio::awaitable<std::optional<VesselPhoto>> wikidata_image_query(const net::HttpClient& client,
                                                                 std::string_view property, std::string value);
asio::awaitable<std::optional<VesselPhoto>> commons_imo_search(const net::HttpClient& client, std::int64_t imo);
asio::awaitable<std::optional<VesselPhoto>> wikipedia_imo_verified(const net::HttpClient& client,
                                                                   std::string name, std::int64_t imo);
asio::awaitable<std::optional<VesselPhoto>> commons_name_search(const net::HttpClient& client, std::string query);
asio::awaitable<std::optional<VesselPhoto>> openverse_search(const net::HttpClient& client, std::string query);

}  // namespace vx::ships
