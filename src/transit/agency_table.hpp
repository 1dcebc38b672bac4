// The 25 transit agencies the system knows: their names, static archives, vehicle feeds, which
// feeds need the user's own key and where the key goes on a request.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::transit {

struct VehicleFeed {
    std::string url;        // may hold "{KEY}"
    std::string agency;     // operator label copied into each vehicle
    std::string agencyId;   // the row's id
    std::string mode;       // "subway" or "bus"
    std::string tag;        // unique over all feeds; prefixes vehicle ids
};

struct TransitAgency {
    std::string id;
    std::string name;
    std::string region;
    std::string country;
    std::vector<std::string> staticUrls;  // may hold "{KEY}"
    std::vector<VehicleFeed> realtimeFeeds;
    std::vector<VehicleFeed> keyedFeeds;
    std::string keySignupUrl;
    std::string keyHelp;
};

// The table in its fixed order. Hosts come from the endpoints table, read on first use.
const std::vector<TransitAgency>& transit_agency_table();

const TransitAgency* find_transit_agency(std::string_view id);

using AgencyKeys = std::map<std::string, std::string>;

// The user's key for the row (or a row sharing its sign-up page); never an empty string.
std::optional<std::string> agency_key_for(const AgencyKeys& keys, const TransitAgency& row);

// Every "{KEY}" of the template replaced by the key, percent-encoded so that `&`, `#`, `%` or
// blanks in a key cannot change the URL's meaning.
std::string substitute_agency_key(std::string_view url_template, std::string_view key);

struct KeyHeader {
    std::string name;
    std::string value;
};

// Where a request of this agency carries its key: a header for two agencies, else the URL.
std::optional<KeyHeader> key_header_for(std::string_view agency_id, std::string_view key);

// One request of an agency with its key placed: the URL (key substituted unless it goes in a
// header) and the header, if any.
struct PlacedRequest {
    std::string url;
    std::optional<KeyHeader> header;
};
PlacedRequest place_agency_key(std::string_view agency_id, std::string_view url_template,
                               const std::optional<std::string>& key);

// Every "{KEY}" value, percent-encoded or not, and every key header value of the text replaced by
// "{KEY}", so that no saved key reaches a log line, a status or the page.
std::string redact_keys(std::string text, const AgencyKeys& keys);

}  // namespace vx::transit
