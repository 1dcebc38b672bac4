#include "shell/content_policy.hpp"

#include <algorithm>

#include "shell/asset_table.hpp"

namespace vx::shell {

std::vector<std::string> page_origins(const net::EndpointTable& table) {
    std::vector<std::string> out;
    for (const auto& e : net::builtin_endpoints()) {
        if (e.side == net::EndpointSide::Backend) continue;
        const std::string url = table.url(e.service);
        const auto scheme_end = url.find("://");
        if (scheme_end == std::string::npos) continue;
        const std::string_view scheme = std::string_view(url).substr(0, scheme_end);
        if (scheme != "https" && scheme != "http" && scheme != "wss" && scheme != "ws") continue;
        const auto path = url.find('/', scheme_end + 3);
        std::string origin = url.substr(0, path);
        if (std::find(out.begin(), out.end(), origin) == out.end()) out.push_back(std::move(origin));
    }
    return out;
}

std::string content_security_policy(const std::vector<std::string>& inline_hashes,
                                    const std::vector<std::string>& origins, std::string_view own_socket) {
    std::string outside;
    for (const auto& o : origins) {
        outside += ' ';
        outside += o;
    }
    std::string script = "script-src 'self'";
    for (const auto& h : inline_hashes) {
        script += ' ';
        script += h;
    }
    // The map fetches its own data: and blob: images.
    std::string connect = "connect-src 'self' data: blob:";
    if (!own_socket.empty()) {
        connect += ' ';
        connect += own_socket;
    }
    connect += outside;
    // Camera lists, vessel and aircraft photos name image and stream hosts of their own, and
    // hls.js fetches playlists and segments: images, media and fetches from any https host (plain
    // http only from the page's own endpoints, which are loopback stand-ins in tests). Outside
    // pages only in frames, which the page always sandboxes.
    connect += " https:";
    // Styles may be set inline (the map and the panels position their elements); scripts may not.
    return "default-src 'self'; " + script + "; worker-src 'self' blob:; child-src 'self' blob:; " + connect +
           "; img-src 'self' data: blob:" + outside + " https:; media-src 'self' data: blob:" + outside +
           " https:; frame-src 'self'" + outside + " https:" +
           "; style-src 'self' 'unsafe-inline'; font-src 'self' data:; object-src 'none'; base-uri 'none'; "
           "form-action 'none'";
}

std::string content_security_policy(std::string_view own_socket) {
    std::vector<std::string> hashes;
    for (const char* const* h = kInlineScriptHashes; *h; ++h) hashes.emplace_back(*h);
    return content_security_policy(hashes, page_origins(net::endpoints()), own_socket);
}

std::string maps_frame_security_policy(const std::vector<std::string>& inline_hashes,
                                       const std::vector<std::string>& origins) {
    std::string own;
    for (const auto& h : inline_hashes) {
        own += ' ';
        own += h;
    }
    std::string outside;
    for (const auto& o : origins) {
        outside += ' ';
        outside += o;
    }
    // The Maps API builds some of its code at run time and draws with workers of its own.
    return "default-src 'none'; script-src 'self' 'unsafe-eval'" + own + outside +
           " https:; worker-src blob:; child-src blob:; connect-src" + outside + " https: data: blob:; img-src" + outside +
           " https: data: blob:; style-src 'self' 'unsafe-inline'" + outside + " https:; font-src" + outside +
           " https: data:; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";
}

std::string maps_frame_security_policy() {
    std::vector<std::string> hashes;
    for (const char* const* h = kInlineScriptHashes; *h; ++h) hashes.emplace_back(*h);
    return maps_frame_security_policy(hashes, page_origins(net::endpoints()));
}

const std::string& security_policy_for(std::string_view path, const std::string& page_policy) {
    if (path != kMapsFramePath) return page_policy;
    static const std::string frame = maps_frame_security_policy();
    return frame;
}

}  // namespace vx::shell
