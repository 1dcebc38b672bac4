#include "ships/ships_tasks.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <malloc.h>

#include <algorithm>
#include <chrono>

#include <mutex>
#include <shared_mutex>

#include "core/runtime.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "shell/shell.hpp"
#include "ships/last_known.hpp"
#include "ships/ships_signals.hpp"
#include "ships/static_cache.hpp"

namespace vx::ships {
namespace bj = boost::json;

namespace {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The job runs inline in the coroutine after a hop to the blocking pool (see aircraft
// housekeeping: g++ 12 miscompiles lambdas owning the job's data handed to another coroutine).
asio::awaitable<void> hop_to_blocking() {
    co_await asio::post(asio::bind_executor(runtime().blocking().get_executor(), asio::use_awaitable));
}
asio::awaitable<void> hop_back(const asio::any_io_executor& home) {
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
}

std::mutex& handoff_mutex() {
    static std::mutex m;
    return m;
}
// Frames of the usual budgets (a few thousand ships, ~1 MB) are written into a buffer of an
// earlier frame. A frame of a large budget (up to 250,000 ships, ~50 MB) gets a buffer of its own
// that goes back to the system once sent: a pool would hold two of them for good.
constexpr std::size_t kPooledFrameRows = 20'000;
json::SharedTextPool& frame_texts() {
    static auto* pool = new json::SharedTextPool();
    return *pool;
}

std::shared_ptr<ShipsHandoff>& handoff_cell() {
    static std::shared_ptr<ShipsHandoff> h = std::make_shared<ShipsHandoff>();
    return h;
}

}  // namespace

std::shared_ptr<ShipsHandoff> ships_handoff() {
    std::lock_guard lock(handoff_mutex());
    return handoff_cell();
}
void set_ships_handoff(std::shared_ptr<ShipsHandoff> handoff) {
    std::lock_guard lock(handoff_mutex());
    handoff_cell() = handoff ? std::move(handoff) : std::make_shared<ShipsHandoff>();
}

std::unordered_set<std::int64_t> tracked_mmsis() {
    std::unordered_set<std::int64_t> out;
    for (const auto& [session, id] : ships_handoff()->list_tracked_ships()) {
        if (auto m = parse_tracked_mmsi(id)) out.insert(*m);
    }
    return out;
}

std::size_t emit_ships_tick(shell::AppHandle& app, ShipTable& table, core::AppState& state, ShipsHandoff& handoff,
                            ShipBroadcastPrefs& prefs, TrackedShipWrites& writes, const Clock& clock) {
    const std::int64_t now_ms = clock.unix_ms();
    const std::int64_t now_s = now_ms / 1000;
    const auto pairs = handoff.list_tracked_ships();
    std::vector<std::string> ids;
    ids.reserve(pairs.size());
    for (const auto& p : pairs) ids.push_back(p.second);
    const std::int64_t window = ships_last_seen_window_ms.load();
    const std::int64_t selected = prefs.selected_mmsi.load();
    const std::uint64_t budget = prefs.budget.load();
    const bool filter = prefs.filter_active.load();
    const std::optional<ViewBox> box = prefs.view_box();
    const bool on = ships_enabled.load();

    ShipCounts counts;
    std::optional<bj::value> snapshot;
    std::vector<ShipEmergencyCandidate> candidates;
    {
        std::shared_lock lock(table.mutex);
        counts = count_ships(table.map, now_ms, window);
        snapshot = tracked_ships_snapshot(table.map, pairs, now_s, writes);
        candidates = ship_distress_candidates(table.map, now_ms);
    }
    handoff.auto_record(app, candidates);
    state.ships_status.write([&](auto& s) {
        s.count = counts.count;
        s.live_count = counts.live_count;
    });
    // The rows are not copied: the frame is written (and offered to the recorder) from the table
    // under its read lock.
    std::shared_ptr<std::string> text;
    std::size_t sent = 0;
    {
        std::shared_lock lock(table.mutex);
        const ShipRows rows =
            on ? ships_batch_rows(table.map, budget, now_ms, window, filter, ids,
                                  selected > 0 ? std::optional<std::int64_t>(selected) : std::nullopt, box)
               : tracked_only_rows(table.map, now_ms, ids);
        const ShipsFrameView frame{now_s, rows, on && !filter && box.has_value()};
        handoff.record_ships_frame(frame);
        text = rows.size() <= kPooledFrameRows ? frame_texts().acquire() : std::make_shared<std::string>();
        append_ships_frame_json(*text, frame);
        sent = rows.size();
    }
    if (snapshot) handoff.ingest_tracked_snapshot(*snapshot, now_s);
    // The payload goes to the shells as the text the record writer made; they send it as it is.
    (void)app.emit_text(kShipsUpdateEvent, std::move(text));
    return sent;
}

asio::awaitable<void> run_ships_emitter(shell::AppHandle& app, ShipTablePtr table, core::AppStatePtr state) {
    TrackedShipWrites writes;
    EarlyShipsFrame early;
    const auto rows = [&table] {
        std::shared_lock lock(table->mutex);
        return table->map.size();
    };
    for (;;) {
        // The period, cut short by the early frame of a switch-on.
        const auto due = std::chrono::steady_clock::now() + kEmitPeriod;
        for (auto now = std::chrono::steady_clock::now(); now < due; now = std::chrono::steady_clock::now()) {
            co_await sleep_for(std::min<std::chrono::steady_clock::duration>(kEmitEarlyPoll, due - now));
            if (early.due(ships_enabled.load(), rows())) break;
        }
        try {
            emit_ships_tick(app, *table, *state, *ships_handoff(), ship_broadcast_prefs(), writes);
        } catch (const std::exception& e) {
            log::info("ships", "emitter tick failed: {}", e.what());
        }
    }
}

// Prunes at least this large (and a tenth of the table) give the vector's spare room back.
constexpr std::size_t kShrinkAfterRows = 10'000;

std::pair<std::size_t, std::size_t> prune_ship_table(ShipTable& table, std::int64_t now_ms) {
    const auto tracked = tracked_mmsis();
    std::unique_lock lock(table.mutex);
    const std::size_t before = table.map.size();
    const auto [removed, evicted] = prune_ships(table.map, now_ms, ships_last_seen_window_ms.load(), tracked);
    if (removed >= kShrinkAfterRows && removed * 10 >= before) table.map.shrink_to_fit();
    if (removed || evicted) {
        log::info("ships",
                  "pruned {} ships past the retention window ({} evicted over the {} in-memory ceiling; evicted rows "
                  "stay on disk), {} of {} remaining",
                  removed, evicted, kShipTableCeiling, table.map.size(), before);
    }
    return {removed, evicted};
}

asio::awaitable<void> run_ships_prune_task(ShipTablePtr table) {
    for (;;) {
        co_await sleep_for(kShipsPrunePeriod);
        prune_ship_table(*table, system_clock().unix_ms());
        // The stream's messages, the frames and the prunes free memory in every thread's arena;
        // malloc keeps what it did not map for itself until asked. A few ms a minute.
        ::malloc_trim(0);
    }
}

asio::awaitable<void> run_ships_persist_task(core::AppStatePtr state, ShipStaticCachePtr statics, ShipTablePtr table) {
    for (;;) {
        co_await sleep_for(kShipsPersistPeriod);
        const std::filesystem::path root = state->data_root.get();
        std::size_t evicted = 0;
        {
            std::unique_lock lock(statics->mutex);
            evicted = evict_oldest_statics(statics->map);
        }
        bool changed = false;
        {
            std::shared_lock lock(table->mutex);
            changed = !table->map.empty() && last_known_changed(table->map);
        }
        const auto home = co_await asio::this_coro::executor;
        co_await hop_to_blocking();
        // The files are written from the cache and the table themselves, each read under its
        // read lock (a copy of 300,000 rows and their whole text would be ~200 MB for a moment).
        const StaticsReader read_statics = [&](const std::function<void(const StaticMap&)>& use) {
            std::shared_lock lock(statics->mutex);
            use(statics->map);
        };
        const HeldShipsReader read_ships = [&](const std::function<void(const ShipMap&)>& use) {
            std::shared_lock lock(table->mutex);
            use(table->map);
        };
        try {
            persist_ships_job(root, read_statics, read_ships, evicted, changed);
        } catch (...) {
            // The job logs its own outcome.
        }
        co_await hop_back(home);
    }
}

std::size_t restore_rows(ShipTable& table, ShipMap loaded, const Clock& clock, std::size_t ceiling) {
    std::size_t accepted = 0;
    std::unique_lock lock(table.mutex);
    // A table holding fewer rows than the file gave (the usual case: the chip was just switched on
    // and the table cleared) gives its rows to the loaded map, and the two change places, so that
    // 300,000 restored rows are not copied beside themselves. The table's own rows win, as below;
    // the loaded rows passed the same gate on their way in. Over the ceiling the loaded map keeps,
    // in its order, only the rows there is room for (the store holds more than the table).
    if (loaded.size() > table.map.size()) {
        const std::size_t room = ceiling > table.map.size() ? ceiling - table.map.size() : 0;
        std::size_t kept = 0;
        erase_if(loaded, [&](const auto& kv) { return !table.map.contains(kv.first) && ++kept > room; });
        accepted = loaded.size();
        for (const auto& [mmsi, row] : table.map) {
            auto [it, fresh] = loaded.try_emplace(mmsi, row);
            if (!fresh) {
                it->second = row;
                --accepted;
            }
        }
        std::swap(table.map, loaded);
        lock.unlock();  // the table's old rows go after the lock
        return accepted;
    }
    for (auto& [mmsi, row] : loaded) {
        if (table.map.size() >= ceiling) break;
        if (table.map.contains(mmsi)) continue;
        if (gate_and_insert_ship(table.map, std::move(row), clock)) ++accepted;
    }
    return accepted;
}

asio::awaitable<void> restore_last_known_task(std::filesystem::path data_root) {
    auto table = ship_table_handle();
    if (!table) co_return;
    const auto home = co_await asio::this_coro::executor;
    co_await hop_to_blocking();
    // Only the rows the table does not hold are kept from the file (restore_rows would skip the
    // others): with the table full, the load holds next to nothing beside it.
    boost::unordered_flat_set<std::int64_t> held;
    {
        std::shared_lock lock(table->mutex);
        held.reserve(table->map.size());
        for (const auto& [mmsi, row] : table->map) held.insert(mmsi);
    }
    ShipMap loaded;
    try {
        loaded = load_last_known_job(data_root, [&](std::int64_t mmsi, std::int64_t) { return !held.contains(mmsi); });
    } catch (...) {
    }
    held = {};
    co_await hop_back(home);
    if (loaded.empty()) co_return;
    const std::size_t n = restore_rows(*table, std::move(loaded));
    ::malloc_trim(0);
    if (n > 0) log::info("ships", "restored {} last-known positions from disk", n);
}

}  // namespace vx::ships
