/*
 * Builds the look-ups' outside environment and the small HTTP and JSON helpers around it. A
 * look-up makes a client from the environment, joins a base URL with path_segment, fetches through
 * get_body and tests image addresses with allowed_photo.
 */
#include "lookups/lookup_env.hpp"

#include "net/endpoints.hpp"

namespace vx::lookups {

LookupEnv LookupEnv::from_table() {
    LookupEnv env;
    env.adsbdb = net::endpoint("adsbdb");
    env.hexdb = net::endpoint("hexdb");
    env.wikipedia = net::endpoint("wikipedia_en");
    env.photo_hosts = {net::endpoint("aircraft_photos"), net::endpoint("wikimedia_upload")};
    return env;
}

Result<net::HttpClient> LookupEnv::client(std::string_view user_agent) const {
    auto b = net::HttpClient::builder()
                 .user_agent(std::string(user_agent))
                 .timeout(timeout)
                 .max_redirects(3)
                 .body_limit(kLookupBodyLimit);
    if (transport) b.transport(transport);
    return b.build();
}

bool LookupEnv::allowed_photo(std::string_view url) const {
    for (const auto& base : photo_hosts) {
        if (base.empty()) continue;
        // Only the photo host's own scheme: https for the real hosts.
        if (url.size() > base.size() && url.substr(0, base.size()) == base && url[base.size()] == '/') return true;
    }
    return false;
}

std::string path_segment(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    // Unsigned, so that bytes above 127 still give a table index from 0 to 15 after the shift. "/"
    // is 0x2F and becomes %2F.
    for (unsigned char c : s) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// The client is held by reference and must outlive the wait; url is owned by the coroutine.
boost::asio::awaitable<std::optional<std::string>> get_body(const net::HttpClient& client, std::string url) {
    auto exchange = client.send(net::HttpRequest::get(std::move(url)));
    net::HttpResult res = co_await std::move(exchange);
    if (!res.ok() || !res.response().success()) co_return std::nullopt;
    co_return std::move(res.response().body);
}

boost::json::value or_null(const std::optional<std::string>& s) {
    return s ? boost::json::value(*s) : boost::json::value(nullptr);
}
boost::json::value or_null(const std::optional<double>& d) {
    return d ? boost::json::value(*d) : boost::json::value(nullptr);
}

}  // namespace vx::lookups
