/*
 * Adapts the shared HTTP client to the pollers' GET interface: each call moves its URL and headers
 * into a request, awaits the answer and reduces it to status and body, or to a bare error message.
 */
#include "aircraft/aggregator_client.hpp"

#include <boost/asio.hpp>

#include "base/log.hpp"

namespace vx::aircraft {

asio::awaitable<Result<HttpReply>> NetAggregatorHttp::get(std::string url, HttpRequestOptions options) {
    auto request = net::HttpRequest::get(std::move(url));
    for (auto& [name, value] : options.headers) request.header(std::move(name), std::move(value));
    if (options.max_body_bytes) request.with_body_limit(options.max_body_bytes);
    auto result = co_await client_.send(std::move(request));
    // Only a send without a response becomes an error; a 404 or 503 still returns as a reply, so
    // callers must check the status.
    if (!result) co_return err(result.error().message);
    co_return HttpReply{result.response().status, std::move(result.response().body)};
}

std::shared_ptr<AggregatorHttp> make_aggregator_http() {
    auto client = net::HttpClient::builder().timeout(kAggregatorTimeout).build();
    if (!client) {
        // The fixed settings above cannot fail to build; fall back to the defaults all the same.
        log::info("aircraft", "aggregator client: {}", client.error());
        return std::make_shared<NetAggregatorHttp>(net::HttpClient());
    }
    return std::make_shared<NetAggregatorHttp>(std::move(*client));
}

}  // namespace vx::aircraft
