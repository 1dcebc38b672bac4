// The commands of the online services, registered into the command table.
#pragma once
#include <boost/json/value.hpp>

#include <string>
#include <vector>

#include "core/commands.hpp"

namespace vx::online {

void register_online_commands(core::CommandRegistry& reg);

// The community request bodies, members in byte order of their names.
boost::json::value submit_body(const std::string& video_id, const std::string& name, double lat, double lon,
                               const std::vector<std::string>& tags);
boost::json::value remove_body(const std::string& video_id);
boost::json::value report_body(const std::string& video_id, const std::string& reason);

}  // namespace vx::online
