// The aircraft pollers' HTTP seam served by the shared HTTP client.
#pragma once
#include <memory>

#include "aircraft/aggregator_http.hpp"
#include "net/http_client.hpp"

namespace vx::aircraft {

// Community aggregators: no client time-out of its own beyond the total one, redirects followed.
inline constexpr std::chrono::seconds kAggregatorTimeout{10};

class NetAggregatorHttp final : public AggregatorHttp {
public:
    explicit NetAggregatorHttp(net::HttpClient client) : client_(std::move(client)) {}
    asio::awaitable<Result<HttpReply>> get(std::string url, HttpRequestOptions options) override;

private:
    net::HttpClient client_;
};

// The client the aircraft tasks use in the product.
std::shared_ptr<AggregatorHttp> make_aggregator_http();

}  // namespace vx::aircraft
