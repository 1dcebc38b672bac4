/*
 * Binds the camera command names to coroutines that do the fetching. The first three share one
 * const gateway object through a shared_ptr, so concurrent calls use the same token source and
 * client factory. The other three never touch the gateway: they build an access object from the
 * endpoints table on each call and pass on the caller's credentials.
 */
#include "cameras/commands.hpp"

#include <boost/json.hpp>

#include <memory>

#include "base/clock.hpp"
#include "cameras/catalog.hpp"
#include "cameras/gateway_frames.hpp"
#include "cameras/netraveldata.hpp"
#include "cameras/utic.hpp"
#include "cameras/vegvesen.hpp"
#include "net/endpoints.hpp"

namespace vx::cameras {

using namespace core;
namespace bj = boost::json;

void register_cameras_commands(CommandRegistry& reg, CameraGateway gateway) {
    // The coroutines reach `gw` through the lambda object and hand `*gw` on by reference, so the
    // registered lambda must outlive any call still suspended.
    auto gw = std::make_shared<const CameraGateway>(std::move(gateway));
    reg.async<>("get_remote_catalog", 8, {}, [gw](CommandContext& c) -> asio::awaitable<Result<bj::value>> {
        // Taken into a local before the first suspension, then moved into the fetch.
        auto root = c.state.data_root.get();
        co_return co_await get_remote_catalog(*gw, std::move(root), system_clock());
    });
    reg.async<>("get_road_cameras", 8, {}, [gw](CommandContext&) -> asio::awaitable<Result<bj::value>> {
        co_return co_await get_road_cameras(*gw);
    });
    reg.async<Text>("fetch_gateway_frame", 8, {"url"},
                    [gw](CommandContext&, std::string url) -> asio::awaitable<Result<std::string>> {
                        co_return co_await fetch_gateway_frame(*gw, std::move(url));
                    });
    reg.async<Text, Text>("fetch_netraveldata_cctv", 8, {"user", "pass"},
                          [](CommandContext&, std::string user, std::string pass) -> asio::awaitable<Result<bj::array>> {
                              // The null transport makes the fetch leave the client's default
                              // transport in place. `access` is passed by reference and lives in
                              // this coroutine's frame until the fetch ends.
                              const NetravelAccess access{net::endpoint("netraveldata"), nullptr};
                              co_return co_await fetch_netraveldata_cctv(access, std::move(user), std::move(pass));
                          });
    reg.async<Text>("fetch_utic_cctv", 8, {"key"}, [](CommandContext&, std::string key) -> asio::awaitable<Result<bj::array>> {
        // A named access: a braced temporary inside the co_await is destroyed twice by GCC 12.
        const UticAccess access{net::endpoint("utic"), net::endpoint("utic_stream")};
        co_return co_await fetch_utic_cctv(access, std::move(key));
    });
    reg.async<Text, Text>("fetch_vegvesen_cctv", 8, {"user", "pass"},
                          [](CommandContext&, std::string user, std::string pass) -> asio::awaitable<Result<bj::array>> {
                              // A named local again, since the fetch may take it by reference
                              // across suspensions; fill every field before the await.
                              VegvesenAccess access;
                              access.base_url = net::endpoint("vegvesen_datex");
                              access.images = UrlOrigin::of(net::endpoint("vegvesen_images"));
                              access.video = UrlOrigin::of(net::endpoint("vegvesen_video"));
                              co_return co_await fetch_vegvesen_cctv(access, std::move(user), std::move(pass));
                          });
}

}  // namespace vx::cameras
