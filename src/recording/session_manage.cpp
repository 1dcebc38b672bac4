#include "recording/session_manage.hpp"

namespace vx::recording {

Result<std::string> package_session(const std::filesystem::path&, const Session&) {
    return Error{"packaging is not available in this build"};
}

void package_session_job(const std::filesystem::path&, Session) {}

std::optional<Session> resolve_session_for_playback(std::string_view) { return std::nullopt; }

}  // namespace vx::recording
