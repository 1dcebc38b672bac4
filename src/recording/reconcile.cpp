#include "recording/reconcile.hpp"

namespace vx::recording {

void close_dangling_sessions(const std::filesystem::path&) {}
ReconcileCounts reconcile_sessions(const std::filesystem::path&) { return {}; }
LegacyCounts convert_legacy_recordings(const std::filesystem::path&) { return {}; }
void reconcile_and_convert_job(const std::filesystem::path&) {}
void reconcile_job(const std::filesystem::path&) {}
void prune_sessions_catalogue(const std::filesystem::path&) {}

}  // namespace vx::recording
