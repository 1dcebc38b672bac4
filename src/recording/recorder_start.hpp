// The recording domain's start routines, called once by the setup hook.
#pragma once
#include <cstdint>
#include <filesystem>

#include "core/app_state.hpp"

namespace vx::recording {

// Loads the per-object tracking catalogue in the tracked folder (recordings/work/tracked).
void init_tracking_registry(const std::filesystem::path& tracked_dir);

// Packages finished per-object working files; run on the blocking pool, never awaited.
void package_finished_tracking_files();

// Starts the recorder on the recordings folder with the raw-file retention in minutes.
void init_recorder(const std::filesystem::path& recordings_dir, std::int64_t retention_minutes,
                   core::AppStatePtr state);

}  // namespace vx::recording
