// The user's API-key profiles and the active profile's keys for the backend's feeds.
#pragma once
#include <string>
#include <vector>

namespace vx::app {

// One named set of keys and logins. Fields start empty and premium use starts switched off.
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
};

// active_profile_id is a plain string that nothing here ties to an entry of profiles, so code that
// looks it up must handle an empty id or no match.
struct ApiKeyStore {
    std::string active_profile_id;
    std::vector<ApiKeyProfile> profiles;
    bool key_failover = false;
};

// Repeats part of ApiKeyProfile under the same field names, without id, name, the maps key and the
// road-service logins. A key the feeds need must be added to both structs.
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
};

}  // namespace vx::app
