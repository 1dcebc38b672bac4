// Every outside host of the system in one table, keyed by service name. A source builds its
// URLs from net::endpoint("service") followed by its fixed paths, so tests, benchmarks and the demo
// world can point any service at a loopback stand-in through the JSON file named by the
// environment variable VANTORIX_ENDPOINTS: {"adsb_lol": "http://127.0.0.1:8081", ...}.
#pragma once
#include <boost/json/object.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::net {

inline constexpr const char* kEndpointsEnv = "VANTORIX_ENDPOINTS";

// Who calls a service: the backend, the page itself (styles, tiles, links), or both.
enum class EndpointSide { Backend, Page, Both };

struct EndpointInfo {
    std::string_view service;
    std::string_view url;  // scheme, host, optional port and path prefix; no trailing slash
    EndpointSide side;
    std::string_view what;
};

// The built-in table, in a stable order (grouped by domain).
const std::vector<EndpointInfo>& builtin_endpoints();

class EndpointTable {
public:
    // The built-in URLs only.
    static EndpointTable defaults();
    // The built-in URLs with the overrides of the file named by VANTORIX_ENDPOINTS, if any.
    static EndpointTable from_environment();

    // Applies {"service": "url"} overrides. Unknown services and values that are not http(s),
    // ws(s) or tcp URLs are logged and skipped; a text that is not a JSON object is logged once
    // and changes nothing. `origin` names the file in those log lines.
    void apply_overrides(std::string_view json_text, std::string_view origin);
    void apply_overrides_file(const std::filesystem::path& path);

    bool contains(std::string_view service) const;
    // The base URL, or empty for a service the table does not know.
    std::string url(std::string_view service) const;
    // The host of the base URL, or empty.
    std::string host(std::string_view service) const;
    bool overridden(std::string_view service) const;

    // The services the page calls itself, as {"service": "url"} in byte order of the names,
    // served to the page as /endpoints.json.
    boost::json::object page_endpoints() const;

private:
    std::map<std::string, std::string, std::less<>> urls_;
    std::map<std::string, bool, std::less<>> overridden_;
};

// The process-wide table, read from the environment once on first use.
const EndpointTable& endpoints();

// Shorthands on the process-wide table. An unknown service name is a programming error: it is
// logged once and gives an empty string.
std::string endpoint(std::string_view service);
std::string endpoint_host(std::string_view service);

}  // namespace vx::net
