/*
 * Binds the ships commands to their handlers: broadcast preferences and the seed promotion answer
 * synchronously, while the photo lookup is a coroutine.
 */
#include "ships/commands.hpp"

#include <boost/json/value_from.hpp>

#include "ships/ships_broadcast.hpp"
#include "ships/vessel_photos.hpp"
#include "base/view_box.hpp"
#ifdef VANTORIX_DEV_SEED_DIR
#include "ships/static_cache.hpp"
#endif

namespace vx::ships {

using namespace core;

// In each registration the type list, the argument names and the handler's parameters follow the
// same order, so a change to one needs the same change in the others.
void register_ships_commands(CommandRegistry& reg) {
    reg.sync<Size, Bool, Opt<Int>, Opt<Record<ViewBox>>>(
        "set_ship_broadcast_prefs", 4, {"budget", "filterActive", "selectedMmsi", "viewBox"},
        [](CommandContext&, std::uint64_t budget, bool filter, std::optional<std::int64_t> selected,
           std::optional<ViewBox> box) -> Result<std::uint64_t> {
            return set_ship_broadcast_prefs(ship_broadcast_prefs(), budget, filter, selected, box);
        });
    reg.async<Opt<Int>, Opt<Int>, Opt<Text>, Opt<Text>>(
        "get_ship_photo", 4, {"imo", "mmsi", "name", "typeCat"},
        [](CommandContext&, std::optional<std::int64_t> imo, std::optional<std::int64_t> mmsi,
           std::optional<std::string> name, std::optional<std::string> type_cat) -> asio::awaitable<Result<bj::value>> {
            const auto photo = co_await lookup_vessel_photo(imo, mmsi, std::move(name), std::move(type_cat));
            // A lookup without a photo is a successful result with JSON null, not an error.
            co_return photo ? bj::value_from(*photo) : bj::value(nullptr);
        });
#ifdef VANTORIX_DEV_SEED_DIR
    // Writes into the source tree, outside the data folder: developer builds only.
    reg.sync<>("promote_cache_to_seed", 4, {}, [](CommandContext& c) -> Result<std::string> {
        return promote_cache_to_seed(c.state.data_root.get(),
                                     std::filesystem::path(VANTORIX_DEV_SEED_DIR) / kStaticCacheFileName);
    });
#else
    // Keeps the command's name registered in builds without VANTORIX_DEV_SEED_DIR, marked as
    // unavailable.
    reg.unavailable<>("promote_cache_to_seed", 4, RunMode::sync, {});
#endif
}

}  // namespace vx::ships
