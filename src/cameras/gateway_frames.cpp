/*
 * Fetches one JPEG from the gateway and returns it as a data: URL. check_gateway_frame_url must
 * pass before the token is read, because the URL comes from the caller and the request carries the
 * bearer token. Unlike the list fetch, this neither waits for a session nor retries after a 401.
 */
#include "cameras/gateway_frames.hpp"

#include "base/base64.hpp"
#include "net/gateway_client.hpp"
#include "net/url.hpp"

namespace vx::cameras {

using namespace std::chrono_literals;

Result<void> check_gateway_frame_url(std::string_view url, std::string_view gateway_base_url) {
    auto parsed = net::parse_url(url);
    if (!parsed) return err("bad url: " + parsed.error());
    if (parsed->scheme != "https") return err("refusing non-https url");
    // A gateway base URL that does not parse refuses every frame. Ports must match too: with the
    // gateway on 443, the same host on 8443 is refused.
    auto gateway = net::parse_url(gateway_base_url);
    // The token goes to the configured gateway's host and port only.
    if (!gateway || parsed->host.empty() || !net::same_host(parsed->host, gateway->host) || parsed->port != gateway->port) {
        return err("refusing to send the session token off-gateway");
    }
    return ok();
}

asio::awaitable<Result<std::string>> fetch_gateway_frame(const CameraGateway& gw, std::string url) {
    if (auto c = check_gateway_frame_url(url, gw.base_url()); !c) co_return err(c.error());
    auto token = gw.token();
    if (!token) co_return err("no gateway session");
    auto client = gw.client(25s);
    if (!client) co_return err("client: " + client.error());
    auto req = net::HttpRequest::get(url);
    req.bearer(*token);
    req.with_body_limit(kFrameBodyLimit);
    if (client->config().user_agent != net::product_user_agent()) req.header("User-Agent", net::product_user_agent());
    auto res = co_await client->send(std::move(req));
    if (!res.ok()) {
        const auto& e = res.error();
        // The status outranks a broken body: a 404 whose body fails is still reported as 404, and
        // "body: " is left for a failed 200.
        if (e.headers_received && e.status != 200) co_return err("gateway returned " + std::to_string(e.status));
        if (e.headers_received) co_return err("body: " + e.message);
        co_return err("fetch: " + e.message);
    }
    const auto& r = res.response();
    if (r.status != 200) co_return err("gateway returned " + std::to_string(r.status));
    const std::string& b = r.body;
    // The size test comes first so the indexing stays in range. A JPEG begins FF D8 FF, which is
    // why the base64 text below starts with "/9j/".
    if (b.size() < 4 || static_cast<unsigned char>(b[0]) != 0xFF || static_cast<unsigned char>(b[1]) != 0xD8 ||
        static_cast<unsigned char>(b[2]) != 0xFF) {
        co_return err("gateway did not return a JPEG");
    }
    co_return "data:image/jpeg;base64," + base64::encode(b);
}

}  // namespace vx::cameras
