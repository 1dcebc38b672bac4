// The camera catalogue command: the gateway's catalogue, saved to the sealed offline copy; when
// the gateway cannot deliver, the offline copy marked `cached` with its age; else the gateway's
// failure. Also the gateway's road-camera list, which has no offline copy.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "cameras/gateway_access.hpp"

namespace vx::cameras {

enum class CatalogFailureKind { Transport, Server, BadJson, Refused };
std::string_view kind_name(CatalogFailureKind k);
CatalogFailureKind failure_kind(const FetchFailure& f);

// `data_root` empty: the offline copy is neither written nor read.
asio::awaitable<Result<boost::json::value>> get_remote_catalog(const CameraGateway& gw, std::filesystem::path data_root,
                                                               const Clock& clock);

asio::awaitable<Result<boost::json::value>> get_road_cameras(const CameraGateway& gw);

}  // namespace vx::cameras
