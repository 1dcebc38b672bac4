#include "recording/recorder_start.hpp"

namespace vx::recording {

void init_tracking_registry(const std::filesystem::path&) {}

void package_finished_tracking_files() {}

void init_recorder(const std::filesystem::path&, std::int64_t, core::AppStatePtr) {}

}  // namespace vx::recording
