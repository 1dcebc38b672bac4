// Operations on whole recorded sessions: packaging a stopped session into its container, and the
// rename, delete and convert commands of the recordings panel. See docs/recording.md.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "recording/sessions_catalogue.hpp"

namespace vx::recording {

// Packages the session's buckets into sessions/<id>.kvex, verifies it and records the file in the
// catalogue row; the container's path, or an error text.
Result<std::string> package_session(const std::filesystem::path& folder, const Session& session);

// package_session as the recorder runs it on the blocking pool after a stop: the outcome is logged.
void package_session_job(const std::filesystem::path& folder, Session session);

// The listed row (computed fields included) that playback is asked to open; none when no row has
// that id.
std::optional<Session> resolve_session_for_playback(std::string_view id);

}  // namespace vx::recording
