// Still frames published on the vendor gateway behind its bearer token: the URL must be https on
// the gateway's own host and port before the token is even read; the answer must be a JPEG, and
// comes back as a data: URL.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <string>

#include "base/result.hpp"
#include "cameras/gateway_access.hpp"

namespace vx::cameras {

// Checks only (steps before the token): nothing, or the refusal text.
Result<void> check_gateway_frame_url(std::string_view url, std::string_view gateway_base_url);

asio::awaitable<Result<std::string>> fetch_gateway_frame(const CameraGateway& gw, std::string url);

}  // namespace vx::cameras
