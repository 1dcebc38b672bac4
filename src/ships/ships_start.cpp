/*
 * Brings the ships domain up from disk, then sets its live sources and background work going.
 * Saved positions and the merged static entries are loaded first, and both tables are registered
 * before a feed or task is handed them, so none of these meets a half-loaded table. From then on
 * the feeds, the coroutines and the stream loop work on the registered tables.
 */
#include "ships/ships_start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <malloc.h>

#include <algorithm>

#include "core/api_key_store.hpp"
#include "core/runtime.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "ships/ais_stream.hpp"
#include "ships/last_known.hpp"
#include "ships/norway_stream.hpp"
#include "ships/ships_signals.hpp"
#include "ships/ships_tasks.hpp"
#include "ships/snapshot_importer.hpp"
#include "ships/static_cache.hpp"

namespace vx::ships {
namespace fs = std::filesystem;

// Resolves the running binary through Linux's /proc, so the seed is found whatever the working
// directory. An unreadable link gives an empty path, and start_ships then goes on without a seed.
fs::path seed_file_path() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path() / "seed-data" / kStaticCacheFileName;
}

StaticMap merge_statics(StaticMap seed, StaticMap user) {
    // The newer entry of an MMSI wins, equal stamps go to the seed. The smaller map is merged into
    // the larger one, which has room for both: a full user cache is never held twice.
    if (user.size() > seed.size()) {
        user.reserve(std::max(seed.size() + user.size(), kStaticCacheRows));
        for (auto& [mmsi, entry] : seed) {
            auto it = user.find(mmsi);
            // Strictly newer here, newer or equal in the other branch: both leave a tie to the
            // seed. Stamps 100 and 100 take the seed's entry, while user 101 against seed 100
            // keeps the user's.
            if (it != user.end() && it->second.last_seen > entry.last_seen) continue;
            user.insert_or_assign(mmsi, std::move(entry));
        }
        return user;
    }
    seed.reserve(std::max(seed.size() + user.size(), kStaticCacheRows));
    for (auto& [mmsi, entry] : user) {
        auto it = seed.find(mmsi);
        if (it != seed.end() && it->second.last_seen >= entry.last_seen) continue;
        seed.insert_or_assign(mmsi, std::move(entry));
    }
    return seed;
}

void start_ships(shell::AppHandle& app, core::AppStatePtr state) {
    const std::int64_t now = system_clock().unix_ms();
    const fs::path root = state->data_root.get();
    // The last-seen window sets how old a restored row may be, held between the restore floor and
    // the save retention.
    const std::int64_t retention =
        std::clamp<std::int64_t>(ships_last_seen_window_ms.load(), kRestoreRetentionFloorMs, kLastKnownSaveRetentionMs);
    auto table = std::make_shared<ShipTable>();
    table->map = load_last_known(root / kLastKnownFileName, now, retention);
    table->map.reserve_rows(kShipTableRows);
    log::info("ships", "restored {} last-known positions from disk", table->map.size());

    StaticMap user;
    // Neither file is required: one that cannot be loaded leaves its map empty, and the merge then
    // yields the other's entries.
    if (auto loaded = load_static_cache(root / kStaticCacheFileName)) user = std::move(*loaded);
    StaticMap seed;
    if (const fs::path seed_path = seed_file_path(); !seed_path.empty()) {
        if (auto text = read_file(seed_path)) seed = parse_seed_text(*text);
    }
    log::info("ships", "cache load: user={}, seed={}", user.size(), seed.size());
    auto statics = std::make_shared<ShipStaticCache>();
    statics->map = merge_statics(std::move(seed), std::move(user));
    statics->map.reserve_rows(kStaticCacheRows);
    log::info("ships", "cache merged: {} total ship statics available", statics->map.size());
    // What the loads freed goes back now rather than at the first prune a minute on.
    ::malloc_trim(0);
    register_ship_tables(table, statics);
    // Registration keeps the first tables it was given, so the handles are read back: the work
    // started below must share the registered pair, even when this call's own was not taken.
    table = ship_table_handle();
    statics = static_cache_handle();
    ship_store_started.store(true);

    start_nordic_ais(table, statics);
    start_ships_snapshot(table, state);

    state->ships_status.write([&](auto& s) {
        s.enabled = !state->api_key_store.read([](const auto& store) { return core::resolve_ais_stream_key(store); }).empty();
    });

    Runtime& rt = runtime();
    asio::co_spawn(rt.executor(), run_ships_persist_task(state, statics, table), asio::detached);
    asio::co_spawn(rt.executor(), run_ships_prune_task(table), asio::detached);
    asio::co_spawn(rt.executor(), run_ships_emitter(app, table, state), asio::detached);
    AisStreamOptions options = default_ais_stream_options();
    options.processor_executor = rt.executor();
    // The strand keeps the connect loop's own handlers from running at the same time on several
    // threads, while the options carry the runtime's plain executor.
    asio::co_spawn(asio::make_strand(rt.executor()),
                   run_aisstream_connect_loop(state, table, statics, std::move(options)), asio::detached);
}

}  // namespace vx::ships
