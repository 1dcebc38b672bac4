// The one-shot setup hook that the shell runs on the main thread once its event loop is ready:
// it fills the shared state (data root, keys, the recording file named on the command line) and
// starts every domain and background task in a fixed order. No step can make start-up fail.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/runtime.hpp"
#include "core/user_prefs.hpp"
#include "shell/shell.hpp"

namespace vx::app {

inline constexpr std::string_view kAppIdentifier = "com.vantorix.app";
inline constexpr std::int64_t kRecorderRetentionMinutes = 60;

// The operations the hook calls after it has filled the shared state, in the order it calls them.
// Each spawn_ or submit_ step starts its task and returns at once; nothing is ever awaited.
struct SetupSteps {
    std::function<std::optional<std::filesystem::path>()> local_data_dir;
    std::function<std::filesystem::path()> temp_dir;
    std::function<void(const std::filesystem::path& tracked_dir)> init_tracking_registry;
    std::function<void()> submit_package_finished_tracking_files;
    std::function<void(const std::filesystem::path& recordings_dir, std::int64_t retention_minutes, core::AppStatePtr)>
        init_recorder;
    std::function<void(shell::AppHandle&, core::AppStatePtr)> start_satellites;
    std::function<void(shell::AppHandle&, core::AppStatePtr)> start_aircraft_sources;
    std::function<void(core::AppStatePtr)> spawn_ogn_task;
    std::function<void(shell::AppHandle&, core::AppStatePtr)> start_ships;
    std::function<void(shell::AppHandle&, core::AppStatePtr)> start_ground_source;
    std::function<void(shell::AppHandle&)> spawn_connectivity_monitor;
    std::function<void(shell::AppHandle&)> spawn_update_check_task;
    std::function<void(shell::AppHandle&)> spawn_announcements_task;
    std::function<void(std::filesystem::path data_root)> spawn_transit_ttl_sweep_task;
};

// The real start routines, with tasks spawned on the runtime and jobs on its blocking pool.
SetupSteps default_setup_steps(Runtime& runtime);

// The per-user local data folder joined with the application identifier, else a private folder
// of this user in the temporary folder (private_temp_root).
std::filesystem::path resolve_data_root(const SetupSteps& steps);

// "<temp>/vantorix-<uid>", created 0700; when that exists and is not a private folder of this
// user (another owner, a link, open to others), a fresh "<temp>/vantorix-<uid>-XXXXXX" instead.
std::filesystem::path private_temp_root(const std::filesystem::path& temp);

// recordingDir when set and not empty, taken as it stands; else "recordings" in the data root.
std::filesystem::path recordings_folder(const core::UserPrefs& prefs, const std::filesystem::path& data_root);

// `args` are the process arguments with the program path first.
void setup_app(core::AppStatePtr state, shell::AppHandle& app, std::vector<std::string> args);
void setup_app(core::AppStatePtr state, shell::AppHandle& app, std::vector<std::string> args,
               const SetupSteps& steps);

}  // namespace vx::app
