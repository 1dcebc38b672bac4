#include "app/commands.hpp"

#include "app/state_commands.hpp"
#include "app/window_commands.hpp"
#include "cameras/commands.hpp"
#include "lookups/commands.hpp"
#include "online/commands.hpp"
#include "playback/commands.hpp"
#include "recording/commands.hpp"
#include "satellites/commands.hpp"
#include "ships/commands.hpp"
#include "transit/commands.hpp"
#include "weather/commands.hpp"

namespace vx::app {

CommandRegistry build_command_table() {
    CommandRegistry reg;
    register_state_commands(reg);
    register_window_commands(reg);
    ships::register_ships_commands(reg);
    satellites::register_satellites_commands(reg);
    weather::register_weather_commands(reg);
    online::register_online_commands(reg);
    cameras::register_cameras_commands(reg);
    transit::register_transit_commands(reg);
    lookups::register_lookups_commands(reg);
    recording::register_recording_commands(reg);
    playback::register_playback_commands(reg);
    return reg;
}

}  // namespace vx::app
