// The user's API-key profiles and the active profile's keys for the backend's feeds. The records
// serialise with their members in declared order (the file and the replies use camelCase keys).
#pragma once
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.hpp"

namespace vx::core {

struct ApiKeyProfile {
    std::string id;
    std::string name;
    std::string client_id;
    std::string client_secret;
    std::string ais_stream_key;
    std::string radarbox_key;
    std::string flightaware_key;
    std::string rapid_api_adsbx_key;
    std::string premium_provider;
    bool premium_enabled = false;
    std::string google_maps_key;
    std::string space_track_user;
    std::string space_track_pass;
    std::string ny511_key;
    std::string trafikverket_key;
    std::string asfinag_key;
    std::string vegvesen_user;
    std::string vegvesen_pass;
    std::string utic_key;
    std::string netraveldata_user;
    std::string netraveldata_pass;

    bool operator==(const ApiKeyProfile&) const = default;
};

struct ApiKeyStore {
    static constexpr std::string_view record_name = "ApiKeyStore";

    std::string active_profile_id;
    std::vector<ApiKeyProfile> profiles;
    bool key_failover = false;

    bool operator==(const ApiKeyStore&) const = default;
};

struct Credentials {
    std::string client_id;
    std::string client_secret;
    std::string ais_stream_key;
    std::string radarbox_key;
    std::string flightaware_key;
    std::string rapid_api_adsbx_key;
    std::string premium_provider;
    bool premium_enabled = false;
    std::string space_track_user;
    std::string space_track_pass;

    bool operator==(const Credentials&) const = default;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ApiKeyProfile& p);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ApiKeyStore& s);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Credentials& c);

// Decoding by the field rules of the key file and of the save command's argument: an object
// (members with other names ignored) or an array of the values in field order; a missing field
// takes its default except a profile's `id` and `name`; every key must be a string and
// `premiumEnabled` a boolean. Errors read "missing field `id`", "invalid type: null, expected a
// string" and the like.
Result<ApiKeyProfile> decode_record(const boost::json::value& v, std::type_identity<ApiKeyProfile>);
Result<ApiKeyStore> decode_record(const boost::json::value& v, std::type_identity<ApiKeyStore>);
Result<Credentials> decode_record(const boost::json::value& v, std::type_identity<Credentials>);

}  // namespace vx::core
