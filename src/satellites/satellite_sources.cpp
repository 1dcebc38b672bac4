#include "satellites/satellite_sources.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <memory>

#include "core/runtime.hpp"
#include "satellites/catalog_feed.hpp"

namespace vx::satellites {

void start_satellites(shell::AppHandle& app, core::AppStatePtr state) {
    Runtime& rt = runtime();
    asio::co_spawn(rt.executor(), feed_tracked_satellites(state, {}, nullptr, nullptr), asio::detached);
    auto feed = std::make_shared<CatalogFeed>(app, std::move(state), FeedEnv{.endpoints = FeedEndpoints::from_table()});
    // The task owns its feed for as long as it runs, which is the life of the process.
    asio::co_spawn(
        rt.executor(), [feed]() -> asio::awaitable<void> { co_await feed->run(); }, asio::detached);
}

}  // namespace vx::satellites
