/*
 * Registers the command that sets the broadcast preferences: its handler gathers the six arguments
 * into one record, hands that to the aircraft broadcast and returns the result.
 */
#include "aircraft/commands.hpp"

#include "aircraft/aircraft_broadcast.hpp"
#include "base/view_box.hpp"

namespace vx::aircraft {

using namespace core;

void register_aircraft_commands(CommandRegistry& reg) {
    // Types, names and handler parameters stand in the same order; a new argument belongs at the
    // same place in all three.
    reg.sync<Size, Bool, Bool, Opt<TextList>, Opt<Text>, Opt<Record<ViewBox>>>(
        "set_aircraft_broadcast_prefs", 3,
        {"budget", "layerOn", "filterActive", "trackedIds", "selectedId", "viewBox"},
        [](CommandContext&, std::uint64_t budget, bool layer_on, bool filter, std::optional<std::vector<std::string>> tracked,
           std::optional<std::string> selected, std::optional<ViewBox> box) -> Result<std::uint64_t> {
            AircraftBroadcastPrefs prefs;
            prefs.budget = budget;
            prefs.layer_on = layer_on;
            prefs.filter_active = filter;
            // Without a list the record keeps its default tracked ids.
            if (tracked) prefs.tracked_ids = std::move(*tracked);
            prefs.selected_id = std::move(selected);
            prefs.view_box = box;
            return set_aircraft_broadcast_prefs(aircraft_broadcast(), std::move(prefs));
        });
}

}  // namespace vx::aircraft
