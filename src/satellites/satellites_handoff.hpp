// What the satellite catalogue hands to recording and per-object tracking: the catalogue frame
// for the recorder, the ids tracking follows, the tracked records, and the re-keying of sessions
// still named after a satellite. Recording fills these in when it starts; the default does nothing.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/satellites_snapshot.hpp"

namespace vx::satellites {

using NameResolver = std::function<std::vector<std::string>(std::string_view name)>;

class SatellitesHandoff {
public:
    virtual ~SatellitesHandoff() = default;
    virtual void record_satellites_frame(const SatellitesSnapshot& snapshot);
    virtual std::vector<std::string> tracked_ids_for_domain(std::string_view domain);
    virtual void ingest_tracked_snapshot(std::string_view, const boost::json::value&, std::int64_t) {}
    virtual void migrate_satellite_tracking(const NameResolver&) {}
};

std::shared_ptr<SatellitesHandoff> satellites_handoff();
void set_satellites_handoff(std::shared_ptr<SatellitesHandoff> handoff);

}  // namespace vx::satellites
