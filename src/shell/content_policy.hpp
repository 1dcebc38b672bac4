// The Content-Security-Policy that both shells send with every page: scripts only from the
// embedded assets and the pages' own inline scripts by hash (no inline handlers, no injected
// script), the map's workers from blob: URLs, and outside traffic only to the hosts that the
// endpoints table lists for the page.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "net/endpoints.hpp"

namespace vx::shell {

// "scheme://host[:port]" of every service the page calls itself (side Page or Both), in table
// order without repeats; services that are not http(s) or ws(s) are left out.
std::vector<std::string> page_origins(const net::EndpointTable& table);

// `inline_hashes`: "'sha256-...'" sources of the pages' inline scripts; `own_socket`: the shell's
// own transport where 'self' does not name it ("ws://127.0.0.1:<port>"), or empty.
std::string content_security_policy(const std::vector<std::string>& inline_hashes,
                                    const std::vector<std::string>& origins, std::string_view own_socket = {});

// The policy of this process: the embedded pages' hashes and the process-wide endpoints table.
std::string content_security_policy(std::string_view own_socket = {});

// The embedded page that hosts Google's Maps JavaScript API. The page always shows it in a
// sandboxed frame of its own opaque origin, which the bridge does not reach; this policy lets
// that frame run the remote script (https hosts and the page's own endpoints), and nothing it
// loads may frame or navigate anything else.
inline constexpr std::string_view kMapsFramePath = "/tools/gmaps-frame.html";
std::string maps_frame_security_policy(const std::vector<std::string>& inline_hashes,
                                       const std::vector<std::string>& origins);
std::string maps_frame_security_policy();

// The policy for the asset at `path` (the path below the app's root, with its leading '/').
const std::string& security_policy_for(std::string_view path, const std::string& page_policy);

}  // namespace vx::shell
