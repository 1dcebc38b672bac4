// How a new recording session is named: "ses-" and its UTC start second, with "-2", "-3", ... when
// the catalogue already holds that id (two starts within one second).
#pragma once
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "recording/sessions_catalogue.hpp"

namespace vx::recording {

// The id for a session starting now; only the catalogue rows are consulted, not folders on disk.
std::string new_session_id(const Clock& clock, const std::vector<Session>& rows);
// `base` itself when no row has it, else the first free "<base>-2", "<base>-3", ...
std::string unique_session_id(const std::string& base, const std::vector<Session>& rows);

}  // namespace vx::recording
