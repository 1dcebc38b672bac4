// Clients for the vendor gateway: HTTPS only, no redirects, the product's User-Agent with its
// version, a total time-out chosen by the caller, proxies from the environment, and trust in
// exactly the four built-in ISRG roots (the public bundle and the system store are not consulted).
#pragma once
#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/http_client.hpp"

namespace vx::net {

inline constexpr std::string_view kAppVersion = VANTORIX_VERSION;

// "Vantorix/1.1.0".
std::string product_user_agent();

// The built-in trust anchors as PEM text, in the order they are added: ISRG Root X1, ISRG Root
// X2, Root YE, Root YR.
const std::array<std::string_view, 4>& gateway_root_pems();

// Names a PEM file holding the root the loopback stand-in made at start for its TLS services (the
// gateway and the AIS stream). A client honours it only while the endpoints table points its own
// service at a loopback host, so the real hosts are never affected: the gateway client trusts it
// in place of the built-in anchors, the AIS stream beside the system store.
inline constexpr const char* kGatewayTestRootEnv = "VANTORIX_GATEWAY_TEST_ROOT";

// The root named by kGatewayTestRootEnv when the endpoint of `service` is a loopback host, else
// none (also when the variable is unset or the file is missing or empty).
std::optional<std::string> loopback_test_root(std::string_view service);

// loopback_test_root for the gateway.
std::optional<std::string> loopback_gateway_test_root();

// A new, independent gateway client (trusting the loopback test root above when it applies). Errors: "embedded root certificate is not valid PEM: {}",
// "pinned client: {}". Never logs.
Result<HttpClient> build_gateway_client(std::chrono::nanoseconds timeout);

// The same client trusting `roots` in place of the built-in anchors. Product code never calls it:
// tests use it with a root they generate, since no test can hold a key of the real roots.
Result<HttpClient> build_gateway_client_trusting(std::chrono::nanoseconds timeout,
                                                 std::span<const std::string_view> roots);

}  // namespace vx::net
